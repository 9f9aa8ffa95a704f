/*
 * Exercises the insight queries of the store against rows seeded for each test, partly through the
 * Operations and ZaloInbox calls and partly through raw SQL where a test needs bulk or exact
 * column values. A batch names its conversation and message ids, while the operation made for it
 * names the project, so the project queries depend on both being present. The tests pin the time
 * bounds, row caps, ordering and project scoping of the results, and finish by checking that an
 * ended context turns into the matching error.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "store/insights.h"
#include "store/operations.h"
#include "store/store.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

Time T(int64_t sec) { return Time::fromUnix(1735689600 + sec); }  // 2025-01-01 plus seconds

class StoreInsights : public test::StoreFixture {
 protected:
  // Returns the id built from kind and source, e.g. "zalo_batch" and "c" give "zalo_batch:c",
  // which the tests compare with query results. EXPECT_OK is used because the ASSERT macros need a
  // function that returns void.
  std::string addOperation(const std::string& kind, const std::string& source, const std::string& project,
                           const Time& created) {
    store::Operation o;
    o.id = OperationID(kind, source);
    o.source_kind = kind;
    o.source_id = source;
    o.project = project;
    o.created_at = created;
    auto r = store::Operations(*store_).EnsureOperation(o);
    EXPECT_OK(r);
    return o.id;
  }

  // A Zalo batch of the project over the conversation (account, thread).
  void addBatch(const std::string& id, const std::string& project, const std::string& account,
                const std::string& thread, const std::string& msg_ids) {
    // The arguments are pasted between SQL quotes, so none of them may contain a single quote.
    // msg_ids is a comma-separated list without spaces, such as "5,12,40".
    exec(fmt::format("INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, created_at) "
                     "VALUES('{}', '1001', '{}', '{}', '{}', 'done', '2025-01-01T00:00:00Z')",
                     id, account, thread, msg_ids));
    // The batch row itself has no project; the operation carries it. An empty project therefore
    // leaves a batch that belongs to no project at all.
    if (!project.empty()) addOperation("zalo_batch", id, project, T(0));
  }

  void addMessage(const std::string& account, const std::string& thread, const std::string& msg_id,
                  const std::string& text, const std::string& created, const std::string& state = "done") {
    // The created text is stored exactly as passed and fills both time columns, so a test can
    // choose its precision, for instance "06.5Z" next to whole seconds.
    exec(fmt::format("INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, d_name, text, state, created_at, "
                     "updated_at) VALUES('{}', '{}', '{}', 'Lan', '{}', '{}', '{}', '{}')",
                     account, thread, msg_id, text, state, created, created));
  }

  Ctx ctx_ = background();
};

using Strings = std::vector<std::string>;

// The lower bound T(100) is inclusive: the operation created exactly then is counted, the one at
// T(10) is not, and the beta one is left out by project. That leaves a, b and c, hence a total of
// 3.
TEST_F(StoreInsights, MetricSampleTimesAndBounds) {
  auto replied = addOperation("zalo_batch", "a", "alpha", T(100));
  ASSERT_OK(store::Operations(*store_).StartOperation(replied, T(102)));
  // The later event is added first, so taking the first inserted row would give 10 seconds. The
  // expected reply time is 105 - 100 = 5, and the queue time comes from the start at 102 - 100 =
  // 2.
  ASSERT_OK(store::Operations(*store_).AddOperationEvent(replied, "reply_sent", "late", T(110)));
  ASSERT_OK(store::Operations(*store_).AddOperationEvent(replied, "reply_sent", "first", T(105)));  // earliest wins
  // Stamped before creation: no reply time.
  auto early = addOperation("zalo_batch", "b", "alpha", T(200));
  ASSERT_OK(store::Operations(*store_).AddOperationEvent(early, "reply_sent", "", T(150)));
  addOperation("zalo_batch", "c", "alpha", T(300));
  addOperation("zalo_batch", "old", "alpha", T(10));
  addOperation("zalo_batch", "other", "beta", T(100));

  auto s = store::Insights(*store_).ProjectMetricSample(ctx_, "alpha", T(100));
  ASSERT_OK(s);
  EXPECT_EQ(s->total, 3);
  ASSERT_EQ(s->rows.size(), 3u);
  EXPECT_EQ(s->rows[0].id, "zalo_batch:c");  // newest first
  EXPECT_FALSE(s->rows[0].reply_seconds);
  // This operation was never started, so its queue time is absent, not zero.
  EXPECT_FALSE(s->rows[0].queue_seconds);
  EXPECT_EQ(s->rows[1].id, early);
  EXPECT_FALSE(s->rows[1].reply_seconds);
  EXPECT_EQ(s->rows[2].id, replied);
  EXPECT_EQ(s->rows[2].created, T(100));
  EXPECT_EQ(s->rows[2].state, "running");
  EXPECT_DOUBLE_EQ(s->rows[2].reply_seconds.value(), 5.0);
  EXPECT_DOUBLE_EQ(s->rows[2].queue_seconds.value(), 2.0);

  // A project without operations is a successful, empty answer and not an error.
  auto none = store::Insights(*store_).ProjectMetricSample(ctx_, "empty", T(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 0);
  EXPECT_EQ(store::Insights(*store_).ProjectTakeovers(ctx_, "empty", T(0)).value(), 0);
}

// The total counts all 6000 operations while the rows stop at 5000. Row i is created at T(i) and
// the newest come first, so the sample runs from op5999 down to op1000 and drops the 1000 oldest.
TEST_F(StoreInsights, MetricSampleIsCappedButTheTotalIsNot) {
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    for (int i = 0; i < 6000; ++i) {
      auto r = tx.exec(
          "INSERT INTO operation_item(id, source_kind, source_id, project, state, created_at) "
          "VALUES(?, 'zalo_batch', ?, 'alpha', 'queued', ?)",
          "op" + std::to_string(i), std::to_string(i), ts(T(i)));
      if (!r) return r.error();
    }
    return {};
  }).ok());
  auto s = store::Insights(*store_).ProjectMetricSample(ctx_, "alpha", T(0));
  ASSERT_OK(s);
  EXPECT_EQ(s->total, 6000);
  ASSERT_EQ(s->rows.size(), 5000u);
  EXPECT_EQ(s->rows.front().id, "op5999");
  EXPECT_EQ(s->rows.back().id, "op1000");
}

// A takeover counts when its event has human = 1, lies at or after the bound, and its thread
// appears in a batch of the project. For alpha since 50 that is t1 at 100 and 200; the event at
// 150 has human = 0 and the one at 10 is too early. Beta since 50 adds t2 for 3, as t1 counts for
// both projects. No batch covers t9, so nobody gets it.
TEST_F(StoreInsights, TakeoversCountOnlyConversationsTheProjectServed) {
  addBatch("b1", "alpha", "acc", "t1", "1");
  addBatch("b2", "beta", "acc", "t2", "2");
  addBatch("b3", "beta", "acc", "t1", "3");  // t1 also served by beta
  struct Event {
    const char* thread;
    int human;
    int64_t at;
  } events[] = {{"t1", 1, 100}, {"t1", 1, 200}, {"t1", 0, 150}, {"t1", 1, 10}, {"t2", 1, 100}, {"t9", 1, 100}};
  for (const auto& e : events) {
    exec(fmt::format("INSERT INTO zalo_control_event(account_id, thread_id, human, created_at) "
                     "VALUES('acc', '{}', {}, '{}')",
                     e.thread, e.human, ts(T(e.at))));
  }
  struct Case {
    const char* project;
    int64_t since;
    int64_t want;
  } cases[] = {{"alpha", 50, 2}, {"alpha", 0, 3}, {"beta", 50, 3}, {"gamma", 0, 0}, {"alpha", 201, 0}};
  for (const auto& c : cases) {
    auto n = store::Insights(*store_).ProjectTakeovers(ctx_, c.project, T(c.since));
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.want) << c.project << " since " << c.since;
  }
}

// Message 12 exists in both t1 and t2. The t1 batch lists "112,123", which contains 12 only as
// part of longer ids, so a plain substring match would wrongly return that message; the t2 batch
// lists 12 itself. The message in account "other" shares thread and id with a t2 hit and must
// still stay out, because the account is part of the match.
TEST_F(StoreInsights, ChatSearchMatchesWholeIdsOfTheProjectsBatches) {
  addBatch("b1", "alpha", "acc", "t1", "112,123");
  addBatch("b2", "alpha", "acc", "t2", "5,12,40");
  addBatch("b3", "beta", "acc", "t3", "7");
  addBatch("b4", "", "acc", "t4", "8");  // no operation
  addMessage("acc", "t1", "12", "xxABCxx in t1", "2025-01-01T00:00:05Z");
  addMessage("acc", "t2", "12", "xxABCxx in t2", "2025-01-01T00:00:04Z");
  addMessage("acc", "t2", "40", "ĐƠN hàng abc", "2025-01-01T00:00:06.5Z");
  addMessage("acc", "t2", "5", "đơn nhỏ", "2025-01-01T00:00:03Z");
  addMessage("acc", "t3", "7", "abc của beta", "2025-01-01T00:00:07Z");
  addMessage("acc", "t4", "8", "abc không lô", "2025-01-01T00:00:08Z");
  addMessage("other", "t2", "5", "abc khác tài khoản", "2025-01-01T00:00:09Z");

  struct Case {
    const char* query;
    Strings want;  // texts, newest first
  } cases[] = {
      {"abc", {"ĐƠN hàng abc", "xxABCxx in t2"}},
      {"ABC", {"ĐƠN hàng abc", "xxABCxx in t2"}},
      {"đơn", {"đơn nhỏ"}},  // capital Đ does not fold
      {"", {"ĐƠN hàng abc", "xxABCxx in t2", "đơn nhỏ"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = store::Insights(*store_).SearchProjectChats(ctx_, "alpha", c.query);
    ASSERT_OK(hits);
    Strings got;
    for (const auto& h : *hits) got.push_back(h.text);
    // The whole lists are compared, so a wrong order fails as well as a wrong set.
    EXPECT_EQ(got, c.want);
  }
  auto hits = store::Insights(*store_).SearchProjectChats(ctx_, "alpha", "abc").value();
  EXPECT_EQ(hits[0].account, "acc");
  EXPECT_EQ(hits[0].thread, "t2");
  EXPECT_EQ(hits[0].who, "Lan");
  EXPECT_EQ(hits[0].created, parseRFC3339("2025-01-01T00:00:06.5Z").value());
}

// Two limits are checked at once: 45 matching messages come back as 40 hits, and a text of 4100
// characters comes back as 4000. The long text belongs to message 44, the newest, so it must be
// the first hit and "tin 43" the second.
TEST_F(StoreInsights, ChatSearchCutsTextsAndHits) {
  std::string ids;
  for (int i = 0; i < 45; ++i) ids += (i ? "," : "") + std::to_string(i);
  addBatch("b", "alpha", "acc", "t", ids);
  std::string long_text;
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would leave about half the
  // expected characters.
  for (int i = 0; i < 4100; ++i) long_text += "ơ";
  for (int i = 0; i < 45; ++i) {
    addMessage("acc", "t", std::to_string(i), i == 44 ? long_text : "tin " + std::to_string(i),
               ts(T(i)));
  }
  auto hits = store::Insights(*store_).SearchProjectChats(ctx_, "alpha", "");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 40u);
  EXPECT_EQ(runeCount((*hits)[0].text), 4000u);
  EXPECT_EQ((*hits)[1].text, "tin 43");
}

// Events e1 to e249 are added, and keeping the newest 200 leaves e50 to e249. The limit has to
// pick from the newest end although the result is then listed oldest first; limiting in ascending
// order would return e1 to e200.
TEST_F(StoreInsights, OperationEventMetadataKeepsTheNewest200OldestFirst) {
  auto id = addOperation("zalo_batch", "b", "alpha", T(0));
  for (int i = 1; i < 250; ++i) {
    ASSERT_OK(store::Operations(*store_).AddOperationEvent(id, "e" + std::to_string(i), "detail", T(i)));
  }
  auto evs = store::Insights(*store_).OperationEventMetadata(ctx_, id);
  ASSERT_OK(evs);
  ASSERT_EQ(evs->size(), 200u);
  EXPECT_EQ(evs->front().kind, "e50");
  EXPECT_EQ(evs->front().created_at, T(50));
  EXPECT_EQ(evs->back().kind, "e249");
  EXPECT_EQ(evs->front().detail, "");  // only kind and time are read
  EXPECT_TRUE(store::Insights(*store_).OperationEventMetadata(ctx_, " " + id).value().empty());  // not trimmed
}

// A larger i means an earlier change, so t599 at T(1000 - 599) = T(401) leads the list. With the
// cap at 500 it ends at t100, and t99 to t0, the most recent changes, are cut.
TEST_F(StoreInsights, HumanConversationsOldestChangeFirst) {
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    for (int i = 0; i < 600; ++i) {
      auto r = tx.exec("INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) "
                       "VALUES('acc', ?, 1, ?, '')",
                       "t" + std::to_string(i), ts(T(1000 - i)));
      if (!r) return r.error();
    }
    // This row has the oldest change of all, so it would come first if conversations with human =
    // 0 were not filtered out.
    auto r = tx.exec("INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) "
                     "VALUES('acc', 'bot', 0, ?, '')",
                     ts(T(0)));
    return r ? Error() : r.error();
  }).ok());
  auto list = store::Insights(*store_).HumanConversations(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().thread, "t599");
  EXPECT_EQ(list->front().at, T(401));
  EXPECT_EQ(list->back().thread, "t100");
}

// Pending messages only, oldest first on the instant: "…30.25Z" is earlier
// than "…30.251Z" although it sorts after it as text.
TEST_F(StoreInsights, PendingInboxSnapshotIsOldestFirstOnTheInstant) {
  // A failed ASSERT_TRUE here returns from the lambda only; the test itself goes on.
  auto enqueue = [&](const std::string& msg, const std::string& at) {
    ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = "t1";
    m.msg_id = msg;
    m.text = "text " + msg;
    m.created_at = *parseRFC3339(at);
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m));
  };
  // Enqueued newest first, so returning the rows in insertion order would not pass.
  enqueue("late", "2025-01-01T00:00:30.251Z");
  enqueue("early", "2025-01-01T00:00:30.25Z");
  enqueue("first", "2025-01-01T00:00:30Z");
  ZaloInboxMessage h;
  h.account_id = "acc";
  h.thread_id = "t1";
  h.msg_id = "old";
  h.created_at = *parseRFC3339("2024-01-01T00:00:00Z");
  // Dated a year before the others, this history message would head the list if it were treated as
  // pending.
  ASSERT_TRUE(store::ZaloInbox(*store_).RecordZaloInboxHistoryMessage(h));
  // Takes the oldest enqueued message out of the pending set, leaving "early" and "late".
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc", "t1", {"first"}, "done"));

  auto got = store::Insights(*store_).PendingInboxSnapshot(ctx_);
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const auto& m : *got) ids.push_back(m.msg_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ((*got)[0].text, "text early");
  EXPECT_EQ(formatRFC3339Nano((*got)[0].created_at), "2025-01-01T00:00:30.25Z");
}

TEST_F(StoreInsights, CancelledContextFailsEveryQueryWithItsError) {
  auto id = addOperation("zalo_batch", "b", "alpha", T(0));
  addBatch("b1", "alpha", "acc", "t1", "1");
  addMessage("acc", "t1", "1", "abc", "2025-01-01T00:00:00Z");
  struct Case {
    const char* name;
    // The queries return different result types, so each lambda reduces its result to the error,
    // and one loop can check them all.
    std::function<Error(const Ctx&)> call;
  } cases[] = {
      {"metric sample", [&](const Ctx& c) { return store::Insights(*store_).ProjectMetricSample(c, "alpha", T(0)).error(); }},
      {"takeovers", [&](const Ctx& c) { return store::Insights(*store_).ProjectTakeovers(c, "alpha", T(0)).error(); }},
      {"chat search", [&](const Ctx& c) { return store::Insights(*store_).SearchProjectChats(c, "alpha", "abc").error(); }},
      {"event metadata", [&](const Ctx& c) { return store::Insights(*store_).OperationEventMetadata(c, id).error(); }},
      {"human conversations", [&](const Ctx& c) { return store::Insights(*store_).HumanConversations(c).error(); }},
      {"pending inbox", [&](const Ctx& c) { return store::Insights(*store_).PendingInboxSnapshot(c).error(); }},
  };
  auto [cancelled, cancel] = withCancel(background());
  cancel();
  // Cancellation and an expired deadline must stay distinguishable, so a second context runs out
  // by time. The loop below waits until it is really done; otherwise a query could start before
  // the deadline was noticed.
  auto [expired, stop] = withTimeout(background(), std::chrono::nanoseconds(1));
  // background() is never cancelled, so the sleep has nothing to report.
  while (!expired->done()) (void)sleepFor(background(), std::chrono::milliseconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.call(cancelled);
    EXPECT_TRUE(err.is(ErrCanceled)) << err.message();
    err = c.call(expired);
    EXPECT_TRUE(err.is(ErrDeadlineExceeded)) << err.message();
  }
  stop();
  // The connection runs uncancelled again afterwards.
  EXPECT_TRUE(store::Insights(*store_).ProjectMetricSample(ctx_, "alpha", T(0)));
  EXPECT_TRUE(store::Operations(*store_).Operation(id));
}

}  // namespace
}  // namespace tv::store
