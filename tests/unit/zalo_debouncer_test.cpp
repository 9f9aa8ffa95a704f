// The debouncer on a clock the test moves: one sender's messages within the
// window go out together when it ends, another sender closes the batch at
// once, a zero window gives one batch per message, the caps hand a batch
// over early, and the session queue lists what gathers.
#include "zalo/debouncer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc_helpers.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;

// Tests how the debouncer gathers messages into batches, on a clock that moves only when a test
// moves it. The fixture feeds messages in with add(), moves time with at(), and a recording
// callback stores each delivered batch with the clock reading and the rule it came with.
// Deliveries can arrive on other threads, so the tests wait for a batch before checking it, and
// call settle() before claiming that none has come. The waits themselves run on real time, the
// windows on the test clock.
struct Batch {
  std::vector<std::string> ids;
  int64_t at_ms = 0;  // the test clock at delivery
  std::string rule;
};

class ZcaDebouncerTest : public ::testing::Test {
 protected:
  // The debouncer reads time through this lambda, so now_ms_ must be initialised before deb_; the
  // order of the members below ensures it.
  ZcaDebouncerTest() : deb_(tasks_, [this] { return Clock::time_point(std::chrono::milliseconds(now_ms_.load())); }) {}
  // The stops are explicit because mu_ and batches_ are declared after deb_ and so are destroyed
  // before it: a delivery still running by then would use dead members.
  ~ZcaDebouncerTest() override {
    deb_.stop();
    tasks_.stop();
  }

  ZcaBatchDeliver recorder() {
    return [this](std::vector<ZcaMessage> msgs, ZcaRule rule) {
      Batch b;
      for (const ZcaMessage& m : msgs) b.ids.push_back(m.msg_id);
      // Read when the callback runs, not when the batch was closed. A test that checks at_ms has
      // to wait for the batch before it moves the clock again.
      b.at_ms = now_ms_.load();
      b.rule = rule.id;
      std::lock_guard<std::mutex> lk(mu_);
      batches_.push_back(std::move(b));
    };
  }
  // Takes an absolute time, not a step. The clock is set before the poke, so that the look at the
  // clock which the poke asks for finds the new time.
  void at(int64_t ms) {
    now_ms_ = ms;
    deb_.poke();
  }
  // The window is in seconds while the clock counts milliseconds: the default 10 ends 10000 after
  // the first message. Each message gets a rule id of its own, "r-" plus its id, so a batch shows
  // whose rule it was delivered with.
  void add(const std::string& id, const std::string& from, int64_t window = 10, std::string thread = "t1",
           std::string text = "x") {
    ZcaMessage m;
    m.msg_id = id;
    m.from_uid = from;
    m.account_id = "acc";
    m.thread_id = std::move(thread);
    m.text = std::move(text);
    ZcaRule r;
    r.id = "r-" + id;
    r.session = "s1";
    r.debounce_sec = window;
    deb_.add(recorder(), std::move(m), std::move(r));
  }
  // Returns a copy, so a test can look through the batches without holding the lock while more
  // arrive.
  std::vector<Batch> batches() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_;
  }
  bool waitBatches(size_t n) {
    return test::eventually([&] { return batches().size() >= n; }, 30s);
  }
  // Waits until the timer has looked at the clock as the test left it and
  // every batch it handed over has arrived: one pass may have begun before
  // the clock moved, the second began after.
  void settle() {
    const uint64_t passes = deb_.timerPasses();
    ASSERT_TRUE(test::eventually(
        [&] {
          // Poked on every poll, so the pass count keeps rising although the test clock stands
          // still.
          deb_.poke();
          return deb_.timerPasses() >= passes + 2;
        },
        30s));
    ASSERT_TRUE(test::eventually([&] { return batches().size() >= deb_.handedOver(); }, 30s));
  }

  // Atomic because the test writes it while the debouncer may read it from another thread.
  std::atomic<int64_t> now_ms_{0};
  Tasks tasks_{background()};
  ZcaDebouncer deb_;
  std::mutex mu_;
  std::vector<Batch> batches_;
};

TEST_F(ZcaDebouncerTest, OneSenderWithinTheWindowIsOneBatch) {
  add("a", "u1");
  at(4000);
  add("b", "u1");
  at(9000);
  add("c", "u1");
  // One millisecond before the end. The messages at 4000 and 9000 must not have moved the end from
  // 10000.
  at(9999);
  settle();
  EXPECT_TRUE(batches().empty()) << "the window counts from the first message";
  at(10000);
  ASSERT_TRUE(waitBatches(1));
  std::vector<Batch> got = batches();
  EXPECT_EQ(got[0].ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(got[0].rule, "r-c") << "the rule of the last message";
}

TEST_F(ZcaDebouncerTest, AnotherSenderClosesTheBatchAtOnce) {
  add("a", "u1");
  at(4000);
  add("b", "u1");
  at(5000);
  // The change of sender alone closes the batch: its window would have run until 10000, yet it
  // arrives at 5000.
  add("c", "u2");
  ASSERT_TRUE(waitBatches(1));
  EXPECT_EQ(batches()[0].ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batches()[0].at_ms, 5000);
  at(9000);
  // The first sender returning is again a change of sender. It closes c early and opens a window
  // from 9000 to 19000, which the checks at 18999 and 19000 enclose.
  add("d", "u1");
  ASSERT_TRUE(waitBatches(2));
  EXPECT_EQ(batches()[1].ids, (std::vector<std::string>{"c"}));
  EXPECT_EQ(batches()[1].at_ms, 9000);
  at(18999);
  settle();
  EXPECT_EQ(batches().size(), 2u);
  at(19000);
  ASSERT_TRUE(waitBatches(3));
  EXPECT_EQ(batches()[2].ids, (std::vector<std::string>{"d"}));
}

TEST_F(ZcaDebouncerTest, ZeroWindowDeliversEachMessage) {
  add("a", "u1", 0);
  add("b", "u1", 0);
  ASSERT_TRUE(waitBatches(2));
  // Only the sizes are checked, not which of the two arrives first.
  for (const Batch& b : batches()) EXPECT_EQ(b.ids.size(), 1u);
  EXPECT_TRUE(deb_.queueForSession("s1").empty());
}

TEST_F(ZcaDebouncerTest, CapsHandTheBatchOverEarly) {
  struct Case {
    std::string name;
    int count;
    size_t text_bytes;
    std::vector<size_t> sizes;  // of the batches handed over before the window ends
  } cases[] = {
      {"twenty-one short messages", 21, 10, {20}},
      {"text reaching 32 KiB", 5, 8 * 1024, {4}},
      {"one huge message", 1, 40 * 1024, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lk(mu_);
      batches_.clear();
    }
    // The counts 21, 5 and 1 differ, so each case has a conversation of its own.
    const std::string thread = "t-" + std::to_string(c.count);
    // The clock stands still during these adds, so only a cap can close a batch here. With 8 KiB
    // texts the fourth message reaches 32 KiB and the fifth is left gathering.
    for (int i = 0; i < c.count; ++i) add(c.name + std::to_string(i), "u1", 10, thread, std::string(c.text_bytes, 'x'));
    ASSERT_TRUE(waitBatches(c.sizes.size()));
    std::vector<Batch> got = batches();
    for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(got[i].ids.size(), c.sizes[i]);
    const size_t rest = c.count - c.sizes[0];
    std::vector<ZcaQueueBatch> q = deb_.queueForSession("s1");
    ASSERT_EQ(q.size(), rest > 0 ? 1u : 0u);
    if (rest > 0) {
      EXPECT_EQ(q[0].messages.size(), rest) << "the next message starts a new batch";
      // Relative to the current time, because the clock carries over from case to case. The wait
      // below also keeps the leftover batch from landing in the next case's list after the clear.
      at(now_ms_.load() + 10000);
      ASSERT_TRUE(waitBatches(c.sizes.size() + 1));
    }
  }
}

TEST_F(ZcaDebouncerTest, QueueListsGatheringConversationsOldestFirst) {
  const Time t0 = Time::fromUnix(1'700'000'000);
  auto put = [&](const std::string& id, const std::string& thread, const Time& at, bool group) {
    ZcaMessage m;
    m.msg_id = id;
    m.from_uid = "u-" + thread;
    m.account_id = "acc";
    m.thread_id = thread;
    m.is_group = group;
    m.group_name = group ? "  Nhóm A " : "";
    m.d_name = " Lan ";
    m.text = "hi " + id;
    m.received_at = at;
    ZcaRule r;
    r.session = thread == "other" ? "s2" : " s1 ";
    r.debounce_sec = 30;
    deb_.add(recorder(), std::move(m), std::move(r));
  };
  // Added newest first, so the expected order has to come from the receive times. The test clock
  // stays at 0, so no window ends while the queue is read.
  put("m2", "newer", t0.add(5s), false);
  put("m1", "older", t0, true);
  put("m3", "older", t0.add(7s), true);
  put("m4", "other", t0, false);
  std::vector<ZcaQueueBatch> q = deb_.queueForSession(" s1");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].thread_id, "older");
  EXPECT_EQ(q[0].title, "Nhóm A");
  EXPECT_EQ(q[0].created_at, t0);
  // Counted from the first message of the conversation: m3, seven seconds later, does not push it
  // back. The other conversation begins at 5 s and therefore ends at 35 s.
  EXPECT_EQ(q[0].merge_until, t0.add(30s));
  EXPECT_TRUE(q[0].merging);
  EXPECT_TRUE(q[0].batch_id.empty());
  ASSERT_EQ(q[0].messages.size(), 2u);
  EXPECT_EQ(q[0].messages[1].name, "Lan");
  EXPECT_EQ(q[0].messages[1].received_at, t0.add(7s));
  EXPECT_EQ(q[1].thread_id, "newer");
  EXPECT_EQ(q[1].title, "Lan");
  EXPECT_EQ(q[1].merge_until, t0.add(35s));
  EXPECT_TRUE(deb_.queueForSession("  ").empty());
}

}  // namespace
}  // namespace tv::zalo
