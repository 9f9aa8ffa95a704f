// The Zalo slot registry as the settings keep it: slot ids, labels, the slot
// list read from the stored value, its writes, the slot folders and settings
// keys, and the account hub's identity claims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "zalo/accounts.h"
#include "zalo/hub.h"

namespace tv::zalo {
namespace {

TEST(ZaloAccounts, SlotIdsAndLabels) {
  // A slot id is the word "default" or "za-" followed by exactly 24 hex digits in either case.
  for (const std::string id : {"default", "za-0123456789abcdef01234567", "za-ABCDEF0123456789abcdef01"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(validZcaSlot(id));
  }
  // The near misses have 23 digits, 25 digits, a "g" among 24, and a wrong prefix. Ids become
  // folder names, so "../default" must fail as well.
  for (const std::string id : {"", "Default", "za-", "za-0123456789abcdef0123456", "za-0123456789abcdef012345678",
                               "za-0123456789abcdef0123456g", "zb-0123456789abcdef01234567", "../default"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(validZcaSlot(id));
  }
  auto label = cleanZcaAccountLabel("  Shop  ");
  ASSERT_OK(label);
  EXPECT_EQ(*label, "Shop");
  EXPECT_EQ(cleanZcaAccountLabel(" \t").error().message(), "tên tài khoản Zalo không được để trống");
  // "ă" takes two bytes in UTF-8, so this label is 160 bytes long and still accepted: the limit
  // counts characters. One more letter makes 81 and is refused.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "ă";
  EXPECT_TRUE(cleanZcaAccountLabel(eighty).has_value());
  EXPECT_EQ(cleanZcaAccountLabel(eighty + "a").error().message(), "tên tài khoản Zalo dài quá 80 ký tự");
}

TEST(ZaloAccounts, TheSlotListOfAStoredRegistry) {
  const std::string slotA = "za-aaaaaaaaaaaaaaaaaaaaaaaa", slotB = "za-bbbbbbbbbbbbbbbbbbbbbbbb";
  // One stored value and the slot ids it must yield, in order.
  struct Case {
    std::string name, value;
    std::vector<std::string> ids;  // empty with err set: an error
    // Part of the wanted message, looked up with find; when empty, the value must be read without
    // an error.
    std::string err;
  };
  // An absent or blank value means the default slot alone, while broken JSON or a version other
  // than 1 is an error; a missing version is reported as 0. A single bad account entry does not
  // fail the list, it is just left out.
  const std::vector<Case> cases = {
      {"absent", "", {"default"}, ""},
      {"blank", "  \n", {"default"}, ""},
      {"not JSON", "{nope", {}, "decode"},
      {"version 2", R"({"version":2,"accounts":[]})", {}, "unsupported Zalo account registry version 2"},
      {"no version", R"({"accounts":[]})", {}, "unsupported Zalo account registry version 0"},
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
  // This leans on the row with dropped entries being the last one, so new rows belong above it.
  // Slot A keeps its first label, trimmed, and not "again" from the repeat. The default slot added
  // in front gets the stock label and is off.
  auto cleaned = zcaAccountsFromSetting(cases.back().value, now);
  ASSERT_OK(cleaned);
  EXPECT_EQ((*cleaned)[1].label, "A");
  EXPECT_EQ((*cleaned)[0].label, "Tài khoản Zalo");
  EXPECT_FALSE((*cleaned)[0].desired_on);
}

class ZaloAccountsStored : public test::StoreFixture {};

TEST_F(ZaloAccountsStored, ReadFromTheSettingsTable) {
  // Nothing has been stored yet, so the list is the default slot alone, the same as for an empty
  // value.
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

TEST_F(ZaloAccountsStored, TheBookWritesTheRegistry) {
  // The clock moves one second on each call, so two stamps taken one after the other differ
  // without any waiting; the updated_at check below depends on that.
  int64_t tick = 0;
  ZcaAccountBook book(store_.get(), nullptr, [&] { return Time::fromUnix(1700000000 + ++tick, 0); });
  // An empty setting gives the default slot alone, and that registry is stored.
  ASSERT_EQ(book.accountsOf().size(), 1u);
  EXPECT_THAT(*store::Settings(*store_).Setting(kZcaAccountsKey, ""), ::testing::HasSubstr(R"("id":"default")"));

  // A blank label is replaced by the stock name here, whereas cleanZcaAccountLabel refuses it. A
  // label that is too long is still an error.
  auto made = book.create("   ");
  ASSERT_OK(made);
  EXPECT_EQ(made->label, "Tài khoản Zalo");
  EXPECT_FALSE(made->desired_on);
  EXPECT_TRUE(validZcaSlot(made->id));
  EXPECT_EQ(book.create(std::string(81, 'x')).error().message(), "tên tài khoản Zalo dài quá 80 ký tự");

  auto on = book.setDesired(made->id, true);
  ASSERT_OK(on);
  EXPECT_TRUE(on->desired_on);
  EXPECT_GT(on->updated_at.unix(), made->updated_at.unix());
  // The result tells whether the registry changed. Id and name are trimmed before they are
  // compared, so " 100 " followed by "100" counts as the same identity and gives false.
  auto first = book.rememberIdentity(made->id, " 100 ", " Bot ");
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  auto again = book.rememberIdentity(made->id, "100", "Bot");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  // Read back through the book: the identity is kept trimmed, and recording it did not reset the
  // desired_on set before.
  auto stored = book.byID(made->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_account_id, "100");
  EXPECT_EQ(stored->last_account_name, "Bot");
  EXPECT_TRUE(stored->desired_on);

  // A malformed id and a well-formed id that is not registered give different messages.
  EXPECT_EQ(book.setDesired("za-1", true).error().message(), "tài khoản Zalo không hợp lệ");
  EXPECT_EQ(book.setDesired("za-bbbbbbbbbbbbbbbbbbbbbbbb", true).error().message(), "không tìm thấy tài khoản Zalo");
  ASSERT_OK(book.removeFromRegistry(made->id));
  EXPECT_FALSE(book.byID(made->id));
  EXPECT_EQ(book.removeFromRegistry(made->id).message(), "không tìm thấy tài khoản Zalo");

  // An unsupported registry lists the default slot and refuses every change.
  ASSERT_OK(store::Settings(*store_).SetSetting(kZcaAccountsKey, R"({"version":2,"accounts":[]})"));
  // The value was written behind the book's back, so the book has to read the setting again and
  // not answer from a list it remembers.
  ASSERT_EQ(book.accountsOf().size(), 1u);
  EXPECT_EQ(book.create("A").error().message(), "unsupported Zalo account registry version 2");
  EXPECT_EQ(book.setDesired("default", true).error().message(), "unsupported Zalo account registry version 2");
}

// The default slot uses the base folder itself and the others live under accounts/. An invalid id
// gives an empty path, which callers must not take for a folder.
TEST(ZaloAccounts, FoldersAndSettingsKeysOfASlot) {
  const std::string s = "za-0123456789abcdef01234567";
  EXPECT_EQ(zcaAccountDir("/b", "default"), "/b");
  EXPECT_EQ(zcaAccountDir("/b", s), "/b/accounts/" + s);
  EXPECT_EQ(zcaAccountDir("/b", "../x"), "");
  // The default slot keeps its keys as they are. For another slot "zalo.zca.rules" loses
  // "zalo.zca." and "zalo.core_rules" loses "zalo.", but "zalo.onboarded.1234" is kept whole
  // behind the slot prefix. An invalid slot gives an empty key.
  const std::vector<std::tuple<std::string, std::string, std::string>> keys = {
      {"default", "zalo.zca.rules", "zalo.zca.rules"},
      {s, "zalo.zca.rules", "zalo.zca.account." + s + ".rules"},
      {s, "zalo.core_rules", "zalo.zca.account." + s + ".core_rules"},
      {s, "zalo.onboarded.1234", "zalo.zca.account." + s + ".zalo.onboarded.1234"},
      {"za-12", "zalo.zca.rules", ""},
  };
  for (const auto& [slot, key, want] : keys) EXPECT_EQ(zcaAccountSettingKey(slot, key), want) << slot << " " << key;

  test::TempDir dir;
  std::string bridge = dir.join("zalo-zca");
  std::filesystem::create_directories(bridge + "/accounts/" + s + "/sub");
  std::filesystem::create_directories(bridge + "/accounts/za-ffffffffffffffffffffffff");
  // The default slot's folder is the bridge folder itself, so removing it would take the other
  // slots along; it is refused with the same message as an invalid id.
  EXPECT_EQ(removeZcaAccountDir(bridge, "default").message(), "tài khoản Zalo không hợp lệ");
  EXPECT_EQ(removeZcaAccountDir(bridge, "../accounts").message(), "tài khoản Zalo không hợp lệ");
  // The slot's folder goes with its contents, and the neighbour beside it must survive.
  ASSERT_OK(removeZcaAccountDir(bridge, s));
  EXPECT_FALSE(std::filesystem::exists(bridge + "/accounts/" + s));
  EXPECT_TRUE(std::filesystem::exists(bridge + "/accounts/za-ffffffffffffffffffffffff"));
  EXPECT_OK(removeZcaAccountDir(bridge, s)) << "a missing folder is no failure";
  // The source of random bytes is passed in, so its failure can be forced; the error must come
  // back with its prefix and no id be made.
  auto id = newZcaSlot([](unsigned char*, size_t) { return Error("no entropy"); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "generate Zalo account id: no entropy");
}

TEST(ZaloAccountHub, OneSlotPerZaloAccount) {
  const std::string a = "za-aaaaaaaaaaaaaaaaaaaaaaaa", b = "za-bbbbbbbbbbbbbbbbbbbbbbbb";
  ZcaAccountHub hub;
  // No runner is handed out for the default slot or for a malformed id; a valid slot gets the same
  // pointer each time it asks.
  EXPECT_EQ(hub.runner("default"), nullptr);
  EXPECT_EQ(hub.runner("za-1"), nullptr);
  EXPECT_EQ(hub.runner(a), hub.runner(a));
  // A claim returns the slot that holds the Zalo account and whether the caller may use it. The id
  // is trimmed, so " 100 " and "100" are one account.
  EXPECT_EQ(hub.claimIdentity(a, " 100 "), std::make_pair(a, true));
  EXPECT_EQ(hub.claimIdentity(a, "100"), std::make_pair(a, true)) << "a slot's own account again";
  // Slot b is refused and told that a holds the account. A blank account id or an invalid slot
  // gets an empty holder instead.
  EXPECT_EQ(hub.claimIdentity(b, "100"), std::make_pair(a, false));
  EXPECT_EQ(hub.claimIdentity(b, "  "), std::make_pair(std::string(), false));
  EXPECT_EQ(hub.claimIdentity("za-1", "7"), std::make_pair(std::string(), false));
  EXPECT_EQ(hub.slotForIdentity(" 100"), a);
  // A slot that logs into another account gives the first one up.
  EXPECT_EQ(hub.claimIdentity(a, "200"), std::make_pair(a, true));
  // Slot a has moved on to 200, so 100 has no holder and b can claim it next.
  EXPECT_EQ(hub.slotForIdentity("100"), "");
  EXPECT_EQ(hub.claimIdentity(b, "100"), std::make_pair(b, true));
  // Releasing frees 200 for the default slot at once, without removing slot a.
  hub.releaseIdentity(a);
  EXPECT_EQ(hub.identityOf(a), "");
  EXPECT_EQ(hub.claimIdentity("default", "200"), std::make_pair(std::string("default"), true));
  // Removing a slot also frees the account it held.
  hub.remove(b);
  EXPECT_EQ(hub.slotForIdentity("100"), "");
  // Slot a is still listed after its release, and the default slot is not, although it holds 200.
  EXPECT_EQ(hub.slots(), std::vector<std::string>{a});
}

}  // namespace
}  // namespace tv::zalo
