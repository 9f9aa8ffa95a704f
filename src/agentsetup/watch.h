// The end of a child whose output is read to its end first: the reading
// thread reaps the child only after the output closed, under the watch's
// lock, so that a kill decided under the same lock never meets a reused pid,
// and descendants holding the output keep the watch open.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace tv::agentsetup {

struct ChildWatch {
  std::mutex mu;  // guards finished, reaped, wait_err and what the owner keeps beside them
  std::condition_variable cv;
  bool finished = false;  // the output closed and the child was reaped
  bool reaped = false;
  Error wait_err;  // the exit error: none for exit status 0
  // Fires once finished; the pending signal of a run cut before that.
  std::shared_ptr<Event> ended = std::make_shared<Event>();

  // The reading thread's last step, once the output has closed: waits for
  // the child, reaps it and wakes the waiters.
  void reap(pid_t pid);
  // Ends the child's tree unless it is already reaped: `kill`, else (empty
  // or failed) SIGKILL to the child alone. True when the tree's end is
  // confirmed (a reaped child counts as confirmed only with a `kill`).
  bool killUnlessReaped(pid_t pid, const std::function<Error(pid_t)>& kill);
};

}  // namespace tv::agentsetup
