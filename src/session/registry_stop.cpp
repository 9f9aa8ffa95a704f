// Stopping one session, killing a session's tree, and the shutdown stop.
#include <shared_mutex>
#include <thread>

#include "platform/process.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

// Ends one session on request, or all of them when the daemon shuts down. A gate per session lets
// stops share it while a continue has it alone; it sits in the registry's table only while someone
// holds or awaits it. A single stop marks the session, tries Ctrl-C unless forced, then kills the
// process tree and closes the terminal. The shutdown stop empties the live table first, suspends
// the rows if sessions are to be preserved, and kills in parallel.
struct Registry::SessionHold::Gate {
  std::shared_mutex mu;
  int users = 0;  // holds held or awaited; guarded by the registry's state_
};

Registry::SessionHold::SessionHold(Registry* r, std::string sid, bool alone)
    : reg_(r), sid_(std::move(sid)), alone_(alone) {
  {
    auto locked = reg_->state_.lock();
    auto& gate = locked->gates[sid_];
    if (!gate) gate = std::make_shared<Gate>();
    // Counted before waiting on the gate, so the entry cannot be erased under a waiter; a later
    // hold would then make a second gate that excludes nobody. The wait itself comes after state_
    // is released.
    ++gate->users;
    gate_ = gate;
  }
  if (alone_) {
    gate_->mu.lock();
  } else {
    gate_->mu.lock_shared();
  }
}

// The moved-from hold is left with a null registry, which makes its destructor do nothing.
Registry::SessionHold::SessionHold(SessionHold&& o) noexcept
    : reg_(std::exchange(o.reg_, nullptr)), sid_(std::move(o.sid_)), gate_(std::move(o.gate_)), alone_(o.alone_) {}

Registry::SessionHold::~SessionHold() {
  if (!reg_) return;
  if (alone_) {
    gate_->mu.unlock();
  } else {
    gate_->mu.unlock_shared();
  }
  auto locked = reg_->state_.lock();
  if (--gate_->users == 0) locked->gates.erase(sid_);
}

// The temporary hold lasts until the inner Stop has returned, so it covers the whole stop.
Error Registry::Stop(const std::string& sid, bool force) { return Stop(holdForStop(sid), force); }

Error Registry::Stop(const SessionHold& held, bool force) {
  const std::string& sid = held.sid();
  CancelFn headless;
  {
    auto locked = state_.read();
    if (auto it = locked->headless.find(sid); it != locked->headless.end()) headless = it->second;
  }
  if (headless) {
    // Called on a copy, after state_ is released; success here means the cancel was requested, not
    // that the run has ended.
    headless();
    return Error();
  }
  auto live = Get(sid);
  if (!live) return wrap(ErrSessionNotLive, "session {}", sid);
  // Runs on every return below, the failing one included. Declared after live, it is destroyed
  // first, so the Live it points to still exists.
  struct Deregister {
    Registry* r;
    Live* l;
    ~Deregister() { r->deregister(*l); }
  } onExit{this, live.get()};

  live->markStopping();
  if (!force) {
    // Agents quit on a second Ctrl-C; write failures do not matter, the kill
    // follows.
    (void)live->Write("\x03");
    std::this_thread::sleep_for(ctrlCGap);
    (void)live->Write("\x03");
    (void)live->exited().waitFor(gentleWait);
  }
  if (live->exited().isSet()) return Error();
  killAndClose(*live);
  if (live->exited().waitFor(killWait)) return Error();
  // Only a process that outlived the kill gets here, so its stopping mark is taken back. By
  // default an unforced stop waits about 5.3 s before this: 0.3 + 3 + 2.
  live->clearStopping();
  return errorf("session {}: process {} refused to die", sid, live->Pid());
}

void Registry::killTree(Live& live) {
  const int64_t pid = live.Pid();
  if (live.ptyGone()) {
    logger_->warn("skipping kill: pty already closed, pid no longer pinned to this session",
                  {kv("sid", live.ID), kv("pid", pid)});
    return;
  }
  Error err = platform::killProcessTree(live.Pid());
  switch (platform::classifyPIDTreeKill(err)) {
    case platform::TreeKill::Killed:
      break;
    case platform::TreeKill::RootGone:
      logger_->debug("kill: process tree already gone", {kv("sid", live.ID), kv("pid", pid)});
      break;
    case platform::TreeKill::Failed:
      logger_->warn("process tree kill failed", {kv("sid", live.ID), kv("pid", pid), kv("err", err)});
      break;
  }
}

void Registry::killAndClose(Live& live) {
  // The kill comes before the close because killTree declines once the terminal is gone, when the
  // pid may belong to another process.
  killTree(live);
  if (Error e = live.closePTY(); !e.ok()) logger_->warn("close pty", {kv("sid", live.ID), kv("err", e)});
}

void Registry::FinalizeSessionsOnShutdown() {
  auto locked = state_.lock();
  locked->stop_sessions_on_shutdown = true;
}

void Registry::StopAllOnDaemonShutdown() {
  bool finalize;
  {
    auto locked = state_.read();
    finalize = locked->stop_sessions_on_shutdown;
  }
  stopAll(!finalize);
}

void Registry::stopAll(bool preserve) {
  std::map<std::string, std::shared_ptr<Live>, std::less<>> taken;
  {
    auto locked = state_.lock();
    // Emptying the table in one step keeps the store writes, kills and waits below out of state_.
    taken.swap(locked->live);
  }
  std::vector<std::thread> kills;
  kills.reserve(taken.size());
  for (auto& [sid, live] : taken) {
    if (preserve) {
      if (!st_) {
        logger_->warn("cannot preserve session for restart without store", {kv("sid", sid)});
      } else if (Error e = store::Sessions(*st_).SuspendSession(sid); !e.ok()) {
        logger_->warn("cannot preserve session for restart", {kv("sid", sid), kv("err", e)});
      }
    }
    live->markStopping();
    kills.emplace_back([this, l = live] { killAndClose(*l); });
  }
  for (auto& t : kills) t.join();
  // One deadline for all sessions: with 2 s, if the first takes 1.5 s the next has 0.5 s left.
  // Past it, a zero wait still notices a session that has already exited.
  const auto deadline = Clock::now() + killWait;
  for (auto& [sid, live] : taken) {
    auto left = deadline - Clock::now();
    if (!live->exited().waitFor(left > Clock::duration::zero() ? left : Clock::duration::zero()))
      logger_->warn("session did not exit during shutdown", {kv("sid", sid)});
  }
}

}  // namespace tv::session
