// The Zalo slot registry as the settings keep it: slot ids, labels, and the
// slot list read from the stored value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"
#include "zalo/accounts.h"

namespace tv::zalo {
namespace {

TEST(ZaloAccounts, SlotIdsAndLabels) {
  for (const std::string id : {"default", "za-0123456789abcdef01234567", "za-ABCDEF0123456789abcdef01"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(validZcaSlot(id));
  }
  for (const std::string id : {"", "Default", "za-", "za-0123456789abcdef0123456", "za-0123456789abcdef012345678",
                               "za-0123456789abcdef0123456g", "zb-0123456789abcdef01234567", "../default"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(validZcaSlot(id));
  }
  auto label = cleanZcaAccountLabel("  Shop  ");
  ASSERT_OK(label);
  EXPECT_EQ(*label, "Shop");
  EXPECT_EQ(cleanZcaAccountLabel(" \t").error().message(), "tên tài khoản Zalo không được để trống");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "ă";
  EXPECT_TRUE(cleanZcaAccountLabel(eighty).has_value());
  EXPECT_EQ(cleanZcaAccountLabel(eighty + "a").error().message(), "tên tài khoản Zalo dài quá 80 ký tự");
}

TEST(ZaloAccounts, TheSlotListOfAStoredRegistry) {
  const std::string slotA = "za-aaaaaaaaaaaaaaaaaaaaaaaa", slotB = "za-bbbbbbbbbbbbbbbbbbbbbbbb";
  struct Case {
    std::string name, value;
    std::vector<std::string> ids;  // empty with err set: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"absent", "", {"default"}, ""},
      {"blank", "  \n", {"default"}, ""},
      {"not JSON", "{nope", {}, "decode"},
      {"version 2", R"({"version":2,"accounts":[]})", {}, "unsupported registry version 2"},
      {"no version", R"({"accounts":[]})", {}, "unsupported registry version 0"},
      {"no default slot: it comes first",
       R"({"version":1,"accounts":[{"id":")" + slotA + R"(","label":"A"}]})", {"default", slotA}, ""},
      {"order kept, the default where it stands",
       R"({"version":1,"accounts":[{"id":")" + slotB + R"(","label":"B"},{"id":"default","label":"D"}]})",
       {slotB, "default"}, ""},
      {"bad ids, repeats and refused labels dropped",
       R"({"version":1,"accounts":[{"id":"za-1","label":"x"},{"id":")" + slotA + R"(","label":" A "},{"id":")" +
           slotA + R"(","label":"again"},{"id":")" + slotB + R"(","label":"  "}]})",
       {"default", slotA}, ""},
  };
  const Time now = Time::now().utc();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = zcaAccountsFromSetting(c.value, now);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const ZcaAccount& a : *got) ids.push_back(a.id);
    EXPECT_EQ(ids, c.ids);
  }
  auto cleaned = zcaAccountsFromSetting(cases.back().value, now);
  ASSERT_OK(cleaned);
  EXPECT_EQ((*cleaned)[1].label, "A");
  EXPECT_EQ((*cleaned)[0].label, "Tài khoản Zalo");
  EXPECT_FALSE((*cleaned)[0].desired_on);
}

class ZaloAccountsStored : public test::StoreFixture {};

TEST_F(ZaloAccountsStored, ReadFromTheSettingsTable) {
  auto fresh = zcaAccountsForHealth(*store_);
  ASSERT_OK(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].id, "default");
  ASSERT_OK(store::Settings(*store_).SetSetting(
      kZcaAccountsKey, R"({"version":1,"accounts":[{"id":"default","label":"Shop","desired_on":true}]})"));
  auto stored = zcaAccountsForHealth(*store_);
  ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_TRUE((*stored)[0].desired_on);
  EXPECT_EQ((*stored)[0].label, "Shop");
}

}  // namespace
}  // namespace tv::zalo
