// The launch, run and update-restart gates of the registry.
#include <thread>

#include "session/registry.h"

namespace tv::session {

Error Registry::beginInteractiveLaunch() {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (update_restarting_) return ErrUpdateRestarting;
  ++interactive_launches_;
  return Error();
}

void Registry::finishInteractiveLaunch() {
  std::unique_lock<std::shared_mutex> g(mu_);
  --interactive_launches_;
}

Error Registry::beginRunAdmission() {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (update_restarting_ || runs_closed_) return ErrUpdateRestarting;
  ++run_admissions_;
  return Error();
}

void Registry::finishRunAdmission() {
  std::unique_lock<std::shared_mutex> g(mu_);
  --run_admissions_;
}

bool Registry::tryTrackRunDriver() {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (runs_closed_ || update_restarting_) return false;
  ++run_drivers_;
  std::lock_guard<std::mutex> w(wg_mu_);
  ++wg_count_;
  return true;
}

void Registry::untrackRunDriver() {
  {
    std::lock_guard<std::mutex> w(wg_mu_);
    --wg_count_;
  }
  wg_cv_.notify_all();
  std::unique_lock<std::shared_mutex> g(mu_);
  --run_drivers_;
}

void Registry::StopRunDrivers() {
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    runs_closed_ = true;
  }
  run_cancel_();
}

void Registry::WaitRunDrivers(Clock::duration limit) {
  std::unique_lock<std::mutex> w(wg_mu_);
  if (wg_cv_.wait_for(w, limit, [&] { return wg_count_ <= 0; })) return;
  w.unlock();
  logger_->warn("run drivers still active after timeout during shutdown",
                {kv("timeout", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))});
}

std::pair<std::vector<LiveRef>, bool> Registry::TryBeginShutdown(bool force) {
  std::vector<LiveRef> refs;
  {
    std::unique_lock<std::shared_mutex> g(mu_);
    refs = liveRefsLocked();
    if (update_restarting_ || interactive_launches_ > 0 || (!force && !refs.empty())) return {refs, false};
    update_restarting_ = true;
    runs_closed_ = true;
  }
  run_cancel_();
  return {refs, true};
}

UpdateBlockers Registry::updateBlockersLocked(const std::vector<std::shared_ptr<Live>>& lives) {
  UpdateBlockers b;
  for (const auto& l : lives) {
    const std::string& act = l->activityLocked();
    if (l->busyLocked() || (act != "idle" && act != "waiting-input")) {
      ++b.busy;
    } else if (act == "waiting-input") {
      ++b.waiting;
    } else if (l->Profile.ResumeArgs.empty() || !l->Profile.CheckSessionID(l->claudeSessionID()).ok()) {
      ++b.unresumable;
    }
  }
  return b;
}

UpdateBlockers Registry::CurrentUpdateBlockers() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto lives = livesLocked(liveRefsLocked());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(lives.size());
  for (const auto& l : lives) locks.push_back(l->lockState());
  UpdateBlockers b = updateBlockersLocked(lives);
  while (!locks.empty()) locks.pop_back();  // reverse order
  b.busy += interactive_launches_ + (update_restarting_ ? 1 : 0) + run_admissions_ + run_drivers_;
  return b;
}

SafeRestart Registry::TryBeginSafeUpdateRestart() {
  SafeRestart out;
  std::unique_lock<std::shared_mutex> g(mu_);
  out.refs = liveRefsLocked();
  auto lives = livesLocked(out.refs);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(lives.size());
  for (const auto& l : lives) locks.push_back(l->lockState());
  out.blockers = updateBlockersLocked(lives);
  out.blockers.busy += interactive_launches_ + (update_restarting_ ? 1 : 0) + run_admissions_ + run_drivers_;
  if (out.blockers.total() > 0) {
    while (!locks.empty()) locks.pop_back();
    return out;
  }
  update_restarting_ = true;
  for (const auto& l : lives) l->setRestartBlockedLocked(true);
  while (!locks.empty()) locks.pop_back();
  out.ok = true;
  std::weak_ptr<Registry> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  out.release = [weak, lives, once] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock<std::shared_mutex> g(self->mu_);
      for (const auto& l : lives) {
        auto lk = l->lockState();
        l->setRestartBlockedLocked(false);
      }
      self->update_restarting_ = false;
    });
  };
  return out;
}

}  // namespace tv::session
