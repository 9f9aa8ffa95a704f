/*
 * One thread waits under the mutex for an arming, then for its deadline, and runs the action with
 * the mutex released. Arming and disarming raise the generation to end a wait under way, and wait
 * until a running action has returned. The action must therefore call neither on its own alarm: it
 * would wait for itself.
 */
#include "agent/alarm.h"

namespace tv::agent {

Alarm::Alarm() : thread_([this] { loop(); }) {}

// An action not yet due is dropped unrun; the join lets one already running finish.
Alarm::~Alarm() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
    armed_ = false;
  }
  cv_.notify_all();
  thread_.join();
}

void Alarm::arm(Clock::time_point when, CancelFn fire) {
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !running_; });
    armed_ = true;
    ++generation_;
    when_ = when;
    fire_ = std::move(fire);
  }
  cv_.notify_all();
}

void Alarm::disarm() {
  std::unique_lock<std::mutex> lk(mu_);
  armed_ = false;
  ++generation_;
  fire_ = nullptr;
  cv_.wait(lk, [&] { return !running_; });
  cv_.notify_all();
}

void Alarm::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || armed_; });
    if (quit_) return;
    const uint64_t gen = generation_;
    const Clock::time_point when = when_;
    cv_.wait_until(lk, when, [&] { return quit_ || generation_ != gen; });
    if (quit_) return;
    // A changed generation means the deadline read above is stale, so the loop starts over from
    // the current state.
    if (generation_ != gen || !armed_ || Clock::now() < when) continue;
    armed_ = false;
    CancelFn fire = std::move(fire_);
    fire_ = nullptr;
    running_ = true;
    lk.unlock();
    if (fire) fire();
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
}

std::pair<Ctx, CancelFn> withAlarm(const Ctx& parent, Alarm& alarm, Clock::time_point when) {
  auto [ctx, cancel] = withCancel(parent);
  alarm.arm(when, cancel);
  return {ctx, [cancel = cancel, &alarm] {
            alarm.disarm();
            cancel();
          }};
}

}  // namespace tv::agent
