/*
 * Checks that a false condition aborts with its file, line and source text, plus any given message
 * in parentheses, while a true one lets execution go on.
 */
#include <gtest/gtest.h>

#include "base/check.h"

namespace tv {
namespace {

int half(int n) {
  TV_CHECK_MSG(n % 2 == 0, "caller passes even numbers");
  return n / 2;
}

TEST(CheckDeathTest, AbortsWithFileLineAndCondition) {
  // The threadsafe style re-runs the test binary for each death, so the child does not depend on a
  // fork of a multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int v = 1;
  EXPECT_DEATH(TV_CHECK(v == 2), "check failed at .*base_check_test\\.cpp:[0-9]+: v == 2");
  EXPECT_DEATH(half(3), "check failed at .*base_check_test\\.cpp:[0-9]+: n % 2 == 0 \\(caller passes even numbers\\)");
}

TEST(CheckDeathTest, PassingChecksDoNothing) {
  TV_CHECK(1 + 1 == 2);
  EXPECT_EQ(half(8), 4);
}

}  // namespace
}  // namespace tv
