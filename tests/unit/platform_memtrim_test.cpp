// When ended work gives the heap back: only once what ended since the last
// pass held the threshold together, whatever the threads it ends on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/memtrim.h"

namespace tv::platform {
namespace {

TEST(GiveBackPast, SmallEndsAddUpAndTheEndPastTheThresholdTrims) {
  int trims = 0;
  GiveBackPast gate(100, [&] { ++trims; });
  struct Step {
    std::size_t held;
    bool trims;
  };
  const Step steps[] = {{0, false},  {30, false}, {30, false}, {39, false}, {1, true},
                        {99, false}, {500, true}, {0, false},  {100, true}, {99, false}};
  int want = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.held);
    EXPECT_EQ(gate.ended(s.held), s.trims);
    want += s.trims;
    EXPECT_EQ(trims, want);
  }
}

TEST(GiveBackPast, EndsOnManyThreadsLoseNoBytesAndFoldIntoFewPasses) {
  std::atomic<int> trims{0};
  GiveBackPast gate(1000, [&] { ++trims; });
  constexpr int kThreads = 8, kEnds = 2000, kHeld = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEnds; ++i) (void)gate.ended(kHeld);
    });
  for (auto& t : threads) t.join();
  // Each pass takes at least the threshold and at most what the other
  // threads added meanwhile; nothing is counted twice or lost.
  const int total = kThreads * kEnds * kHeld;
  EXPECT_LE(trims.load(), total / 1000);
  EXPECT_GE(trims.load(), total / (1000 + kThreads * kHeld));
}

}  // namespace
}  // namespace tv::platform
