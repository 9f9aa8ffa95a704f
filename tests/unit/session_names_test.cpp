#include <gtest/gtest.h>

#include "session/names.h"

namespace tv::session {
namespace {

TEST(SessionNames, Clean) {
  std::string s120;
  for (int i = 0; i < 120; ++i) s120 += "ă";
  EXPECT_EQ(cleanSessionName("  " + s120 + " "), s120);
  EXPECT_EQ(cleanSessionName(s120 + "b"), s120);
  EXPECT_EQ(cleanSessionName(" x\xff "), "x\xff");  // not cut: kept as trimmed
  EXPECT_EQ(cleanSessionName("\xff" + std::string(120, 'a')), "\xEF\xBF\xBD" + std::string(119, 'a'));
}

}  // namespace
}  // namespace tv::session
