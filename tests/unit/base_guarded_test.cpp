#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"

namespace tv {
namespace {

struct Counter {
  long n = 0;
  std::vector<int> seen;
};

constexpr int kRounds = 20000;

TEST(Guarded, TwoThreadsIncrementingLoseNoUpdate) {
  Guarded<Counter> c;
  // One thread goes through the handle, the other through withLock, so both
  // ways are shown to hold the lock for the whole read-modify-write.
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto g = c.lock();
      long v = g->n;
      std::this_thread::yield();
      g->n = v + 1;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i)
      c.withLock([](Counter& s) {
        long v = s.n;
        std::this_thread::yield();
        s.n = v + 1;
      });
  });
  a.join();
  b.join();
  EXPECT_EQ(c.lock()->n, 2L * kRounds);
}

// Writers keep the two halves summing to zero under the lock; readers through
// read() must never see a half-written state.
TEST(Guarded, SharedReadsSeeWholeWrites) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  Guarded<Pair, std::shared_mutex> p;
  std::atomic<bool> torn{false};
  std::thread w([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto g = p.lock();
      g->a += 1;
      std::this_thread::yield();
      g->b -= 1;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = p.read();
        if (g->a + g->b != 0) torn = true;
      }
    });
  w.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(p.read()->a, kRounds);
}

TEST(Guarded, WithLockReturnsAndConstAccess) {
  Guarded<std::string> s("abc");
  EXPECT_EQ(s.withLock([](std::string& v) { v += "d"; return v.size(); }), 4u);
  const auto& cs = s;
  EXPECT_EQ(*cs.lock(), "abcd");
  EXPECT_EQ(cs.withLock([](const std::string& v) { return v.front(); }), 'a');
}

TEST(Guarded, WaitReleasesTheLockUntilThePredicateHolds) {
  Guarded<Counter> c;
  std::condition_variable cv;
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      c.withLock([&](Counter& s) { s.seen.push_back(i); });
      cv.notify_all();
    }
  });
  {
    auto g = c.lock();
    g.wait(cv, [](const Counter& s) { return s.seen.size() == 3; });
    EXPECT_EQ(g->seen, (std::vector<int>{1, 2, 3}));
  }
  producer.join();
}

}  // namespace
}  // namespace tv
