#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Generous upper bound for "wakes promptly" on a loaded machine.
constexpr auto kSoon = 10s;

TEST(Context, CancelReachesTheWholeSubtreeOnly) {
  auto [parent, cancel_parent] = withCancel(background());
  auto [child, cancel_child] = withCancel(parent);
  auto [grandchild, cancel_grandchild] = withCancel(child);
  auto [sibling, cancel_sibling] = withCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err().is(ErrCanceled));
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_OK(parent->err());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(sibling->done());
  EXPECT_EQ(sibling->err().message(), "context canceled");
  EXPECT_FALSE(background()->done());

  // A child of a context that already ended starts out ended.
  auto [late, cancel_late] = withCancel(parent);
  EXPECT_TRUE(late->err().is(ErrCanceled));
  cancel_late();
  cancel_grandchild();
  cancel_sibling();
}

TEST(Context, DeadlineEndsTheContextAndItsChildren) {
  auto [ctx, cancel] = withTimeout(background(), 50ms);
  auto [child, cancel_child] = withCancel(ctx);
  auto [later, cancel_later] = withTimeout(ctx, 1h);
  ASSERT_TRUE(ctx->deadline());
  EXPECT_EQ(later->deadline(), ctx->deadline());  // the parent's is earlier

  child->wait();
  later->wait();  // children are cancelled one after another
  EXPECT_TRUE(ctx->err().is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_TRUE(child->err().is(ErrDeadlineExceeded));
  EXPECT_TRUE(later->err().is(ErrDeadlineExceeded));

  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_TRUE(ctx->err().is(ErrDeadlineExceeded));
  cancel_child();
  cancel_later();
}

TEST(Context, DeadlineInThePastAndCancelBeforeDeadline) {
  auto [past, cancel_past] = withDeadline(background(), Clock::now() - 1s);
  EXPECT_TRUE(past->err().is(ErrDeadlineExceeded));
  cancel_past();

  auto [ctx, cancel] = withTimeout(background(), 100ms);
  cancel();
  EXPECT_TRUE(ctx->err().is(ErrCanceled));
  // The removed timer never overrides the reason.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ctx->err().is(ErrCanceled));
}

// Voluntary context switches of every thread of this process but the calling
// one: how often the helper threads went to sleep, i.e. were woken.
long otherThreadsSwitches() {
  long sum = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) sum += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return sum;
}

TEST(Context, DeadlinesAddedAndRemovedInTurnLeaveTheTimerThreadAsleep) {
  // Each send of a connection runs under a time limit that it nearly always
  // beats: such deadlines, each later than the last, must not wake the timer
  // thread one by one.
  {
    auto [warm, cancel_warm] = withTimeout(background(), 1h);  // the thread runs, sleeping until then
    cancel_warm();
  }
  std::this_thread::sleep_for(20ms);
  const long before = otherThreadsSwitches();
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = withTimeout(background(), 2h);
    std::this_thread::sleep_for(1ms);  // time for a woken timer thread to sleep again
    cancel();
  }
  EXPECT_LT(otherThreadsSwitches() - before, 10);

  // Still on time: an earlier deadline after those later removed ones, and
  // one after a later deadline that is still pending.
  for (auto first : {Clock::duration(2h), Clock::duration(0)}) {
    std::optional<std::pair<Ctx, CancelFn>> pending;
    if (first != Clock::duration(0)) pending = withTimeout(background(), first);
    auto start = Clock::now();
    auto [soon, cancel_soon] = withTimeout(background(), 30ms);
    soon->wait();
    EXPECT_LT(Clock::now() - start, 5s);
    cancel_soon();
    if (pending) pending->second();
  }
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  Error e = sleepFor(ctx, 1h);
  EXPECT_LT(Clock::now() - start, kSoon);
  EXPECT_TRUE(e.is(ErrCanceled));
  t.join();

  start = Clock::now();
  EXPECT_OK(sleepFor(background(), 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

struct Flag {
  std::mutex mu;  // guards value
  std::condition_variable cv;
  bool value = false;
};

TEST(Context, WaitUntilReturnsOnPredicateOrEnd) {
  Flag f;
  {
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      std::lock_guard<std::mutex> g(f.mu);
      f.value = true;
      f.cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(f.mu);
    EXPECT_OK(waitUntil(background(), lk, f.cv, [&] { return f.value; }));
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    setter.join();
  }

  f.value = false;
  auto [ctx, cancel] = withTimeout(background(), 50ms);
  std::unique_lock<std::mutex> lk(f.mu);
  auto start = Clock::now();
  Error e = waitUntil(ctx, lk, f.cv, [&] { return f.value; });
  EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  EXPECT_TRUE(lk.owns_lock());
  EXPECT_LT(Clock::now() - start, kSoon);

  // waitUntilFor: its own limit, or the context's reason when that ends first.
  EXPECT_TRUE(waitUntilFor(background(), lk, f.cv, 20ms, [&] { return f.value; }).is(ErrDeadlineExceeded));
  auto [c2, cancel2] = withCancel(background());
  cancel2();
  EXPECT_TRUE(waitUntilFor(c2, lk, f.cv, 1h, [&] { return f.value; }).is(ErrCanceled));
  cancel();
}

// A canceller that holds the waiter's own mutex must not deadlock, and the
// waiter must still wake once the mutex is released.
TEST(Context, CancelWhileHoldingTheWaitersMutex) {
  Flag f;
  auto [ctx, cancel] = withCancel(background());
  std::atomic<bool> waiting{false};
  Error got;
  std::thread waiter([&, c = ctx] {
    std::unique_lock<std::mutex> lk(f.mu);
    waiting = true;
    got = waitUntil(c, lk, f.cv, [&] { return f.value; });
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard<std::mutex> g(f.mu);
    cancel();
  }
  waiter.join();
  EXPECT_TRUE(got.is(ErrCanceled));
}

// Many threads build, wait on and end short-lived subtrees of one root while
// it is cancelled: every wait must end with the reason of its context.
TEST(Context, ConcurrentSubtreesEndWithTheirReason) {
  for (int round = 0; round < 10; ++round) {
    auto [root, cancel_root] = withCancel(background());
    Flag f;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t, r = root] {
        for (int i = 0; i < 40; ++i) {
          auto [c, cancel] = withTimeout(r, std::chrono::microseconds((t * 37 + i * 11) % 1500));
          auto [g, cancel_g] = withCancel(c);
          std::unique_lock<std::mutex> lk(f.mu);
          Error e = waitUntil(g, lk, f.cv, [&] { return f.value; });
          lk.unlock();
          if (!e.is(ErrDeadlineExceeded) && !e.is(ErrCanceled)) ++bad;
          if (i % 3 == 0) {
            std::lock_guard<std::mutex> held(f.mu);
            cancel();
          } else {
            cancel();
          }
          cancel_g();
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    cancel_root();
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad, 0);
  }
}

TEST(Context, OnCancelRunsOnceAndNeverAfterRemoval) {
  auto [ctx, cancel] = withCancel(background());
  std::atomic<int> kept{0}, removed{0};
  ctx->onCancel([&] { ++kept; });
  uint64_t id = ctx->onCancel([&] { ++removed; });
  ctx->removeCallback(id);
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  // Registered after the end: runs at once, on this thread.
  std::thread::id ran_on;
  EXPECT_EQ(ctx->onCancel([&] { ran_on = std::this_thread::get_id(); }), 0u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ctx->removeCallback(0);
}

// removeCallback waits for a callback that another thread is running, so the
// caller may free what the callback touches as soon as it returns.
TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = withCancel(background());
  std::atomic<bool> entered{false}, finished{false};
  uint64_t id = ctx->onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  ctx->removeCallback(id);
  EXPECT_TRUE(finished);
  canceller.join();

  // Removing itself from inside the callback does not deadlock.
  auto [c2, cancel2] = withCancel(background());
  auto self = std::make_shared<uint64_t>(0);
  std::atomic<bool> ran{false};
  *self = c2->onCancel([&, self, ctx2 = c2.get()] {
    ctx2->removeCallback(*self);
    ran = true;
  });
  cancel2();
  EXPECT_TRUE(ran);
}

TEST(Event, SetWakesEveryWaiterOnce) {
  Event ev;
  EXPECT_FALSE(ev.isSet());
  EXPECT_FALSE(ev.waitFor(10ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (ev.wait(background()).ok()) ++woke;
    });
  std::this_thread::sleep_for(20ms);
  ev.set();
  ev.set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(ev.isSet());
  EXPECT_TRUE(ev.waitFor(0ms));

  Event never;
  auto [ctx, cancel] = withTimeout(background(), 30ms);
  EXPECT_TRUE(never.wait(ctx).is(ErrDeadlineExceeded));
  cancel();

  // A timed wait that also ends with its context.
  EXPECT_TRUE(ev.waitFor(background(), 0ms));
  auto [live, stop] = withCancel(background());
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    never.set();
  });
  EXPECT_TRUE(never.waitFor(live, 10s));
  setter.join();
  Event other;
  EXPECT_FALSE(other.waitFor(live, 10ms));
  std::thread stopper([s = stop] {
    std::this_thread::sleep_for(20ms);
    s();
  });
  auto start = Clock::now();
  EXPECT_FALSE(other.waitFor(live, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  stopper.join();
}

TEST(Queue, TryPushDropsWhenFullOrClosed) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(4));
  EXPECT_EQ(q.pop(background()), 2);
  EXPECT_EQ(q.pop(background()), 4);
  EXPECT_EQ(q.tryPop(), std::nullopt);

  EXPECT_TRUE(q.close());
  EXPECT_FALSE(q.tryPush(5));
  EXPECT_EQ(q.dropped(), 1u);  // a closed queue refuses; that is not a drop
}

TEST(Queue, CloseOnceAndDrainAfterClose) {
  Queue<std::string> q(8);
  q.tryPush("a");
  q.tryPush("b");
  std::atomic<int> closers{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (q.close()) ++closers;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(closers, 1);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.pop(background()), "a");
  EXPECT_EQ(q.popFor(background(), 1h), "b");
  EXPECT_EQ(q.pop(background()), std::nullopt);
}

TEST(Queue, BlockedPopWakesOnPushCloseOrContext) {
  Queue<int> q(1);
  std::thread pusher([&] {
    std::this_thread::sleep_for(30ms);
    q.tryPush(7);
  });
  EXPECT_EQ(q.pop(background()), 7);
  pusher.join();

  auto [ctx, cancel] = withCancel(background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  EXPECT_TRUE(ctx->done());
  canceller.join();

  auto start = Clock::now();
  EXPECT_EQ(q.popFor(background(), 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    q.close();
  });
  EXPECT_EQ(q.pop(background()), std::nullopt);
  closer.join();
}

TEST(Queue, DropOldestKeepsTheNewestAndWhenItCame) {
  Queue<int> q(2, Queue<int>::Full::DropOldest);
  EXPECT_EQ(q.lastPush(), std::nullopt);
  const auto before = Clock::now();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.tryPush(i));
  EXPECT_EQ(q.dropped(), 3u);
  ASSERT_TRUE(q.lastPush().has_value());
  EXPECT_GE(*q.lastPush(), before);
  EXPECT_EQ(q.tryPop(), 4);
  EXPECT_EQ(q.tryPop(), 5);
  q.close();
  EXPECT_FALSE(q.tryPush(6));
  EXPECT_EQ(q.dropped(), 3u);

  Queue<int> plain(2);
  EXPECT_TRUE(plain.tryPush(1));
  EXPECT_EQ(plain.lastPush(), std::nullopt);  // kept only where a reader sleeps through pushes
}

TEST(Queue, OnChangeIsToldOfPushesDropsAndTheCloseUntilReplaced) {
  Queue<int> q(1);
  int told = 0;
  q.onChange([&] { ++told; });
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(q.tryPush(2));  // full: dropped, and said so
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(q.close());
  EXPECT_EQ(told, 3);
  EXPECT_FALSE(q.close());  // only the closing call
  EXPECT_EQ(told, 3);

  Queue<int> quiet(4);
  quiet.onChange([&] { ++told; });
  quiet.onChange(nullptr);
  quiet.tryPush(1);
  quiet.close();
  EXPECT_EQ(told, 3);
}

TEST(Queue, WaitForCloseSleepsThroughPushesAndLeavesThemQueued) {
  Queue<int> q(8);
  // A push does not end the wait; the deadline does.
  std::thread pusher([&] { q.tryPush(1); });
  auto start = Clock::now();
  EXPECT_FALSE(q.waitClosedFor(background(), 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  pusher.join();

  // A reader blocked in pop still gets its item while another waits for
  // the close, which then ends that wait.
  std::optional<int> popped;
  std::thread popper([&] {
    q.tryPop();
    popped = q.popFor(background(), 10s);
  });
  bool closed = false;
  std::thread closeWaiter([&] { closed = q.waitClosedFor(background(), 10s); });
  std::this_thread::sleep_for(30ms);
  q.tryPush(2);
  popper.join();
  EXPECT_EQ(popped, 2);
  q.tryPush(3);
  q.close();
  closeWaiter.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(q.tryPop(), 3);

  Queue<int> open(1);
  auto [ctx, cancel] = withCancel(background());
  cancel();
  EXPECT_FALSE(open.waitClosedFor(ctx, 10s));
}

}  // namespace
}  // namespace tv
