#include <gtest/gtest.h>

#include <chrono>

#include "store/store.h"
#include "store/zalo_batches.h"
#include "store_zalo_test.h"

namespace tv::store {
namespace {

class StoreZaloBatches : public testing::ZaloStoreTest {
 protected:
  // A batch row written as the pipeline leaves it.
  void seed(const std::string& id, const std::string& msg_ids, const std::string& created, const std::string& state = "open",
            int64_t sent = 0, const std::string& sid = "1234", const std::string& thread = "t1") {
    exec(fmt::format("INSERT INTO zalo_batch(id, sid, slot_id, account_id, thread_id, msg_ids, state, sent, created_at, "
                     "done_at) VALUES('{}', '{}', 'default', 'acc', '{}', '{}', '{}', {}, '{}', '{}')",
                     id, sid, thread, msg_ids, state, sent, created, state == "done" ? "2026-03-01T09:00:00Z" : ""));
  }
};

TEST_F(StoreZaloBatches, ReadsSplitTheIdListAsStoredOrCleaned) {
  seed("b1", "m1, m2,", "2026-03-01T08:15:30.25Z");
  auto b = store_->ZaloBatch("b1");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->msg_ids, (std::vector<std::string>{"m1", " m2", ""}));
  EXPECT_EQ(b->slot_id, "default");
  EXPECT_EQ(b->state, "open");
  EXPECT_EQ(b->created_at, Time::fromUnix(1772352930, 250000000));
  EXPECT_TRUE(b->done_at.isZero());
  EXPECT_TRUE(b->input.empty());
  auto found = store_->ZaloBatchForInboxMessage(" acc ", "t1", " m1 ");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->msg_ids, (std::vector<std::string>{"m1", "m2"}));

  seed("empty", "", "2026-03-01T08:00:00Z");
  EXPECT_EQ(store_->ZaloBatch("empty").value().msg_ids, std::vector<std::string>{""});
  auto missing = store_->ZaloBatch("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoRows));
  EXPECT_FALSE(missing.error().is(ErrNotFound));
  exec("UPDATE zalo_batch SET created_at = 'bad' WHERE id = 'empty'");
  EXPECT_FALSE(store_->ZaloBatch("empty"));
}

TEST_F(StoreZaloBatches, FindingTheBatchOfAMessage) {
  seed("old", "112,5", "2026-03-01T08:15:30.251Z");
  seed("new", "5,12", "2026-03-01T08:15:30.25Z", "done");
  seed("other-thread", "12", "2026-03-01T09:00:00Z", "open", 0, "1234", "t2");
  struct Case {
    std::string msg;
    std::string want;  // "" for none
  };
  // "old" is newer on the instant though "…30.25Z" sorts after "…30.251Z" as text.
  const Case cases[] = {{"12", "new"}, {"5", "old"}, {"112", "old"}, {"1", ""}, {" ", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = store_->ZaloBatchForInboxMessage("acc", "t1", c.msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r ? (*r)->id : "", c.want);
  }
}

TEST_F(StoreZaloBatches, SentCountsAndClosingTouchOpenBatchesOnly) {
  seed("open", "m1", "2026-03-01T08:00:00Z");
  seed("done", "m2", "2026-03-01T08:00:00Z", "done", 1);
  for (auto id : {"open", "open", "done", "missing"}) ASSERT_FALSE(store_->MarkZaloBatchSent(id));
  EXPECT_EQ(store_->ZaloBatch("open").value().sent, 2);
  EXPECT_EQ(store_->ZaloBatch("done").value().sent, 1);

  ASSERT_FALSE(store_->CloseZaloBatch("open"));
  const std::string first = text("SELECT done_at FROM zalo_batch WHERE id = 'open'");
  EXPECT_NE(first, "");
  ASSERT_FALSE(store_->CloseZaloBatch("open"));
  ASSERT_FALSE(store_->CloseZaloBatch("missing"));
  EXPECT_EQ(text("SELECT done_at FROM zalo_batch WHERE id = 'open'"), first) << "a second close keeps the first done_at";
  EXPECT_EQ(store_->ZaloBatch("open").value().state, "done");
  ASSERT_FALSE(store_->MarkZaloBatchSent("open"));
  EXPECT_EQ(store_->ZaloBatch("open").value().sent, 2);
}

TEST_F(StoreZaloBatches, StaleOpenBatchesOldestFirstOnTheInstant) {
  seed("b-whole", " m1 ,,m2", "2026-03-01T08:15:30Z");
  seed("b-late", "m3", "2026-03-01T08:15:30.001Z");
  seed("b-fraction", "m4", "2026-03-01T08:15:29.5Z");
  seed("b-done", "m5", "2026-03-01T08:00:00Z", "done");
  seed("b-new", "m6", "2026-03-01T08:15:31Z");
  auto stale = store_->StaleOpenZaloBatches(Time::fromUnix(1772352931));
  ASSERT_TRUE(stale) << stale.error().message();
  std::vector<std::string> ids;
  for (const auto& b : *stale) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-fraction", "b-whole", "b-late"}));
  EXPECT_EQ((*stale)[1].msg_ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ((*stale)[1].state, "open");
  EXPECT_EQ((*stale)[1].sid, "1234");
  EXPECT_TRUE((*stale)[1].created_at.isZero());
  // A bound inside the second: the whole second is before it, 30.001 is not.
  auto early = store_->StaleOpenZaloBatches(Time::fromUnix(1772352930, 1000000));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->size(), 2u);
}

}  // namespace
}  // namespace tv::store
