// Test helpers: run a program (usually the built tellvane) with a chosen
// environment and capture its output and exit status; free ports; waiting on
// a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tv::platform {
class Pty;
}

namespace tv::test {

struct ProcOptions {
  std::vector<std::string> set_env;    // "NAME=value", replacing any inherited value
  std::vector<std::string> unset_env;  // names removed from the inherited environment
  std::string stdin_data;              // written to the child's standard input, then closed
  std::string cwd;                     // working folder; empty: the test's own
  std::chrono::milliseconds timeout{60000};  // then the child is killed
};

struct ProcResult {
  int exit_code = -1;    // -1 when killed by a signal or not started
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string start_error;  // why the program could not be started
};

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opt = {});
// Runs the tellvane binary of this build with `args`.
ProcResult runTellvane(const std::vector<std::string>& args, const ProcOptions& opt = {});
std::string tellvaneBinary();

// Reads a terminal until `want` has appeared after `from` in `seen`, which
// gathers every byte read; the bytes from `from` on. A terminal that never
// shows it is closed after `limit`, so that the test fails instead of waiting
// for ever.
std::string readTerminalUntil(platform::Pty& pty, std::string& seen, size_t from, std::string_view want,
                              std::chrono::seconds limit = std::chrono::seconds(60));

// A loopback TCP port that is free now, for a daemon a test starts. Chosen
// below the kernel's ephemeral range (client connections take their source
// ports from there) and spread by process id, so test processes running side
// by side do not pick the same port.
int freeTestPort();

// Polls `cond` every 20 ms until it holds or `limit` passes; the last answer.
// Tests wait on conditions this way rather than assert timings.
bool eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

std::string readFile(const std::string& path);
// The system's Python (Debian's /usr/bin/python3 when present): a version
// manager's shim earlier on PATH costs a shell and a lookup per start.
std::string python3();
// Live processes (zombies left out) whose command line, its arguments
// joined by blanks, holds every one of `parts`.
std::vector<pid_t> livePidsWith(const std::vector<std::string>& parts);
// tests/fixtures/<rel> of the source tree; a file that cannot be read fails the test.
std::string readTestFixture(const std::string& rel);
// Writes `content` to `path`, making its parent folders first.
void writeFile(const std::string& path, const std::string& content);
// Appends `content` to `path` (made, with its parent folders, when missing).
void appendFile(const std::string& path, const std::string& content);
// Every name below `dir` (relative) with its bytes, folders as "<dir>": two
// snapshots compare equal when nothing below was made, changed or removed.
std::map<std::string, std::string> treeSnapshot(const std::string& dir);

// A forked copy of the test process (which must have no other threads doing
// work) running body(from_parent, to_parent); the body's return value is the
// child's exit status. Lines go both ways over the two pipes.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int(int from_parent, int to_parent)>& body);
  ~ForkedChild();  // kills and reaps a child still running
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  void sendLine(const std::string& line);
  // The next line from the child without its newline; "" on EOF or timeout.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Waits for the child; its exit status, or 128 + signal.
  int wait();
  void kill(int sig);

  // For the child's side.
  static void writeLine(int fd, const std::string& line);
  static std::string readLineFrom(int fd);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

// The prompt route's streamed reply decoded: the agent's terminal output
// during the turn, and the reason the turn ended ("" with no end line).
struct PromptStream {
  std::string output, reason;
  std::string error;  // the text of an "error" line, which ends a failed turn
};
PromptStream readPromptStream(const std::string& body);

// The first of `candidates` (paths under the source tree's node_modules/)
// whose --version names `version`: the pinned npm program; "" when none is.
std::string pinnedNpmProgram(std::initializer_list<const char*> candidates, std::string_view version);

// `tellvane attach sid` on a terminal of its own: what a person types into
// the session's terminal and reads there.
class AttachTerminal {
 public:
  AttachTerminal(const std::string& home, int port, const std::string& sid, int cols = 100, int rows = 30);
  ~AttachTerminal();
  explicit operator bool() const { return pty_ != nullptr; }
  // Reads until `want` shows after everything read before this call (at
  // most a minute); whether it did. Agents that draw only the cells that
  // change make a word the unit to wait for.
  bool readUntil(std::string_view want);
  bool type(std::string_view keys);
  // Waits for the attach to end, at most `limit`: its exit code. An attach
  // still running then is killed, and the wait fails the test, saying so
  // with the last of what its terminal showed.
  std::optional<uint32_t> wait(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  std::unique_ptr<platform::Pty> pty_;
  std::string seen_;
};

}  // namespace tv::test
