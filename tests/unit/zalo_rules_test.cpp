// The routing rules as stored: blank is none, more than 2 MiB or anything
// but a list of rules is an error, a rule without a slot keeps "".
#include <gtest/gtest.h>

#include <string>

#include "support/assert_ok.h"
#include "zalo/rules.h"

namespace tv::zalo::rules_test {
namespace {

TEST(ZcaRulesSetting, ReadsTheStoredList) {
  auto none = zcaRulesFromSetting("  ");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto rules = zcaRulesFromSetting(
      R"([{"id":"r1","all_dm":true,"groups":["g1","g2"],"session":"1001"},{"id":"r2","account_slot":"za-1","session":"1002"}])");
  ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].account_slot, "");
  EXPECT_TRUE((*rules)[0].all_dm);
  EXPECT_EQ((*rules)[0].groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ((*rules)[1].account_slot, "za-1");

  for (const std::string& bad : std::vector<std::string>{"{}", "[1]", "nope", "[" + std::string(kZcaRulesMax, ' ') + "]"})
    EXPECT_FALSE(zcaRulesFromSetting(bad).has_value()) << bad.substr(0, 10);
}

}  // namespace
}  // namespace tv::zalo::rules_test
