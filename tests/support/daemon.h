// The real `tellvane daemon` of this build as a child process of the test,
// on a home the test gives it and a free port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tv::test {

struct DaemonOptions {
  std::string home;              // TELLVANE_HOME, an existing folder; empty: a temporary one of its own
  int port = 0;                  // 0: a free test port
  std::string bin_dir;           // when set, PATH is this folder and the system's (see pathWith)
  std::vector<std::string> env;  // further NAME=value entries; each replaces the test's own NAME
  std::vector<std::string> unset;  // names of the test's own variables to leave out
  // Where its standard output and error go (appended); empty: a file of its own in the home.
  std::string output;
  // The executable to run; empty: the tellvane of this build.
  std::string program;
  // Its arguments; empty: {"daemon"}.
  std::vector<std::string> args;
};

// Who holds the socket listening on 127.0.0.1:`port`: `root` or a process
// below it, another process, or nobody listed.
enum class ListenerOwner { Ours, Other, Unknown };
ListenerOwner listenerOwner(int port, pid_t root);

// Started by the constructor. The environment is the test's own without any
// TELLVANE_ or FAKEAGENT_ entry, then the home, the port,
// TELLVANE_NO_AGENT_BOOTSTRAP=1 (unless `env` or `unset` names it) and `env`. The
// destructor kills a daemon still running (SIGKILL) and reaps it.
class Daemon {
 public:
  explicit Daemon(DaemonOptions opt);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Whether the process started; startError() says why not.
  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return start_error_; }

  // True once GET /status answers 200 from this daemon's own listener; false
  // when the daemon ended first or the limit passed. A daemon on a free port
  // of its own that ended because another process bound that port meanwhile
  // starts again on another one (port() then names it).
  bool ready(std::chrono::seconds limit = std::chrono::seconds(30));

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& home() const { return opt_.home; }
  std::string base() const;  // http://127.0.0.1:<port>
  // The home's token file (read anew: a daemon writes it when it starts).
  std::string token() const;
  std::string logPath() const { return opt_.home + "/daemon.log"; }
  std::string log() const;
  // What it wrote to its standard output and error.
  std::string output() const;

  void signal(int sig) const;
  // Its exit status (128 + signal when killed), or -1 when it does not end within the limit.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30));
  // SIGTERM, then wait: its exit status.
  int stop(std::chrono::seconds limit = std::chrono::seconds(30));
  // SIGKILL and reap; false when it was not running (never started or already reaped).
  bool kill();

  // One call with the daemon's token on a fresh connection.
  RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const;
  RawReply call(const std::string& method, const std::string& path, CallOptions opt) const;

 private:
  void spawn();
  bool reapedNow();

  std::unique_ptr<TempDir> own_home_;
  DaemonOptions opt_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string start_error_;
  size_t output_mark_ = 0;  // the output's length when the current process started
};

}  // namespace tv::test
