// A timer with its own thread that runs one action at a set time; re-armed
// as often as needed. The turn waits use it to end a wait context at the
// idle or turn deadline.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tv::agent {

class Alarm {
 public:
  Alarm();
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Runs `fire` on the alarm's thread at `when` unless disarmed first.
  // Replaces an earlier arming.
  void arm(Clock::time_point when, CancelFn fire);
  // After it returns the action is not running and will not run.
  void disarm();

 private:
  void loop();
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool armed_ = false;
  bool running_ = false;
  bool quit_ = false;
  uint64_t generation_ = 0;
  Clock::time_point when_{};
  CancelFn fire_;
  std::thread thread_;
};

// A child of `parent` that is cancelled at `when` by `alarm` (which must
// outlive it or be disarmed first). Returns the child and its cancel.
std::pair<Ctx, CancelFn> withAlarm(const Ctx& parent, Alarm& alarm, Clock::time_point when);

}  // namespace tv::agent
