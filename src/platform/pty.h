// A pseudo terminal with one child process in it: the child runs in its own
// session with the terminal's slave side as its controlling terminal and as
// its standard descriptors; the daemon keeps the master side (non-blocking).
// Output ends when a read of the master reports EIO (no process holds the
// slave any more) or when the terminal is closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tv::platform {

// Reads of a terminal whose output has ended.
extern const Error ErrPtyEOF;     // "pty output ended"
extern const Error ErrPtyClosed;  // "pty closed"

class Pty {
 public:
  // Starts argv (argv[0] the program) in a new terminal of cols x rows, in
  // `dir` (empty: the daemon's folder) with exactly `env`. Fails with
  // "pty start %q in %q: ..." and leaves nothing open.
  static Result<std::unique_ptr<Pty>> Start(const std::vector<std::string>& argv, const std::string& dir,
                                            const std::vector<std::string>& env, int cols, int rows);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // One read of output; blocks until there is some. Fails with ErrPtyEOF at
  // the end of output and ErrPtyClosed once closed. One reader at a time.
  // After Close begins, what the terminal still holds is drained for up to
  // the drain limit before reads fail.
  Result<size_t> Read(char* buf, size_t n);

  // Writes all of `data`, waiting for room at most `limit` in total; fails
  // with "timed out after ..." when the agent does not take its input.
  Error Write(std::string_view data, Clock::duration limit);
  // Writes what fits now without waiting; the count written.
  Result<size_t> TryWrite(std::string_view data);

  // Both in 1..32767, else "resize %dx%d: dimensions must be 1..32767".
  Error Resize(int cols, int rows);
  // The terminal size as the kernel has it (cols, rows).
  std::pair<int, int> Size() const;

  // Closes the terminal once; concurrent and later calls wait for the first
  // and return its result. A blocked Read returns after draining.
  Error Close();

  pid_t Pid() const { return pid_; }

  // Blocks until the child ends and reaps it; its exit code.
  Result<uint32_t> Wait();

  // How long Close lets the reader drain remaining output (default 1 s).
  void setDrainLimit(Clock::duration d) { drain_limit_ = d; }

 private:
  Pty() = default;
  bool enter(int& counter);  // false when closing or closed
  void leave(int& counter);
  // Writes from data[off] until the terminal takes no more; a real failure
  // is returned. Call between enter and leave.
  Error writeAvailable(std::string_view data, size_t& off);

  int master_ = -1;
  int wake_[2] = {-1, -1};  // written once by Close to wake blocked polls
  pid_t pid_ = -1;
  Clock::duration drain_limit_ = std::chrono::seconds(1);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int readers_ = 0;        // Reads in progress
  int writers_ = 0;        // Writes in progress
  bool eof_ = false;       // a read saw the end of output
  bool closing_ = false;   // Close has begun
  bool closed_ = false;    // descriptors closed
  Clock::time_point drain_until_{};
  Error close_err_;
};

}  // namespace tv::platform
