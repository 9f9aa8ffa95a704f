// The parts of the kb and zalo commands that need no daemon: the proposal's
// parent rule, the padded pending line, the --member values as the review
// sends them, and the printing of waiting people and of a review's codes.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cmd_kb.h"
#include "cli/cmd_zalo.h"
#include "ipc/records.h"
#include "support/assert_ok.h"

namespace tv::cli {
namespace {

// Runs the helpers behind the two commands in memory and compares whole strings, so a changed
// blank, tab or word of a message fails a test. Most tests loop over a table in which an empty
// expected field selects the branch: success or refusal. The member cases go through the real
// command's flag parser first, by way of reviewMembers, and then the normalizer. The printing
// cases write to a string stream and check the returned error beside the text.
TEST(KBPendingParent, OnlyWikiBranchesGoToTheQueue) {
  struct Case {
    std::string parent, want, refused_segment;
  } cases[] = {
      {"", "_pending/wiki", ""},
      {"   ", "_pending/wiki", ""},
      {"wiki", "_pending/wiki", ""},
      {" wiki/entities ", "_pending/wiki/entities", ""},
      {"raw/x", "", "raw"},
      {"reference", "", "reference"},
      {"wikis/x", "", "wikis"},
      {"/wiki", "", ""},
  };
  for (const Case& c : cases) {
    auto got = kbPendingParent(c.parent);
    // An accepted parent gives at least "_pending/wiki", so an empty want can only mean a refusal.
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << c.parent << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.parent;
      continue;
    }
    ASSERT_FALSE(got) << c.parent;
    // Only the first path segment is quoted, and it must equal "wiki" whole: "wikis/x" is refused
    // as "wikis", and "/wiki" has an empty first segment, so the quotes stand empty.
    EXPECT_EQ(got.error().message(), "chỉ đề xuất được vào wiki/, không vào \"" + c.refused_segment +
                                         "\" — raw/ là nguồn gốc không sửa, và reference/ là persona")
        << c.parent;
  }
}

TEST(KBPendingLine, PadsTheNameToFortyCodePoints) {
  // One code point past the column: a longer name is neither cut nor padded, and the arrow follows
  // it directly.
  const std::string long_name(41, 'n');
  EXPECT_EQ(kbPendingLine(long_name, "wiki/x.md"), long_name + " → wiki/x.md");
  EXPECT_EQ(kbPendingLine(std::string(40, 'n'), "t"), std::string(40, 'n') + " → t");
  // Vietnamese letters are two bytes each but one column.
  const std::string name = "Giá chốt";  // 8 code points
  // 40 - 8 = 32 blanks. Counting bytes would pad less and shift the arrow for accented names.
  EXPECT_EQ(kbPendingLine(name, "wiki/gia.md"), name + std::string(32, ' ') + " → wiki/gia.md");
  // A control character cannot reach the terminal.
  EXPECT_EQ(kbPendingLine("a\x1b[2Jb", "t").substr(0, 9), "a\\x1b[2Jb");
}

// The review's --member values as the command line gives them.
Result<std::vector<std::string>> reviewMembers(const std::vector<std::string>& words) {
  auto cmd = newZaloReviewCmd();
  auto rest = parseFlags(*cmd, words);
  // A parse failure is handed on, so it can't be mistaken for a missing member.
  if (!rest) return fail(rest.error());
  return normalizeZaloReviewMembers(cmd->flag("member")->list_value);
}

TEST(NormalizeZaloReviewMembers, TrimsDropsRepeatsAndRefusesEmptyValues) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {{"--member", "a,b", "--member", "a"}, {"a", "b"}, ""},
      {{"--member", " b ", "--member=a, b,c"}, {"b", "a", "c"}, ""},
      {{"--member", "a", "--member", " "}, {}, "--member không được rỗng"},
      {{"--member", "a,,b"}, {}, "--member không được rỗng"},
      {{"--group", "g"}, {}, "thiếu --member"},
  };
  // The first appearance fixes the order: " b " and then "a, b,c" give b, a, c, with the second b
  // dropped and nothing sorted.
  for (const Case& c : cases) {
    auto got = reviewMembers(c.words);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

zalo::ZaloPendingReview reviewReply(ipc::CountMap results) {
  zalo::ZaloPendingReview r;
  r.group_id = "g1";
  r.approve = true;
  r.results = std::move(results);
  return r;
}

TEST(PrintZaloReview, EveryLineThenTheVerdict) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    // nullopt is a reply with no results at all, unlike a map that merely lacks one member.
    std::optional<ipc::CountMap> results;
    std::string out, error;
  } cases[] = {
      {"all accepted", {"9", "7"}, ipc::CountMap{{"7", 0}, {"9", 0}}, "9\t0\n7\t0\n", ""},
      {"one refused", {"9", "7", "8"}, ipc::CountMap{{"7", 166}, {"8", 0}, {"9", 0}}, "9\t0\n7\t166\n8\t0\n",
       "Zalo từ chối ít nhất một người; xem mã trạng thái ở trên"},
      {"one missing", {"9", "7", "8"}, ipc::CountMap{{"9", 0}, {"8", 0}}, "9\t0\n",
       "Zalo không trả trạng thái của 7"},
      {"no results", {"9"}, std::nullopt, "", "Zalo không trả trạng thái của 9"},
  };
  for (const Case& c : cases) {
    zalo::ZaloPendingReview r = reviewReply({});
    // Assigned here because reviewReply takes a plain map, which can't express absent results.
    r.results = c.results;
    std::ostringstream out;
    // Rows follow the members' order, not the map's. A refusal code such as 166 doesn't stop the
    // rows after it, but a missing member does: with 7 absent, 8 is never printed.
    Error e = printZaloReview(out, c.members, r);
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(e.message(), c.error) << c.name;
  }
}

TEST(PrintZaloPending, AlignedRowsInGroupOrderOrOneLineForNobody) {
  zalo::ZaloPendingMembers g1{"g1", std::vector<zalo::ZaloPendingMember>{{"9", "Chín", "a9"}, {"12345", "Mười\tHai", ""}}};
  zalo::ZaloPendingMembers empty{"empty-group", std::vector<zalo::ZaloPendingMember>{}};
  zalo::ZaloPendingMembers none{"nullgroup", std::nullopt};
  zalo::ZaloPendingMembers g2{"g2", std::vector<zalo::ZaloPendingMember>{{"7", "Bảy", ""}}};
  std::ostringstream out;
  ASSERT_OK(printZaloPending(out, {g1, empty, none, g2}));
  // Widths are shared by the groups that have rows: "12345" makes the id column five wide, so "9"
  // and "7" get four blanks plus two of separation. The longer name "empty-group" has no row and
  // doesn't widen the first column.
  EXPECT_EQ(out.str(),
            "g1  9      Chín\n"
            "g1  12345  Mười\\x09Hai\n"
            "g2  7      Bảy\n");
  std::ostringstream nobody;
  ASSERT_OK(printZaloPending(nobody, {empty, none}));
  EXPECT_EQ(nobody.str(), "không có người chờ duyệt\n");
  std::ostringstream no_groups;
  ASSERT_OK(printZaloPending(no_groups, {}));
  EXPECT_EQ(no_groups.str(), "không có người chờ duyệt\n");
}

}  // namespace
}  // namespace tv::cli
