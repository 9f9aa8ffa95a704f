/*
 * Checks how batches are stored, found, counted, closed and settled after a restart, with the
 * operation records that go with them. Tests that need exact timestamps or list text insert rows
 * by raw SQL, then read them through ZaloBatches or as plain column text. The first group works on
 * batch rows alone; the second adds a session, inbox messages and operations, since opening or
 * settling a batch also writes to those. Each call builds its accessor from store_ on the spot, so
 * nothing keeps pointing at the old store after reopen().
 */
#include <gtest/gtest.h>

#include <chrono>

#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_common.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreZaloBatches : public test::StoreFixture {
 protected:
  // A batch row written as the pipeline leaves it.
  void seed(const std::string& id, const std::string& msg_ids, const std::string& created, const std::string& state = "open",
            int64_t sent = 0, const std::string& sid = "1234", const std::string& thread = "t1") {
    // The values go into the SQL text as they are, so an argument must not contain a single quote.
    // Only a row seeded as "done" gets a done_at; for other states the column is the empty string.
    exec(fmt::format("INSERT INTO zalo_batch(id, sid, slot_id, account_id, thread_id, msg_ids, state, sent, created_at, "
                     "done_at) VALUES('{}', '{}', 'default', 'acc', '{}', '{}', '{}', {}, '{}', '{}')",
                     id, sid, thread, msg_ids, state, sent, created, state == "done" ? "2026-03-01T09:00:00Z" : ""));
  }
};

TEST_F(StoreZaloBatches, ReadsSplitTheIdListAsStoredOrCleaned) {
  // The space and the trailing comma are deliberate: a plain split gives "m1", " m2" and "", a
  // cleaned one gives "m1" and "m2".
  seed("b1", "m1, m2,", "2026-03-01T08:15:30.25Z");
  auto b = store::ZaloBatches(*store_).ZaloBatch("b1");
  ASSERT_OK(b);
  EXPECT_EQ(b->msg_ids, (std::vector<std::string>{"m1", " m2", ""}));
  EXPECT_EQ(b->slot_id, "default");
  EXPECT_EQ(b->state, "open");
  // 1772352930 is 2026-03-01T08:15:30Z, and the .25 fraction becomes 250000000 nanoseconds.
  EXPECT_EQ(b->created_at, Time::fromUnix(1772352930, 250000000));
  EXPECT_TRUE(b->done_at.isZero());
  EXPECT_TRUE(b->input.empty());
  // This lookup trims the account and message arguments and returns the cleaned list, unlike the
  // read by id above.
  auto found = store::ZaloBatches(*store_).ZaloBatchForInboxMessage(" acc ", "t1", " m1 ");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->msg_ids, (std::vector<std::string>{"m1", "m2"}));

  seed("empty", "", "2026-03-01T08:00:00Z");
  // Splitting an empty column as stored yields one empty element, not an empty list, so a caller
  // can't use empty() to detect a batch without messages.
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("empty").value().msg_ids, std::vector<std::string>{""});
  auto missing = store::ZaloBatches(*store_).ZaloBatch("nope");
  ASSERT_FALSE(missing);
  // A missing batch is reported as ErrNoRows, which does not match ErrNotFound; a caller that
  // tests for the latter would take this for another failure.
  EXPECT_TRUE(missing.error().is(ErrNoRows));
  EXPECT_FALSE(missing.error().is(ErrNotFound));
  // A timestamp that can't be parsed fails the whole read instead of giving a zero time.
  exec("UPDATE zalo_batch SET created_at = 'bad' WHERE id = 'empty'");
  EXPECT_FALSE(store::ZaloBatches(*store_).ZaloBatch("empty"));
}

// A message matches whole list elements only: "12" must not hit the "112" in "old", and "1" hits
// nothing. When several batches hold the id, the latest created_at wins, whatever the state.
TEST_F(StoreZaloBatches, FindingTheBatchOfAMessage) {
  seed("old", "112,5", "2026-03-01T08:15:30.251Z");
  seed("new", "5,12", "2026-03-01T08:15:30.25Z", "done");
  // This batch is later than the other two and also holds "12", so it would be returned for that
  // id if the lookup ignored the thread.
  seed("other-thread", "12", "2026-03-01T09:00:00Z", "open", 0, "1234", "t2");
  struct Case {
    std::string msg;
    std::string want;  // "" for none
  };
  // "old" is newer on the instant though "…30.25Z" sorts after "…30.251Z" as text.
  const Case cases[] = {{"12", "new"}, {"5", "old"}, {"112", "old"}, {"1", ""}, {" ", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto r = store::ZaloBatches(*store_).ZaloBatchForInboxMessage("acc", "t1", c.msg);
    ASSERT_OK(r);
    // No match, or a blank message id, is a successful result without a batch, not an error.
    EXPECT_EQ(*r ? (*r)->id : "", c.want);
  }
}

TEST_F(StoreZaloBatches, SentCountsAndClosingTouchOpenBatchesOnly) {
  seed("open", "m1", "2026-03-01T08:00:00Z");
  seed("done", "m2", "2026-03-01T08:00:00Z", "done", 1);
  // Two marks raise "open" from 0 to 2. The done batch stays at 1, and both it and the unknown id
  // still return success.
  for (auto id : {"open", "open", "done", "missing"}) ASSERT_OK(store::ZaloBatches(*store_).MarkZaloBatchSent(id));
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("open").value().sent, 2);
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("done").value().sent, 1);

  ASSERT_OK(store::ZaloBatches(*store_).CloseZaloBatch("open"));
  // The first closing time is kept as raw text so that even a small change by the second close
  // would show.
  const std::string first = text("SELECT done_at FROM zalo_batch WHERE id = 'open'");
  EXPECT_NE(first, "");
  ASSERT_OK(store::ZaloBatches(*store_).CloseZaloBatch("open"));
  ASSERT_OK(store::ZaloBatches(*store_).CloseZaloBatch("missing"));
  EXPECT_EQ(text("SELECT done_at FROM zalo_batch WHERE id = 'open'"), first) << "a second close keeps the first done_at";
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("open").value().state, "done");
  // The batch is closed by now, so this mark succeeds without counting and sent stays at 2.
  ASSERT_OK(store::ZaloBatches(*store_).MarkZaloBatchSent("open"));
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("open").value().sent, 2);
}

// As text "…30.001Z" sorts before "…30Z", because '.' is less than 'Z'. The expected order
// therefore holds only if times are compared as instants.
TEST_F(StoreZaloBatches, StaleOpenBatchesOldestFirstOnTheInstant) {
  seed("b-whole", " m1 ,,m2", "2026-03-01T08:15:30Z");
  seed("b-late", "m3", "2026-03-01T08:15:30.001Z");
  seed("b-fraction", "m4", "2026-03-01T08:15:29.5Z");
  seed("b-done", "m5", "2026-03-01T08:00:00Z", "done");
  seed("b-new", "m6", "2026-03-01T08:15:31Z");
  // The bound is 08:15:31Z and is exclusive: b-new was created exactly then and is left out.
  // b-done is old enough but not open.
  auto stale = store::ZaloBatches(*store_).StaleOpenZaloBatches(Time::fromUnix(1772352931));
  ASSERT_OK(stale);
  std::vector<std::string> ids;
  for (const auto& b : *stale) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-fraction", "b-whole", "b-late"}));
  // The stale scan returns cleaned ids, so " m1 ,,m2" becomes two elements.
  EXPECT_EQ((*stale)[1].msg_ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ((*stale)[1].state, "open");
  EXPECT_EQ((*stale)[1].sid, "1234");
  // The scan leaves created_at at zero even though the column is filled; read the batch by id when
  // the time is needed.
  EXPECT_TRUE((*stale)[1].created_at.isZero());
  // A bound inside the second: the whole second is before it, 30.001 is not.
  auto early = store::ZaloBatches(*store_).StaleOpenZaloBatches(Time::fromUnix(1772352930, 1000000));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->size(), 2u);
}

// ---- batches and their operations

class StoreZaloBatchOps : public StoreZaloBatches {
 protected:
  // Session "1234" gives opened batches a project and agent to copy to their operation. Tests use
  // "9999" for a session that does not exist.
  void SetUp() override {
    StoreZaloBatches::SetUp();
    store::Session s = test::sessionRow("1234", "shop", "idle");
    s.agent = "claude";
    ASSERT_OK(store::Sessions(*store_).AddSession(s));
  }
  // "kind:detail" of every event of the operation, oldest first.
  std::vector<std::string> events(const std::string& op_id) {
    // A failed read is recorded as a test failure and then treated as an empty list, so the loop
    // never touches a missing value.
    auto evs = store::Operations(*store_).OperationEvents(op_id);
    EXPECT_OK(evs);
    std::vector<std::string> out;
    for (const auto& e : evs.value_or(std::vector<store::OperationEvent>{})) {
      out.push_back(e.detail.empty() ? e.kind : e.kind + ":" + e.detail);
    }
    return out;
  }
  // The assertion also fails on a duplicate, as inserted must be true. Being fatal inside a
  // helper, it ends only the helper and not the calling test.
  void inbox(const std::string& thread, const std::string& id) {
    ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = thread;
    m.msg_id = id;
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).value().inserted);
  }
  std::string inboxState(const std::string& thread, const std::string& id) {
    return store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", thread, id).value()->state;
  }
};

TEST_F(StoreZaloBatchOps, OpeningABatchEnsuresItsOperation) {
  struct ZaloBatch b;
  // An id made only of spaces counts as missing and is refused with the prefixed message.
  b.id = "  ";
  EXPECT_EQ(store::ZaloBatches(*store_).OpenZaloBatch(b).message(), "open zalo batch: thiếu mã lô");

  b.id = "b1";
  b.sid = "1234";
  b.slot_id = "default";
  b.account_id = "acc";
  b.thread_id = "t1";
  b.msg_ids = {"m1", " m2"};
  b.input = "Lan: giá bao nhiêu?";
  ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));
  // The ids are joined with commas without trimming, so the space before "m2" survives in the
  // column.
  EXPECT_EQ(text("SELECT msg_ids || '|' || state || '|' || sent || '|' || done_at FROM zalo_batch"), "m1, m2|open|0|");
  // The operation id is "zalo_batch:" plus the batch id. Project and agent are not set on the
  // batch; they come from its session.
  auto op = store::Operations(*store_).Operation("zalo_batch:b1");
  ASSERT_OK(op);
  EXPECT_EQ(op->source_kind, "zalo_batch");
  EXPECT_EQ(op->source_id, "b1");
  EXPECT_EQ(op->title, "Lô Zalo: t1");
  EXPECT_EQ(op->input, "Lan: giá bao nhiêu?");
  EXPECT_EQ(op->project, "shop");
  EXPECT_EQ(op->agent, "claude");
  EXPECT_EQ(op->state, "queued");
  EXPECT_EQ(events("zalo_batch:b1"), std::vector<std::string>{"created"});

  // Reopening a done batch: open again with sent 0, the operation as it was.
  ASSERT_OK(store::ZaloBatches(*store_).MarkZaloBatchSent("b1"));
  ASSERT_OK(store::ZaloBatches(*store_).CloseZaloBatch("b1"));
  ASSERT_OK(store::Operations(*store_).SettleOperation("zalo_batch:b1", "completed", "sent", "", Time::now()));
  ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));
  EXPECT_EQ(text("SELECT state || '|' || sent || '|' || done_at FROM zalo_batch"), "open|0|");
  EXPECT_EQ(store::Operations(*store_).Operation("zalo_batch:b1").value().state, "completed");

  // A session that no longer exists leaves project and agent empty.
  b.id = "b2";
  b.sid = "9999";
  ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));
  auto orphan = store::Operations(*store_).Operation("zalo_batch:b2").value();
  EXPECT_EQ(orphan.project, "");
  EXPECT_EQ(orphan.agent, "");
}

// The sent count decides the result. With sent above 0 the messages are marked done, so they are
// not answered twice; with 0 they stay pending and the outcome is "no_reply". An operation that
// was already settled keeps its own outcome.
TEST_F(StoreZaloBatchOps, StartUpSettlementThroughARestart) {
  const std::string opened = "2026-03-01T08:15:30.25Z";
  // Batches as a stopped daemon left them; each case names the expected end.
  struct Case {
    std::string id;
    int64_t sent;
    std::string msg_ids, sid;
    bool with_operation;     // EnsureOperation ran when the batch opened
    bool settled_before;     // ... and the operation was settled already
    std::string outcome;     // expected outcome of the operation
    std::string inbox;       // expected state of the batch's first message ("" none)
  };
  // For example, "replied" has sent 2, so r1 and r2 end as done with outcome "sent", while "quiet"
  // has sent 0 and q1 stays pending.
  const Case cases[] = {
      {"quiet", 0, "q1", "1234", true, false, "no_reply", "pending"},
      {"replied", 2, "r1,r2", "1234", true, false, "sent", "done"},
      {"no-ids", 1, "", "1234", true, false, "sent", ""},
      {"no-operation", 0, "n1", "9999", false, false, "no_reply", "pending"},
      {"already-settled", 1, "s1", "1234", true, true, "completed", "done"},
  };
  for (const auto& c : cases) {
    std::string thread = "t-" + c.id;
    // For "no-ids" the cleaned split of an empty string is empty, so no inbox row is created.
    for (const auto& m : splitMsgIDsClean(c.msg_ids)) inbox(thread, m);
    exec(fmt::format("INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, sent, created_at) "
                     "VALUES('{}', '{}', 'acc', '{}', '{}', 'open', {}, '{}')",
                     c.id, c.sid, thread, c.msg_ids, c.sent, opened));
    if (c.with_operation) {
      store::Operation op;
      op.id = "zalo_batch:" + c.id;
      op.source_kind = "zalo_batch";
      op.source_id = c.id;
      ASSERT_TRUE(store::Operations(*store_).EnsureOperation(op));
      ASSERT_OK(store::Operations(*store_).StartOperation(op.id, Time::now()));
      if (c.settled_before) {
        // The outcome "completed" differs from the "sent" that settlement would write for this
        // batch, so an overwrite would be noticed.
        ASSERT_OK(store::Operations(*store_).SettleOperation(op.id, "completed", "completed", "", Time::now()));
      }
    }
  }
  // A batch closed by a daemon that stopped before settling its operation.
  exec("INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, sent, created_at, done_at) "
       "VALUES('closed-open-op', '1234', 'acc', 't-x', 'x1', 'done', 1, '2026-03-01T08:00:00Z', '2026-03-01T08:01:00Z')");
  store::Operation left;
  left.id = "zalo_batch:closed-open-op";
  left.source_kind = "zalo_batch";
  left.source_id = "closed-open-op";
  ASSERT_TRUE(store::Operations(*store_).EnsureOperation(left));

  reopen();
  auto r = store::ZaloBatches(*store_).SettleOpenZaloBatches();
  ASSERT_OK(r.err);
  // The five are the table's cases. "closed-open-op" was done before the pass and is not counted,
  // although its operation gets settled too.
  EXPECT_EQ(r.closed, 5);
  // The count is of batches, not messages: "replied" alone marks two messages, r1 and r2.
  EXPECT_EQ(r.inbox_settled, 2) << "replied and already-settled; no-ids has nothing to mark";

  // The same text must appear in last_error and in the details of both the recovered and the
  // interrupted event, so it is compared exactly.
  const std::string noReply = "daemon khởi động lại khi lô còn mở";
  const std::string sent = "daemon khởi động lại sau khi đã gửi; chốt inbox để không trả lời trùng";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string op_id = "zalo_batch:" + c.id;
    EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch(c.id).value().state, "done");
    auto op = store::Operations(*store_).Operation(op_id);
    ASSERT_OK(op);
    EXPECT_EQ(op->outcome, c.outcome);
    if (!c.inbox.empty()) {
      EXPECT_EQ(inboxState("t-" + c.id, splitMsgIDsClean(c.msg_ids).front()), c.inbox);
    }
    // A settled operation gains no recovered or interrupted event, and its state is left alone.
    if (c.settled_before) {
      EXPECT_EQ(op->state, "completed");
      EXPECT_EQ(events(op_id), (std::vector<std::string>{"created", "started", "completed"}));
      continue;
    }
    const std::string& detail = c.sent > 0 ? sent : noReply;
    EXPECT_EQ(op->state, "interrupted");
    EXPECT_EQ(op->last_error, detail);
    std::vector<std::string> want{"created", "recovered:" + detail, "interrupted:" + detail};
    // Only operations created by the test were started. Position 1 puts "started" right after
    // "created", before the recovery events.
    if (c.with_operation) want.insert(want.begin() + 1, "started");
    EXPECT_EQ(events(op_id), want);
    if (!c.with_operation) {
      EXPECT_EQ(op->created_at, Time::fromUnix(1772352930, 250000000)) << "created at the batch's opening time";
      EXPECT_EQ(op->project, "");
      EXPECT_EQ(op->title, "Lô Zalo: t-no-operation");
    }
  }
  EXPECT_EQ(inboxState("t-replied", "r2"), "done");
  auto orphan = store::Operations(*store_).Operation("zalo_batch:closed-open-op").value();
  // The batch was done with sent 1, so its leftover operation is interrupted with outcome "sent".
  EXPECT_EQ(orphan.state, "interrupted");
  EXPECT_EQ(orphan.outcome, "sent");

  // A second pass finds nothing left to do.
  auto again = store::ZaloBatches(*store_).SettleOpenZaloBatches();
  EXPECT_OK(again.err);
  EXPECT_EQ(again.closed, 0);
  // Created, started, recovered and interrupted make four; a pass that was not repeatable would
  // add more.
  EXPECT_EQ(events("zalo_batch:quiet").size(), 4u);
}

TEST_F(StoreZaloBatchOps, UnmarkableInboxKeepsTheBatchOpen) {
  inbox("t1", "m1");
  exec("INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, sent, created_at) VALUES "
       "('stuck', '1234', 'acc', 't1', 'm1', 'open', 1, '2026-03-01T08:00:00Z'),"
       "('fine', '1234', 'acc', 't2', '', 'open', 0, '2026-03-01T08:00:00Z')");
  // The trigger rejects updates of inbox rows, so marking m1 as done fails while other writes go
  // through.
  exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON zalo_inbox_message BEGIN SELECT RAISE(ABORT, 'refused'); END");
  reopen();
  auto r = store::ZaloBatches(*store_).SettleOpenZaloBatches();
  EXPECT_OK(r.err) << "a failed mark is not reported";
  // Only "fine" closes: it has sent 0 and needs no inbox mark. "stuck" has sent 1, and since its
  // message can't be marked it stays open, where a later pass will find it again.
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.inbox_settled, 0);
  EXPECT_EQ(store::ZaloBatches(*store_).ZaloBatch("stuck").value().state, "open");
  EXPECT_FALSE(store::Operations(*store_).Operation("zalo_batch:stuck")) << "its operation is untouched";
  EXPECT_EQ(store::Operations(*store_).Operation("zalo_batch:fine").value().state, "interrupted");
  EXPECT_EQ(inboxState("t1", "m1"), "pending");
}

}  // namespace
}  // namespace tv::store
