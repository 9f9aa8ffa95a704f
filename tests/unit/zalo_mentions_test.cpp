// Tags of a reply: senders and group members only, names filled from the
// batch or the member list and picked from the text; direct sends only need
// complete entries.
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "zalo/mentions.h"
#include "zalo/turn_book.h"

namespace tv::zalo {
namespace {

// Copies the group flag of the batch into each message, so is_group must be set on the turn before
// the first sender is added.
void addSender(ZcaTurn& t, std::string uid, std::string name) {
  ZcaMessage m;
  m.from_uid = std::move(uid);
  m.d_name = std::move(name);
  m.is_group = t.is_group;
  t.msgs.push_back(std::move(m));
}

// Takes the place of the group's member list: it gives a fixed answer and counts the requests,
// which is how the tests show that the list is fetched only for a uid that did not write in the
// batch.
struct CountingLookup {
  int calls = 0;
  Result<std::vector<ZcaMember>> answer;
  // The returned function points back to this object, so the object has to outlive it; in
  // exchange, calls can be reset between uses.
  ZcaMemberLookup fn() {
    return [this]() {
      ++calls;
      return answer;
    };
  }
};

TEST(ZaloMentions, ForTurn) {
  ZcaTurn group;
  group.is_group = true;
  // The spaces around the name are dropped before use: the first case expects the bare "Trường".
  addSender(group, "u1", " Trường ");
  addSender(group, "u1", "Khác");  // the first message of a uid names it
  addSender(group, "u2", "");
  addSender(group, "u3", "Lan");
  // m3 belongs to the group but has no name, so it passes the membership check and is then refused
  // for lack of anything to show.
  CountingLookup members{0, std::vector<ZcaMember>{{"m1", "Minh", ""}, {"m2", "Hoa", ""}, {"m3", "", ""}}};

  struct Case {
    const char* name;
    std::vector<ZcaReplyMention> in;
    std::string text;
    std::vector<ZcaReplyMention> want;  // empty with err set: refused
    std::string err;
    int fetches;
  };
  // The requested name comes before the known one, but a name written after an at sign beats both
  // orders. With "Chị Lan" requested and "@Lan" in the text, the sender name Lan wins; with "Chị"
  // requested and no tag in the text, nothing matches and the requested name stays.
  const Case cases[] = {
      {"sender name fills an empty name", {{"u1", ""}}, "Chào @Trường nhé", {{"u1", "Trường"}}, "", 0},
      {"requested name written in the text", {{"u3", "Lan Anh"}}, "Chào @Lan Anh", {{"u3", "Lan Anh"}}, "", 0},
      {"sender name not in the text is kept", {{"u3", ""}}, "Chào @Trường", {{"u3", "Lan"}}, "", 0},
      {"candidate found after at sign", {{"u3", "Chị Lan"}}, "Chào @Lan", {{"u3", "Lan"}}, "", 0},
      {"requested name first when none in text", {{"u3", "Chị"}}, "Chào", {{"u3", "Chị"}}, "", 0},
      {"member fetched once", {{"m1", ""}, {"m2", ""}}, "@Minh @Hoa", {{"m1", "Minh"}, {"m2", "Hoa"}}, "", 1},
      {"same uid twice: first wins", {{"u3", "A"}, {"u3", "B"}}, "@B", {{"u3", "A"}}, "", 0},
      {"outsider refuses", {{"u1", ""}, {"x9", "X"}}, "@Trường", {},
       "uid x9 không có trong lô này và cũng không phải thành viên nhóm, không tag được", 1},
      {"blank uid after valid entries", {{"u1", ""}, {"  ", "A"}}, "", {}, "mentions có phần tử thiếu uid", 0},
      {"nameless sender", {{"u2", " "}}, "", {}, "uid u2 chưa có tên hiển thị, gửi kèm name để tag", 0},
      {"nameless member", {{"m3", ""}}, "", {}, "uid m3 chưa có tên hiển thị, gửi kèm name để tag", 1},
  };
  for (const Case& c : cases) {
    members.calls = 0;
    // A refusal covers the whole list: u1 alone would pass, yet the outsider x9 beside it leaves
    // no tags at all.
    auto got = zcaMentionsForTurn(group, c.in, c.text, members.fn());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
    // Two members in one call still cost one fetch, and a blank uid is refused without any.
    EXPECT_EQ(members.calls, c.fetches) << c.name;
  }
}

TEST(ZaloMentions, OneToOneAndLookupFailures) {
  ZcaTurn direct;
  addSender(direct, "u1", "An");
  // A direct chat accepts an empty tag list and refuses even a tag of its own sender; neither
  // outcome needs the member list, hence the null lookup.
  ASSERT_OK(zcaMentionsForTurn(direct, {}, "x", nullptr));
  auto refused = zcaMentionsForTurn(direct, {{"u1", "An"}}, "@An", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mentions chỉ dùng được trong nhóm, hội thoại này là chat 1-1");

  ZcaTurn group;
  group.is_group = true;
  addSender(group, "u1", "An");
  const Error notLoggedIn = Error::sentinel("chưa đăng nhập");
  CountingLookup broken{0, fail(notLoggedIn)};
  // A sender needs no list, so a broken lookup must not get in the way of tagging one.
  auto sender = zcaMentionsForTurn(group, {{"u1", ""}}, "@An", broken.fn());
  ASSERT_TRUE(sender);
  EXPECT_EQ(broken.calls, 0);
  auto other = zcaMentionsForTurn(group, {{"m1", "Minh"}}, "@Minh", broken.fn());
  ASSERT_FALSE(other);
  // The original error stays recognisable under the added text about the uid, so a caller can
  // still test for it.
  EXPECT_TRUE(other.error().is(notLoggedIn));
  EXPECT_EQ(other.error().message(),
            "uid m1 không có trong lô này, và không tra được danh sách thành viên nhóm để kiểm: chưa đăng nhập");
  // A null lookup is refused like a failed one, with its own reason after the same lead.
  auto noLookup = zcaMentionsForTurn(group, {{"m1", "Minh"}}, "@Minh", nullptr);
  ASSERT_FALSE(noLookup);
  EXPECT_EQ(noLookup.error().message(),
            "uid m1 không có trong lô này, và không tra được danh sách thành viên nhóm để kiểm: "
            "không có đường tra danh sách thành viên nhóm");
}

TEST(ZaloMentions, TextChecks) {
  // The blank candidate is passed over, and "Trường" matches although the text goes on with
  // "Giang". Without the at sign, as in the next check, the name does not count.
  EXPECT_EQ(zcaMentionNameInText("chào @Trường Giang", {"", "Trường"}), "Trường");
  EXPECT_EQ(zcaMentionNameInText("chào Trường", {"Trường"}), std::nullopt);
  std::vector<ZcaReplyMention> tags{{"u1", "An"}, {"u2", ""}, {"u3", "Bình"}};
  // An entry without a name counts as missing, and "Bình" does too because it stands there without
  // its at sign.
  EXPECT_EQ(zcaMentionsMissingInText("@An và Bình", tags),
            (std::vector<ZcaReplyMention>{{"u2", ""}, {"u3", "Bình"}}));
}

TEST(ZaloMentions, ForSend) {
  ASSERT_OK(zcaMentionsForSend({}));
  // Uids are trimmed before duplicates are dropped, so " u1 " and "u1" are one entry and the first
  // name stays. "anyone" passes because no batch or member list is consulted here.
  auto ok = zcaMentionsForSend({{" u1 ", " An "}, {"u1", "Khác"}, {"anyone", "B"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<ZcaReplyMention>{{"u1", "An"}, {"anyone", "B"}}));
  auto blankName = zcaMentionsForSend({{"u1", "  "}});
  ASSERT_FALSE(blankName);
  EXPECT_EQ(blankName.error().message(), "mentions của uid u1 thiếu name");
  auto blankUid = zcaMentionsForSend({{"", "A"}});
  ASSERT_FALSE(blankUid);
  EXPECT_EQ(blankUid.error().message(), "mentions có phần tử thiếu uid");
}

}  // namespace
}  // namespace tv::zalo
