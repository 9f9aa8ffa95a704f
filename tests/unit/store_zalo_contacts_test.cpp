/*
 * Checks the per-account directory of users and groups that is written as whole snapshots and read
 * back singly or in lists. A replace either takes effect completely or leaves the previous
 * directory as it was. The tests also pin the tidying done on the way in (trimming, skipping
 * blanks and duplicates, cutting long names) and how reads treat unknown ids and damaged data.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ipc/codec.h"
#include "store/store.h"
#include "store/zalo_contacts.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreZaloContacts : public test::StoreFixture {
 protected:
  // Ids keep the order the store returns, so callers can check sorting. A failed read is recorded
  // as a failure and gives an empty list.
  std::vector<std::string> groupIDs(const std::string& account) {
    std::vector<std::string> out;
    auto groups = store::ZaloContacts(*store_).ZaloContactGroups(account);
    EXPECT_OK(groups);
    for (const auto& g : groups.value_or(std::vector<ZaloGroup>{})) out.push_back(g.group_id);
    return out;
  }
};

TEST_F(StoreZaloContacts, SnapshotReplacesTheAccountsDirectory) {
  ASSERT_TRUE(store::ZaloContacts(*store_).ReplaceZaloContacts("acc", {{"u1", "Lan", "lan", "a1"}, {"u2", "Minh", "", ""}},
                                           {{"g1", "Nhóm", "", {}, 3, 1}}).ok());
  // The second account reuses uid "u1", which shows later that replacing "acc" touches only that
  // account's rows.
  ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts("other", {{"u1", "Khác", "", ""}}, {}));
  // Blank ids are skipped; a repeated uid or group id keeps its first entry.
  ASSERT_TRUE(store::ZaloContacts(*store_).ReplaceZaloContacts(" acc ",
                                           {{" u2 ", " Minh mới ", "", ""}, {"  ", "blank", "", ""},
                                            {"u2", "second copy", "", ""}, {"u3", std::string(301, 'x'), "", ""}},
                                           {{"g2", "B", "", {}, 0, 0}, {"g2", "dup", "", {}, 0, 0}, {" ", "", "", {}, 0, 0}}).ok());

  // " acc " is trimmed to "acc", so the second snapshot replaced the first and u1, absent from it,
  // is gone.
  EXPECT_FALSE(store::ZaloContacts(*store_).ZaloContactUser("acc", "u1").value()) << "missing from the snapshot: removed";
  auto u2 = store::ZaloContacts(*store_).ZaloContactUser(" acc", "u2 ").value();
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->display_name, "Minh mới");
  // Names are cut to 300 characters: 301 go in and 300 come out.
  EXPECT_EQ(store::ZaloContacts(*store_).ZaloContactUser("acc", "u3").value()->display_name, std::string(300, 'x'));
  EXPECT_EQ(store::ZaloContacts(*store_).ZaloContactUser("other", "u1").value()->display_name, "Khác");
  EXPECT_EQ(groupIDs("acc"), std::vector<std::string>{"g2"});
  EXPECT_EQ(store::ZaloContacts(*store_).ZaloContactGroup("acc", "g2").value()->name, "B");

  // An empty snapshot is valid and clears the account; it does not mean "no change".
  ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts("acc", {}, {}));
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactUsers("acc", {"u2", "u3"}).value().empty());
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactGroups("acc").value().empty());

  // A blank account id is an error, unlike blank user or group ids, which are dropped silently.
  auto err = store::ZaloContacts(*store_).ReplaceZaloContacts(" \t", {{"u9", "", "", ""}}, {});
  EXPECT_EQ(err.message(), "replace Zalo contacts: account id rỗng");
}

TEST_F(StoreZaloContacts, FailedReplaceKeepsThePreviousDirectory) {
  ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts("acc", {{"u1", "Lan", "", ""}}, {{"g1", "G", "", {}, 0, 0}}));
  // Only the group insert is refused, yet the users of the same snapshot must not stay either: u1
  // is still there and u2 is not.
  exec("CREATE TRIGGER refuse_g BEFORE INSERT ON zalo_contact_group WHEN NEW.group_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto err = store::ZaloContacts(*store_).ReplaceZaloContacts("acc", {{"u2", "Minh", "", ""}}, {{"bad", "", "", {}, 0, 0}});
  // Only the prefix is compared, since the rest of the message comes from the database.
  EXPECT_TRUE(err.message().starts_with("save Zalo group bad: ")) << err.message();
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactUser("acc", "u1").value());
  EXPECT_FALSE(store::ZaloContacts(*store_).ZaloContactUser("acc", "u2").value());
  EXPECT_EQ(groupIDs("acc"), std::vector<std::string>{"g1"});
}

TEST_F(StoreZaloContacts, MemberAvatarsAndMultiByteCuts) {
  // The cut counts code points: 299 letters plus one "ệ" make 300. Cutting at 300 bytes would
  // split that character and leave invalid UTF-8.
  std::string name = std::string(299, 'a') + "ệệ";  // 301 code points, the last ones multi-byte
  ASSERT_TRUE(store::ZaloContacts(*store_).ReplaceZaloContacts(
      "acc", {},
      {{"g1", name, "", {"https://a", "", " https://a ", "https://b", "https://c", "https://d"}, 12, 2}}).ok());
  auto g = store::ZaloContacts(*store_).ZaloContactGroup("acc", "g1").value();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, std::string(299, 'a') + "ệ");
  EXPECT_EQ(g->member_avatars, (std::vector<std::string>{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(g->member_count, 12);
  EXPECT_EQ(g->group_type, 2);

  // Broken JSON in the avatar column reads as an empty list, so one bad value doesn't make the
  // group unreadable.
  exec("UPDATE zalo_contact_group SET member_avatars = '{not json' WHERE group_id = 'g1'");
  g = store::ZaloContacts(*store_).ZaloContactGroup("acc", "g1").value();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->member_avatars.empty());
  // An empty member_avatars is left out of the JSON, while an empty avatar is still written as "".
  EXPECT_EQ(ipc::toJSON(*g).dump(), R"({"group_id":"g1","name":")" + g->name + R"(","avatar":"","member_count":12,"group_type":2})");
}

TEST_F(StoreZaloContacts, ReadsOfUsersAndGroups) {
  ASSERT_TRUE(store::ZaloContacts(*store_).ReplaceZaloContacts("acc", {{"u1", "Lan", "", ""}, {"u2", "Minh", "", ""}, {"u3", "Hà", "", ""}},
                                           {{"g3", "beta", "", {}, 0, 0},
                                            {"g2", "Beta", "", {}, 0, 0},
                                            {"g1", "alpha", "", {}, 0, 0},
                                            {"g4", "Ánh", "", {}, 0, 0}}).ok());
  // Five requested ids give two entries: " u1" and "u1" are the same user, the blank is skipped,
  // and "nobody" is simply absent from the map.
  auto users = store::ZaloContacts(*store_).ZaloContactUsers(" acc ", {" u1", "u3", "u1", "", "nobody"});
  ASSERT_OK(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at("u1").display_name, "Lan");
  EXPECT_EQ(users->at("u3").display_name, "Hà");
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactUsers("acc", {" ", ""}).value().empty());
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactUsers(" ", {"u1"}).value().empty());
  EXPECT_FALSE(store::ZaloContacts(*store_).ZaloContactGroup("acc", "none").value());
  // lower() folds ASCII only; equal folded names go by group id.
  EXPECT_EQ(groupIDs("acc"), (std::vector<std::string>{"g1", "g2", "g3", "g4"}));
  EXPECT_TRUE(store::ZaloContacts(*store_).ZaloContactGroups("  ").value().empty());
}

}  // namespace
}  // namespace tv::store
