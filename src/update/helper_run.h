// Installing a staged release: the staged executable itself runs as the
// hidden `update-apply` command in its no-restart form, in its own session
// with no input, its output kept (the tail, for the error) and appended to
// "update-apply.log" in the home. It runs to its end without a time limit:
// a helper killed in the middle of its swap could leave no executable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"
#include "update/download.h"

namespace tv::update {

// <home>/update-apply.log.
std::string ApplyLogPath(const std::string& home);

// The helper's command line; "--handoff" and `handoff` follow the pid when
// given.
platform::SpawnSpec swapHelperCommand(const std::string& staged, const std::string& target, const std::string& home,
                                      int64_t daemon_pid, const std::string& handoff);

// Where a helper's output goes: an open log (or none) and the tail.
struct HelperLog {
  int log_fd = -1;
  std::string path;
  std::shared_ptr<BoundedTailWriter> tail;
  // Closes the log once; a failure is logged.
  std::function<void()> close;
  // Writes to the tail, then to the log.
  void write(std::string_view data) const;
};
HelperLog connectWaitedSwapHelperLog(const std::string& home, Logger& log);

struct HelperRun {
  std::string home;
  std::shared_ptr<Logger> log;
  // Replaces the whole run (target, staged); unset: the helper.
  std::function<Error(const std::string&, const std::string&)> install;
  // Readies the command; unset: platform::detachProcess.
  std::function<Error(platform::SpawnSpec&)> prepare;
};

// Runs the helper for `target` and `staged` and waits for it.
Error applyStagedUpdate(const HelperRun& run, const std::string& target, const std::string& staged);

}  // namespace tv::update
