/*
 * Checks that timerSeam takes a timer's value from an environment variable and otherwise returns
 * the fallback it is given. The environment belongs to the whole process, so the test sets or
 * unsets its variables before each check and removes them at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/timer_seam.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Values from 1 to 86400000, which is 24 hours, are accepted; signs, blanks, fractions, units and
// larger numbers give the 30 s fallback.
TEST(TimerSeam, OnlyAWholePositiveNumberOfMillisecondsReplacesTheProductsValue) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, 30s}, {"250", 250ms}, {"1", 1ms},     {"86400000", 24h}, {"86400001", 30s},
      {"0", 30s},     {"-5", 30s},    {"", 30s},      {"1.5", 30s},      {"250ms", 30s},
      {" 250", 30s},  {"abc", 30s},   {"+250", 30s},  {"99999999999999999999", 30s},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr)
      ::unsetenv("TELLVANE_TEST_SEAM_CHECK_MS");
    else
      ::setenv("TELLVANE_TEST_SEAM_CHECK_MS", c.value, 1);
    EXPECT_EQ(timerSeam("SEAM_CHECK", std::chrono::milliseconds(30s)), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TELLVANE_TEST_SEAM_CHECK_MS");
  ::setenv("TELLVANE_TEST_OTHER_MS", "5", 1);
  EXPECT_EQ(timerSeam("SEAM_CHECK", 7s), 7s) << "another timer's variable is not this one's";
  // A value finer than the timer's own unit is cut to it.
  ::setenv("TELLVANE_TEST_SEAM_CHECK_MS", "2500", 1);
  // The result has the fallback's type, here whole seconds, so 2500 ms gives 2 s.
  EXPECT_EQ(timerSeam("SEAM_CHECK", 7s), 2s);
  ::unsetenv("TELLVANE_TEST_SEAM_CHECK_MS");
  ::unsetenv("TELLVANE_TEST_OTHER_MS");
}

}  // namespace
}  // namespace tv
