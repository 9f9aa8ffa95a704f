// Gathering of one conversation's messages into batches: the messages of one
// sender within the rule's window (counted from the batch's first message)
// go out together; another sender, or a batch reaching its caps (20
// messages, or 32 KiB of text), hands the batch over at once. One timer task
// with a deadline queue serves every gathering batch; delivery never runs
// under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "zalo/wire.h"

namespace tv::zalo {

// The batch delivery step: the gathered messages with the rule of the last.
using ZcaBatchDeliver = std::function<void(std::vector<ZcaMessage> msgs, ZcaRule rule)>;

inline constexpr size_t kZcaBatchMaxMessages = 20;
inline constexpr size_t kZcaBatchMaxTextBytes = 32 * 1024;

class ZcaDebouncer {
 public:
  // `now`: the timers' clock (a test seam); empty: the steady clock.
  explicit ZcaDebouncer(Tasks& tasks, std::function<Clock::time_point()> now = {});
  ~ZcaDebouncer();

  // Gathers `m` under its conversation; never blocks on delivery.
  void add(ZcaBatchDeliver deliver, ZcaMessage m, ZcaRule rule);
  // The batches gathering for session `sid`, oldest first.
  std::vector<ZcaQueueBatch> queueForSession(std::string_view sid);
  // Wakes the timer to look at the clock again (after a test moved it).
  void poke();
  // The timer's finished looks at the clock, and the batches handed over so
  // far: a test that moved the clock waits on these to know the timer saw it.
  uint64_t timerPasses() const { return timer_passes_.load(); }
  uint64_t handedOver() const { return handed_over_.load(); }
  // Ends the timer task; batches still gathering are dropped (their rows
  // stay pending and are replayed).
  void stop();

 private:
  struct Pending {
    std::vector<ZcaMessage> msgs;
    ZcaRule rule;
    ZcaBatchDeliver deliver;
    Clock::time_point deadline;
    size_t text_bytes = 0;
  };
  Clock::time_point now() const;
  // Delivers in a task of its own.
  void handOver(Pending p);
  void timerLoop(const Ctx& ctx);

  Tasks& tasks_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_;
  bool timer_started_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> timer_passes_{0};
  std::atomic<uint64_t> handed_over_{0};
};

}  // namespace tv::zalo
