// Installing a staged release: the staged executable itself runs as the
// hidden `update-apply` command in its no-restart form, in its own session
// with no input, its output kept (the tail, for the error) and appended to
// "update-apply.log" in the home. It runs to its end without a time limit:
// a helper killed in the middle of its swap could leave no executable.
//
// Before that, the staged executable must name the manifest's version as its
// own: the signature covers the file's bytes only, so an older release the
// key once signed would otherwise pass for whatever version a manifest gives
// it. The check runs it with "--version" in the home, with the daemon's
// environment and no input, like the helper, but within a time limit: a
// check stopped early changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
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

// How long the staged executable may take to answer "--version".
inline constexpr std::chrono::milliseconds kStagedVersionLimit{30000};

struct HelperRun {
  std::string home;
  std::shared_ptr<Logger> log;
  // Replaces the whole run (target, staged); unset: the helper.
  std::function<Error(const std::string&, const std::string&)> install;
  // Readies the command; unset: platform::detachProcess.
  std::function<Error(platform::SpawnSpec&)> prepare;
  // The limit of the version check; tests shorten it.
  std::chrono::milliseconds version_limit = kStagedVersionLimit;
};

// Runs the helper for `target` and `staged` and waits for it.
Error applyStagedUpdate(const HelperRun& run, const std::string& target, const std::string& staged);

// The version `staged` names as its own: the last line of its "--version"
// answer, "tellvane version <version>".
Result<std::string> stagedVersion(const Ctx& ctx, const HelperRun& run, const std::string& staged);

// Refuses a staged executable that does not name `want` (in the version
// order's sense: "v0.2.0" is "0.2.0") as its own version.
Error checkStagedVersion(const Ctx& ctx, const HelperRun& run, const std::string& staged, const std::string& want);

}  // namespace tv::update
