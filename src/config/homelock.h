// The home lock: at most one daemon works on a home folder. An exclusive lock
// on the home folder itself, which no one can delete from under a live
// daemon, and one on a byte far beyond the content of `daemon.lock` (so the
// content stays readable; older daemons hold only this one), both held for
// the daemon's life and dropped by the kernel when the process dies. The
// file records the holder's pid as decimal text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tv::config {

// Payload of the refusal when another process holds the home; read it with
// err.as<HomeLockedError>().
struct HomeLockedError {
  std::string Dir;
  int Pid = 0;  // 0 when the lock file held no usable id
};
std::string homeLockedText(const HomeLockedError& e);

class HomeLock {
 public:
  // `folder`: the home folder's locked descriptor, or -1 where its file
  // system cannot lock folders.
  HomeLock(int fd, std::string path, int folder = -1) : h_(fd), folder_(folder), path_(std::move(path)) {}
  ~HomeLock() { (void)Release(); }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

  // Unlocks and closes once; every call (any thread) returns that outcome.
  Error Release();
  const std::string& path() const { return path_; }

 private:
  friend Error writePid(HomeLock& lock);
  int h_;
  int folder_;
  std::string path_;
  std::once_flag release_once_;  // makes the release happen once
  Error release_err_;            // written inside release_once_, read after it
};

// Claims `dir`, retrying every 15 ms for up to 300 ms while another process
// holds it; then the error carries a HomeLockedError.
Result<std::shared_ptr<HomeLock>> LockHome(const std::string& dir);

// The pid recorded in dir/daemon.lock, or 0.
int LockHolderPid(const std::string& dir);

// Internal steps, exposed for tests.
Error writePid(HomeLock& lock);
int readLockPid(const std::string& path);

}  // namespace tv::config
