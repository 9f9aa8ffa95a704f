// The kept text of the session listing against the session's own field list.
#include <gtest/gtest.h>

#include "base/json.h"
#include "ipc/codec.h"
#include "session/listing.h"
#include "store/sessions.h"
#include "support/records.h"

namespace tv::session {
namespace {

// The rows with the extras set, encoded as one list the generic way.
std::string generic(std::vector<store::Session> rows, const std::vector<ListedExtras>& extras) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const ListedExtras& x = extras[i];
    rows[i].rss = x.rss;
    rows[i].branch = x.branch ? *x.branch : "";
    rows[i].git_root = x.git_root ? *x.git_root : "";
    rows[i].worktree = x.worktree;
    rows[i].credential_failure = x.credential_failure;
    rows[i].credential_note = x.credential_note;
    rows[i].exit_note = x.exit_note;
    rows[i].status_note = x.status_note;
    rows[i].rules_left_out = x.rules_left_out;
    rows[i].rules_left_out_note = x.rules_left_out_note;
  }
  return encodeJSON(ipc::toJSON(rows)) + "\n";
}

class ListingTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Time t = Time::fromUnix(1800000000, 123456789);
    store::Session a = test::sessionRow("1001", "p", "idle", t);
    a.name = "<b>&\"tên\"\u2028";
    a.claude_session_id = "conv-a";
    a.pid = 4242;
    a.safe = true;
    a.tuning.prompt_prefix = "tiền tố\n";
    a.tuning.remind_every = 3;
    store::Session b = test::sessionRow("1002", "p", "exited", t.add(std::chrono::seconds(1)));
    b.exit_code = 0;
    store::Session c = test::sessionRow("1003", "q", "failed", t.add(std::chrono::seconds(2)));
    c.exit_code = -9;
    rows_ = std::make_shared<const std::vector<store::Session>>(std::vector{a, b, c});
    extras_.resize(3);
    extras_[0].rss = 123456;
    extras_[0].branch = &branch_;
    extras_[0].git_root = &root_;
    extras_[0].worktree = true;
    extras_[1].credential_failure = true;
    extras_[1].credential_note = "■ please log in";
    extras_[2].exit_note = "command not found";
  }
  std::string branch_ = "HEAD@abcdef1";
  std::string root_ = "/repo";
  std::shared_ptr<const std::vector<store::Session>> rows_;
  std::vector<ListedExtras> extras_;
};

TEST_F(ListingTextTest, SameBytesAsTheFieldListAsExtrasChange) {
  SessionListingText text;
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  // Kept rows, one extra changed at a time, and the extras cleared.
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  extras_[0].rss = 99;
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  std::string other = "main";
  extras_[0].branch = &other;
  extras_[2].exit_note.clear();
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  // A status the disk refused shows on the row, and goes once it is saved.
  extras_[1].status_note = "ổ đĩa đầy: chưa lưu được trạng thái \"idle\"; sẽ lưu lại khi có chỗ trống";
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  EXPECT_NE(text.render(rows_, extras_).find(R"("status_note":"ổ đĩa đầy)"), std::string::npos);
  extras_[1].status_note.clear();
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  // Rules a typed prompt goes without, then fewer of them, then none.
  extras_[0].rules_left_out = {"prefix", "suffix"};
  extras_[0].rules_left_out_note = "Prompt gõ tay trong terminal đi không kèm prefix và suffix của phiên";
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  EXPECT_NE(text.render(rows_, extras_).find(R"("rules_left_out":["prefix","suffix"])"), std::string::npos);
  extras_[0].rules_left_out = {"prefix"};
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  extras_[0].rules_left_out.clear();
  extras_[0].rules_left_out_note.clear();
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
  EXPECT_EQ(text.render(rows_, extras_).find("rules_left_out"), std::string::npos);
  extras_ = std::vector<ListedExtras>(3);
  EXPECT_EQ(text.render(rows_, extras_), generic(*rows_, extras_));
}

TEST_F(ListingTextTest, AnotherReadingOfTheStoreIsEncodedAgain) {
  SessionListingText text;
  (void)text.render(rows_, extras_);
  // Same extras, rows read again with a changed status and one row fewer.
  std::vector<store::Session> again(rows_->begin(), rows_->end() - 1);
  again[0].status = "running";
  auto next = std::make_shared<const std::vector<store::Session>>(again);
  extras_.pop_back();
  EXPECT_EQ(text.render(next, extras_), generic(again, extras_));
  auto none = std::make_shared<const std::vector<store::Session>>();
  EXPECT_EQ(text.render(none, {}), "[]\n");
  EXPECT_EQ(generic({}, {}), "[]\n");
}

}  // namespace
}  // namespace tv::session
