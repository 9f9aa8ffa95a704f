// The launch, run and update-restart gates of the registry.
#include <thread>

#include "session/registry.h"

namespace tv::session {

// Admits or refuses launches, runs and restarts by flags and counters kept under state_.
// Interactive launches and run admissions raise a count that their finish call must lower once,
// and a tracked run driver is untracked likewise. A restart or shutdown checks those counts and
// sets update_restarting in one hold of the lock, so nothing can slip in between the check and the
// closing of the gate. Run drivers are counted a second time under wg_mu_, which lets a shutdown
// wait for them without holding state_.
Error Registry::beginInteractiveLaunch() {
  auto locked = state_.lock();
  if (locked->update_restarting) return ErrUpdateRestarting;
  ++locked->interactive_launches;
  return Error();
}

void Registry::finishInteractiveLaunch() {
  auto locked = state_.lock();
  --locked->interactive_launches;
}

Error Registry::beginRunAdmission() {
  auto locked = state_.lock();
  if (locked->update_restarting || locked->runs_closed) return ErrUpdateRestarting;
  ++locked->run_admissions;
  return Error();
}

void Registry::finishRunAdmission() {
  auto locked = state_.lock();
  --locked->run_admissions;
}

bool Registry::tryTrackRunDriver() {
  auto locked = state_.lock();
  if (locked->runs_closed || locked->update_restarting) return false;
  ++locked->run_drivers;
  // Taken while state_ is held; untrackRunDriver takes the two locks one after the other, so they
  // are never nested the other way round.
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
  auto locked = state_.lock();
  --locked->run_drivers;
}

void Registry::StopRunDrivers() {
  {
    auto locked = state_.lock();
    locked->runs_closed = true;
  }
  run_cancel_();
}

void Registry::WaitRunDrivers(Clock::duration limit) {
  std::unique_lock<std::mutex> w(wg_mu_);
  // Returns at once when no driver is counted; passing the limit is only logged, and the caller
  // goes on.
  if (wg_cv_.wait_for(w, limit, [&] { return wg_count_ <= 0; })) return;
  w.unlock();
  logger_->warn("run drivers still active after timeout during shutdown",
                {kv("timeout", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))});
}

std::pair<std::vector<LiveRef>, bool> Registry::TryBeginShutdown(bool force) {
  std::vector<LiveRef> refs;
  {
    auto locked = state_.lock();
    refs = liveRefsOf(*locked);
    // Force overrides live sessions only: a launch under way or a restart already begun still
    // refuses, and then no flag has changed.
    if (locked->update_restarting || locked->interactive_launches > 0 || (!force && !refs.empty())) return {refs, false};
    locked->update_restarting = true;
    locked->runs_closed = true;
  }
  run_cancel_();
  return {refs, true};
}

UpdateBlockers Registry::updateBlockersLocked(const std::vector<std::shared_ptr<Live>>& lives,
                                              const std::vector<Live::TurnLock>& turns) {
  UpdateBlockers b;
  for (size_t i = 0; i < lives.size(); ++i) {
    const auto& l = lives[i];
    const std::string& act = turns[i]->activity;
    // Each session counts once, under the first case that fits. An activity other than the two
    // named counts as busy, so an unknown state holds a restart back; resumability is tested only
    // for idle sessions.
    if (turns[i]->busy || (act != "idle" && act != "waiting-input")) {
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
  auto locked = state_.read();
  auto lives = livesOf(*locked, liveRefsOf(*locked));
  std::vector<Live::TurnLock> locks;
  locks.reserve(lives.size());
  for (const auto& l : lives) locks.push_back(l->lockTurn());
  UpdateBlockers b = updateBlockersLocked(lives, locks);
  while (!locks.empty()) locks.pop_back();  // reverse order
  b.busy += locked->interactive_launches + (locked->update_restarting ? 1 : 0) + locked->run_admissions + locked->run_drivers;
  return b;
}

SafeRestart Registry::TryBeginSafeUpdateRestart() {
  SafeRestart out;
  auto locked = state_.lock();
  out.refs = liveRefsOf(*locked);
  auto lives = livesOf(*locked, out.refs);
  std::vector<Live::TurnLock> locks;
  locks.reserve(lives.size());
  for (const auto& l : lives) locks.push_back(l->lockTurn());
  out.blockers = updateBlockersLocked(lives, locks);
  // Work without a Live counts as busy too: two idle, resumable sessions and one launch under way
  // give busy 1, total 1, and a refusal. A restart already begun adds 1, so a second attempt
  // fails.
  out.blockers.busy += locked->interactive_launches + (locked->update_restarting ? 1 : 0) + locked->run_admissions + locked->run_drivers;
  if (out.blockers.total() > 0) {
    while (!locks.empty()) locks.pop_back();
    return out;
  }
  locked->update_restarting = true;
  // Set while the turn locks from the count are still held, so no session's turn state can change
  // between being judged idle and being blocked.
  for (auto& t : locks) t->restart_blocked = true;
  while (!locks.empty()) locks.pop_back();
  out.ok = true;
  std::weak_ptr<Registry> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  // Holds the registry weakly, so a kept release does not prolong its life, but the Lives
  // strongly, so exactly the sessions blocked above are unblocked even if they have left the
  // table.
  out.release = [weak, lives, once] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      auto locked = self->state_.lock();
      for (const auto& l : lives) {
        l->lockTurn()->restart_blocked = false;
      }
      locked->update_restarting = false;
    });
  };
  return out;
}

}  // namespace tv::session
