// The shipped Zalo bridge script (the copy embedded in the binary) run under
// Node against the zca-js stand-in (tests/fakezca/), installed where a
// user's copy goes: node_modules/zca-js in the bridge folder of a temporary
// HOME. The bridge starts as the daemon starts it: working folder the account
// folder, the one argument "tellvane-reader.mjs", a small environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tv::test {

// Copies the stand-in into <bridge_dir>/node_modules/zca-js.
void installFakeZca(const std::string& bridge_dir);

class FakeZcaBridge {
 public:
  // `scenario` is the stand-in's scenario (JSON text); a saved session is
  // written first so the bridge logs in without a QR code. Each line of the
  // bridge's standard output goes to `on_line` (with its line feed, as the
  // daemon's reader reads it) on a reader thread, then `on_exit` once the
  // output ends.
  FakeZcaBridge(const std::string& scenario, std::function<void(const std::string&)> on_line,
                std::function<void()> on_exit);
  ~FakeZcaBridge();
  FakeZcaBridge(const FakeZcaBridge&) = delete;
  FakeZcaBridge& operator=(const FakeZcaBridge&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of the bridge's standard input; the caller takes it over
  // (and closes it).
  int takeStdin();
  const std::string& accountDir() const { return account_dir_; }
  void setScenario(const std::string& scenario);
  // Ends the bridge (SIGKILL) and waits for it and its reader.
  void kill();

 private:
  TempDir dir_;
  std::string account_dir_;
  pid_t pid_ = -1;
  int stdin_w_ = -1;
  int stdout_r_ = -1;
  std::thread reader_;
  bool reaped_ = false;
};

}  // namespace tv::test
