// What the group routes make of the bridge's answers: members named by
// display name or Zalo name, waiting people and review ids cleaned, a bridge
// that does not answer told apart from one that answers badly, and the
// daemon-wide cache of group names.
#include "zalo/groups.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/assert_ok.h"

namespace tv::zalo {
namespace {

TEST(ZaloGroups, MembersAreNamedOnceInInputOrder) {
  std::vector<ZcaMemberEntry> rows = {
      {"1", " Một ", "mot", " a1 "},
      {" 1 ", "Một lần nữa", "", ""},  // the same id with spaces: the first stays
      {"2", "", "hai", "a2"},          // named by its Zalo name
      {"3", "", "", ""},               // no name: dropped, its id not taken
      {"3", "Ba", "", ""},             // so a later named row is kept
      {"  ", "Không id", "", ""},
  };
  std::map<std::string, std::string> names = {{"2", " hai "}};
  std::vector<ZcaMember> got = zcaMembersFrom(rows, names);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{got[0].uid, got[0].name, got[0].avatar}), (std::vector<std::string>{"1", "Một", "a1"}));
  EXPECT_EQ(got[1].name, "hai");
  EXPECT_EQ(got[2].uid, "3");
  EXPECT_EQ(got[2].name, "Ba");
  EXPECT_TRUE(zcaMembersFrom({{"9", "", "", ""}}, {}).empty()) << "nameless members are no error";
}

TEST(ZaloGroups, WaitingPeopleAndReviewIds) {
  auto people = normalizeZcaPendingMembers({{" 9 ", " Chín ", " a9 "}, {"9", "again", ""}, {"", "no id", ""}});
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].uid, "9");
  EXPECT_EQ(people[0].name, "Chín");
  EXPECT_EQ(people[0].avatar, "a9");

  auto ids = normalizeZcaPendingReviewMembers({" 7 ", "8", "7"});
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(normalizeZcaPendingReviewMembers({}).error().message(), "cần ít nhất một member");
  EXPECT_EQ(normalizeZcaPendingReviewMembers({"7", " "}).error().message(), "member không được rỗng");
}

// A runner whose bridge takes commands on a pipe and never answers.
struct SilentBridge {
  int fds[2] = {-1, -1};
  ZcaRunner runner{[](std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds,
                      const std::function<bool()>&) { return false; }};
  SilentBridge() {
    EXPECT_EQ(::pipe(fds), 0);
    runner.started(42, std::make_shared<ZcaPipeStdin>(fds[1]));
  }
  ~SilentBridge() {
    runner.stopped();
    ::close(fds[0]);
  }
};

TEST(ZaloGroups, ABridgeThatDoesNotAnswerIsAnAskFailure) {
  SilentBridge b;
  auto members = zcaGroupMembersVia(b.runner, "g");
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().is(errZcaMembersAsk));
  EXPECT_EQ(members.error().message(),
            "không hỏi được cầu nối danh sách thành viên: Trình duyệt ẩn không trả lời trong 25s");
  auto pending = zcaPendingMembersVia(b.runner, "g");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().is(errZcaPendingAsk));
  auto review = zcaReviewPendingMembersVia(b.runner, "g", {"7"}, true);
  ASSERT_FALSE(review);
  EXPECT_TRUE(review.error().is(errZcaReviewAsk));
  EXPECT_FALSE(review.error().is(errZcaReviewUnusable));
  auto groups = zcaGroupsVia(b.runner);
  ASSERT_FALSE(groups);
  EXPECT_FALSE(groups.error().is(errZcaGroupsUnusable));
}

TEST(ZaloGroups, FetchedListsFillTheNameCache) {
  const std::string slot = "za-cccccccccccccccccccccccc";
  rememberZcaGroupsFor(slot, {{"g1", "Một", 3, "a1"}, {"g2", "Hai", 0, ""}});
  rememberZcaGroupsFor(slot, {{"g1", "Một mới", 4, ""}});  // g2 stays
  rememberZcaGroupsFor("za-1", {{"gx", "X", 1, ""}});       // an invalid slot is ignored
  rememberZcaGroupsFor("", {{"gd", "Mặc định", 2, ""}});     // "" is the default slot
  auto got = lookupZcaGroupNamesFor(slot, {"g1", "g2", "gd", "none"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "Một mới");
  EXPECT_EQ(got[0].total, 4);
  EXPECT_EQ(got[1].name, "Hai");
  EXPECT_EQ(got[2].name, "") << "another slot's group is not this slot's";
  EXPECT_EQ(got[3].id, "none");
  EXPECT_EQ(lookupZcaGroupNamesFor("default", {"gd"})[0].name, "Mặc định");
  EXPECT_EQ(lookupZcaGroupNamesFor("za-1", {"gx"})[0].name, "");
}

}  // namespace
}  // namespace tv::zalo
