// One short child process with its output captured through bounded buffers:
// standard input given whole, standard output and error kept up to a limit
// each (the rest is read and dropped, so the child never meets a broken
// pipe), the child killed when the context ends, and its streams given a
// short grace to close once it has ended (a grandchild may still hold them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

// Output kept up to `limit` bytes; `truncated` once a chunk did not fit whole.
struct BoundedOutput {
  explicit BoundedOutput(std::size_t limit) : limit(limit) {}
  std::string data;
  std::size_t limit = 0;
  bool truncated = false;
  // Keeps what still fits; always takes the whole chunk.
  void write(std::string_view chunk);
};

struct CaptureSpec {
  std::vector<std::string> argv;  // argv[0] looked up on the PATH of `env`
  std::vector<std::string> env;   // the child's whole environment
  std::string input;              // standard input, then end of file
  std::size_t out_limit = 0;
  std::size_t err_limit = 0;
  std::string dir;  // working folder; empty: the daemon's own
  // Standard error into the same stream as standard output (kept in `out`,
  // under out_limit, in the order written).
  bool merge_err = false;
  // At the context's end the child's whole tree (its process group and
  // descendants) is killed, not only the child.
  bool kill_tree = false;
  // How long the streams may stay open after the child has ended or was killed.
  std::chrono::milliseconds stream_grace{750};
};

struct CaptureResult {
  BoundedOutput out{0};
  BoundedOutput err{0};
  // Empty for exit status 0; else the start failure, the exit error
  // (exitCode() reads it) or the context's error when it ended first.
  Error error;
};

// write(2) to a pipe whose reader may be gone, without the process dying of
// SIGPIPE when the daemon's signal set-up has not run (tests, helpers).
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t n);

// The write end of a child's standard input, owned and closed by close() or
// the destructor. Each write goes out whole under one lock, so two writers'
// lines never interleave; a reader that is gone is an error, never SIGPIPE.
class ChildInput {
 public:
  // `closed_text`: the error of a write after close().
  ChildInput(int fd, std::string closed_text) : fd_(fd), closed_text_(std::move(closed_text)) {}
  ~ChildInput() { close(); }
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;
  Error write(std::string_view data);
  void close();

 private:
  std::mutex mu_;  // guards fd_ and keeps one write's pieces together
  int fd_;
  std::string closed_text_;
};

CaptureResult runCaptured(const Ctx& ctx, const CaptureSpec& spec);

// A check's run: `argv` in `dir` with `env`, standard error merged into the
// output (at most `limit` bytes kept), the whole tree killed when `ctx` ends.
CaptureResult runMergedCheck(const Ctx& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                             const std::string& dir, std::size_t limit);

}  // namespace tv::platform
