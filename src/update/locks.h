// The update locks: an exclusive lock on the first byte of a lock file,
// taken without waiting, that excludes other processes. "update-apply.lock"
// in the home guards installing a new executable and the pending marker; the
// executable's own lock file (target.h) guards its folder. Lock files are
// created when missing and never removed; their content is never used.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tv::update {

// "another TellVane update is already applying": another process holds the
// lock. Returned as "<sentinel>: <lock file path>".
extern const Error ErrApplyInProgress;

// A held lock. Release frees it and closes its file once; every later call
// (from any thread) returns the first result. The destructor releases a lock
// still held, its result unseen.
class ApplyLock {
 public:
  // `unlock` frees the byte and closes the file; empty: a lock without a
  // system handle, whose release fails.
  explicit ApplyLock(std::function<Error()> unlock) : unlock_(std::move(unlock)) {}
  ~ApplyLock() { (void)Release(); }
  ApplyLock(const ApplyLock&) = delete;
  ApplyLock& operator=(const ApplyLock&) = delete;

  Error Release();

 private:
  std::once_flag release_once_;
  Error release_err_;  // written inside release_once_
  std::function<Error()> unlock_;
};

// The apply lock of `home` (created, mode 0700, when missing).
Result<std::unique_ptr<ApplyLock>> LockApply(const std::string& home);

// Opens `path` (created with mode 0600, never through a link) and locks it.
Result<std::unique_ptr<ApplyLock>> lockApplyFile(const std::string& path);

// Locks the open file `fd`, naming it `path` in messages. Takes the
// descriptor over: it is closed on failure and by the release.
Result<std::unique_ptr<ApplyLock>> lockApplyOpenFile(int fd, const std::string& path);

}  // namespace tv::update
