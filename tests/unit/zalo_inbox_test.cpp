// The ingress queues and the durable inbox on a real store: the order and
// independence of conversations, admission with the in-flight set, settling
// and releasing, the media columns, the replay of pending rows (their media
// kind and title kept) and the sweep's per-run tries.
#include "zalo/inbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;

// Runs the inbox on a real store with a Recorder in place of the routing step. Messages enter
// through admit(), leave through release(), completeAs() or settleFailedTurn(), and come back
// through recover(), sweep() or watch(). The tests mostly admit and release before a replay,
// because an admitted message counts as in flight until it is released or settled. Routing happens
// on tasks, so a test waits with test::eventually for a count before it compares contents, and
// reads the state of a row with SQL.
ZcaMessage msg(const std::string& thread, const std::string& id, const std::string& text = "chào") {
  ZcaMessage m;
  m.account_id = "acc";
  m.thread_id = thread;
  m.msg_id = id;
  m.from_uid = "u1";
  m.d_name = "Lan";
  m.text = text;
  return m;
}

// What the routing step saw, in order.
struct Recorder {
  // Guards seen, because conversations drain in separate tasks that can call add() at the same
  // moment.
  std::mutex mu;
  std::vector<ZcaMessage> seen;
  void add(const ZcaMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(m);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return seen.size();
  }
  // Copies the ids in arrival order under the lock, so the caller compares a fixed list even if
  // tasks add more meanwhile.
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const ZcaMessage& m : seen) out.push_back(m.msg_id);
    return out;
  }
  size_t count(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const ZcaMessage& m) { return m.msg_id == id; }));
  }
};

class ZcaInboxTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The login line binds the runner to account acc. Without it the sweep tests would replay
    // nothing, since a bridge that is not logged in is skipped.
    runner_->line(R"({"t":"login","account_id":"acc","account_name":"Bot"})", *Logger::discard());
    inbox_ = makeInbox(tasks_);
  }
  // Stops the tasks while the inbox, the recorder and the runner they use still exist; the members
  // are destroyed only after TearDown.
  void TearDown() override { tasks_.stop(); }

  // An inbox on the fixture's store, as a daemon process makes it.
  std::unique_ptr<ZcaInbox> makeInbox(Tasks& tasks) {
    ZcaInboxDeps d;
    d.store = store_.get();
    d.tasks = &tasks;
    d.route = [this](ZcaMessage m) { routed_.add(m); };
    // Only the slot "default" has a runner. The name that hub_slots gives, "s2", gets nullptr.
    d.runner_of = [this](std::string_view slot) { return slot == "default" ? runner_ : nullptr; };
    d.hub_slots = [] { return std::vector<std::string>{"s2"}; };
    // Counts the calls and ignores the arguments, so a test can tell only how many events went
    // out.
    d.publish = [this](std::string_view, std::string_view, bool) { ++published_; };
    return std::make_unique<ZcaInbox>(std::move(d));
  }

  std::string state(const std::string& id) {
    return text("SELECT state FROM zalo_inbox_message WHERE msg_id = '" + id + "'");
  }

  // Declared before the inbox and so destroyed after it, since the inbox is built with a pointer
  // to it.
  Tasks tasks_{background()};
  std::shared_ptr<ZcaRunner> runner_ = std::make_shared<ZcaRunner>();
  Recorder routed_;
  std::atomic<int> published_{0};
  std::unique_ptr<ZcaInbox> inbox_;
};

TEST_F(ZcaInboxTest, ConversationsDrainInOrderAndApart) {
  // Thread "slow" blocks in its step until released; "fast" must not wait.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  Recorder seen;
  ZcaDeliver step = [&](ZcaMessage m) {
    if (m.thread_id == "slow") {
      // The wait wakes at least every 50 ms to look at the context, so stopping the tasks ends it
      // even if nobody notifies.
      std::unique_lock<std::mutex> lk(mu);
      while (!open && !tasks_.ctx()->done()) cv.wait_for(lk, 50ms);
    }
    seen.add(m);
  };
  for (int i = 0; i < 5; ++i) inbox_->ingress().enqueue(step, msg("slow", "s" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) inbox_->ingress().enqueue(step, msg("fast", "f" + std::to_string(i)));
  // The first five seen can only be "fast" ones: s0 is held before seen.add, and s1 to s4 queue
  // behind it.
  ASSERT_TRUE(test::eventually([&] { return seen.size() == 5; }, 30s));
  EXPECT_EQ(seen.ids(), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  {
    // The flag is set under the mutex that the waiting step holds while testing it, so the change
    // cannot slip between its test and its wait.
    std::lock_guard<std::mutex> lk(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return seen.size() == 10; }, 30s));
  std::vector<std::string> ids = seen.ids();
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 5, ids.end()),
            (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  // A drained conversation starts a fresh task for its next message.
  inbox_->ingress().enqueue(step, msg("fast", "f5"));
  EXPECT_TRUE(test::eventually([&] { return seen.size() == 11; }, 30s));
}

TEST_F(ZcaInboxTest, AdmissionRecordsOnceAndRefusesSettledOrInFlight) {
  ZcaMessage a = msg("t1", "m1");
  // The first admission writes a pending row, publishes one event and marks the message as in
  // flight.
  EXPECT_TRUE(inbox_->admit(a));
  EXPECT_EQ(state("m1"), "pending");
  EXPECT_EQ(published_.load(), 1);
  EXPECT_FALSE(inbox_->admit(a)) << "the same message in flight twice";
  EXPECT_EQ(count("SELECT COUNT(*) FROM zalo_inbox_message"), 1);
  // Releasing clears only the in-flight mark; the row stays pending, which is why the next
  // admission succeeds without a second row or event.
  inbox_->release({a});
  EXPECT_TRUE(inbox_->admit(a)) << "a released pending row is admitted again";
  EXPECT_EQ(published_.load(), 1) << "no event for a row that existed";
  inbox_->completeAs({a}, store::kZaloInboxDone);
  EXPECT_EQ(state("m1"), "done");
  EXPECT_FALSE(inbox_->admit(a)) << "a settled message is refused";

  // Both states are stored as given, but they differ afterwards: "human" refuses the message like
  // "done", while "sibling" lets it in again.
  for (const std::string s : {"human", "sibling"}) {
    ZcaMessage b = msg("t-" + s, "m-" + s);
    ASSERT_TRUE(inbox_->admit(b));
    inbox_->completeAs({b}, s);
    EXPECT_EQ(state("m-" + s), s);
    EXPECT_EQ(inbox_->admit(b), s == "sibling") << s;
  }

  // A row needs both a message id and an account that is not blank. Lacking either, the message is
  // let through each time, and the count of 0 for t2 shows that no row was written.
  ZcaMessage unkeyed = msg("t2", "");
  EXPECT_TRUE(inbox_->admit(unkeyed));
  EXPECT_TRUE(inbox_->admit(unkeyed)) << "a message without id passes unrecorded";
  unkeyed.msg_id = "m9";
  unkeyed.account_id = " ";
  EXPECT_TRUE(inbox_->admit(unkeyed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM zalo_inbox_message WHERE thread_id = 't2'"), 0);
}

TEST_F(ZcaInboxTest, FailedTurnReleasesUnlessSomethingWasSent) {
  struct Case {
    int64_t sent;
    std::string state;
    // With 0 sent the turn can simply run again, so its rows stay pending. With 2 sent they become
    // done, since another run could repeat what the conversation already received.
    bool admitted_again;
  } cases[] = {{0, "pending", true}, {2, "done", false}};
  for (const Case& c : cases) {
    ZcaTurn turn;
    // Gives ft0a and ft0b, then ft2a and ft2b, so the second case does not meet rows of the first.
    std::string id = "ft" + std::to_string(c.sent);
    turn.msgs = {msg("t3", id + "a"), msg("t3", id + "b")};
    for (const ZcaMessage& m : turn.msgs) ASSERT_TRUE(inbox_->admit(m));
    turn.sent = c.sent;
    inbox_->settleFailedTurn(turn);
    for (const ZcaMessage& m : turn.msgs) {
      EXPECT_EQ(state(m.msg_id), c.state) << c.sent;
      EXPECT_EQ(inbox_->admit(m), c.admitted_again) << c.sent;
    }
  }
}

TEST_F(ZcaInboxTest, ReplayKeepsMediaKindAndTitle) {
  ZcaMessage card = msg("t4", "card", "");
  card.media_url = "https://example.com/x";
  card.media_kind = "chat.recommended";
  card.media_title = "Bài viết";
  card.received_at = Time::now();
  ASSERT_TRUE(inbox_->admit(card));
  // Recovery needs a pending row that is not in flight, which is what a release leaves behind.
  inbox_->release({card});

  inbox_->recover("default", "acc");
  ASSERT_TRUE(test::eventually([&] { return routed_.size() == 1; }, 30s));
  ZcaMessage r = routed_.seen[0];
  EXPECT_TRUE(r.replayed);
  EXPECT_EQ(r.slot_id, "default");
  EXPECT_EQ(r.media_kind, "chat.recommended");
  EXPECT_EQ(r.media_title, "Bài viết");
  EXPECT_EQ(r.media_url, card.media_url);
  EXPECT_FALSE(r.received_at.isZero());
  EXPECT_TRUE(r.media_path.empty());
  // The routing's media step writes back what it has: the card stays a card.
  r.media_type = "";
  inbox_->cacheMedia(r);
  EXPECT_EQ(text("SELECT media_kind || '|' || media_title FROM zalo_inbox_message WHERE msg_id = 'card'"),
            "chat.recommended|Bài viết");
}

TEST_F(ZcaInboxTest, CacheMediaFillsTheRow) {
  ZcaMessage m = msg("t5", "pic", "");
  m.media_url = "https://example.com/p.jpg";
  ASSERT_TRUE(inbox_->admit(m));
  m.media_path = "/tmp/p.jpg";
  m.media_type = "image/jpeg";
  m.media_size = 42;
  // The admission has already published an event, so the test counts from here and expects exactly
  // one more for the filled row.
  int before = published_.load();
  inbox_->cacheMedia(m);
  EXPECT_EQ(text("SELECT media_path || '|' || media_type || '|' || media_size FROM zalo_inbox_message WHERE msg_id = "
                 "'pic'"),
            "/tmp/p.jpg|image/jpeg|42");
  EXPECT_EQ(published_.load(), before + 1);
  ZcaMessage missing = m;
  missing.msg_id = "absent";
  inbox_->cacheMedia(missing);  // logged, nothing written
  EXPECT_EQ(published_.load(), before + 1);
}

TEST_F(ZcaInboxTest, SweepChargesFiveTriesPerRunAndForgetsSettled) {
  ZcaMessage a = msg("t6", "p1");
  ZcaMessage b = msg("t6", "p2");
  ASSERT_TRUE(inbox_->admit(a));
  ASSERT_TRUE(inbox_->admit(b));
  inbox_->release({a, b});
  // Another account's pending row is not this slot's business.
  ZcaMessage other = msg("t6", "o1");
  other.account_id = "acc2";
  ASSERT_TRUE(inbox_->admit(other));

  for (int i = 1; i <= 7; ++i) {
    inbox_->sweep();
    // Two rows are replayed per sweep for five sweeps: 2 after the first, 10 after the fifth, and
    // still 10 after the sixth and seventh.
    size_t want = 2 * static_cast<size_t>(std::min(i, 5));
    ASSERT_TRUE(test::eventually([&] { return routed_.size() == want; }, 30s)) << "sweep " << i;
    EXPECT_EQ(inbox_->retries().count("acc", "p1"), std::min(i, 5));
  }
  for (const ZcaMessage& m : routed_.seen) EXPECT_NE(m.account_id, "acc2");
  // Once a row leaves "pending" its counter goes at the next sweep.
  inbox_->completeAs({a}, store::kZaloInboxDone);
  inbox_->sweep();
  EXPECT_EQ(inbox_->retries().count("acc", "p1"), 0);
  EXPECT_EQ(inbox_->retries().count("acc", "p2"), 5);

  // A bridge that is not logged in is skipped.
  runner_->stopped();
  inbox_->completeAs({b}, store::kZaloInboxDone);
  ZcaMessage c = msg("t6", "p3");
  ASSERT_TRUE(inbox_->admit(c));
  inbox_->release({c});
  size_t before = routed_.size();
  inbox_->sweep();
  EXPECT_EQ(inbox_->retries().count("acc", "p3"), 0);
  EXPECT_EQ(routed_.size(), before);
}

TEST_F(ZcaInboxTest, AfterARestartLoginReplaysOnceThenTheSweepFiveTimes) {
  ZcaMessage m = msg("t7", "r1");
  ASSERT_TRUE(inbox_->admit(m));  // in flight when the process ended
  // The inbox holds a raw pointer to the store, so the tasks end and the inbox goes before the
  // store is reopened.
  tasks_.stop();
  inbox_.reset();
  reopen();

  Tasks next{background()};
  // A new inbox starts with an empty in-flight set and no counters, so r1 can be replayed although
  // it was never released.
  std::unique_ptr<ZcaInbox> again = makeInbox(next);
  again->recover("default", "acc");
  ASSERT_TRUE(test::eventually([&] { return routed_.size() == 1; }, 30s));
  EXPECT_TRUE(routed_.seen[0].replayed);
  EXPECT_EQ(again->retries().count("acc", "r1"), 0) << "the login's replay is not charged";
  // The sweep on a short period: five more replays, each one charged.
  ASSERT_OK(next.run("sweep", [&](const Ctx& ctx) { again->watch(ctx, 20ms); }));
  // Six routed in all: one from the login, which is not charged, and five from the sweep, which
  // are.
  ASSERT_TRUE(test::eventually([&] { return again->retries().count("acc", "r1") == 5 && routed_.size() == 6; }, 30s))
      << routed_.size();
  // A later message of the same conversation: its third replay comes after
  // two whole sweeps that also met r1, routed in the conversation's order.
  ZcaMessage later = msg("t7", "r2");
  ASSERT_TRUE(again->admit(later));
  again->release({later});
  ASSERT_TRUE(test::eventually([&] { return routed_.count("r2") >= 3; }, 30s)) << routed_.size();
  EXPECT_EQ(routed_.count("r1"), 6u);
  // Using up the tries does not settle the row; it stays pending, and only this run's counter
  // holds it back.
  EXPECT_EQ(state("r1"), "pending");
  // The sweep task calls into the second inbox, which is destroyed before these tasks, so they
  // must be stopped here.
  next.stop();
}

}  // namespace
}  // namespace tv::zalo
