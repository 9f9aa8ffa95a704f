/*
 * Reaps a child process or kills it on request, with one mutex deciding which of the two comes
 * first.
 */
#include "agentsetup/watch.h"

#include <signal.h>

#include "platform/process.h"

namespace tv::agentsetup {

void ChildWatch::reap(pid_t pid) {
  // The wait comes before mu is taken, so killUnlessReaped can still get the lock and kill while
  // the child runs.
  Error exited = platform::waitExited(pid);
  {
    std::lock_guard lk(mu);
    auto status = platform::waitPid(pid);
    reaped = true;
    if (!exited.ok()) wait_err = exited;
    else if (!status) wait_err = status.error();
    else if (status->code != 0 || status->signal != 0) wait_err = platform::exitError(*status);
    finished = true;
  }
  cv.notify_all();
  ended->set();
}

bool ChildWatch::killUnlessReaped(pid_t pid, const std::function<Error(pid_t)>& kill) {
  std::lock_guard lk(mu);
  if (reaped) return static_cast<bool>(kill);
  const bool confirmed = kill && kill(pid).ok();
  if (!confirmed) ::kill(pid, SIGKILL);
  return confirmed;
}

}  // namespace tv::agentsetup
