// A temporary home on a free port for driving the real tellvane binary, with
// the fake agent installed as `claude` first on PATH; any daemon the test
// started (directly or by autostart) is stopped at the end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "daemon/client.h"
#include "ipc/client.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv::test {

struct CliCmd : ::testing::Test {
  TempDir home;
  TempDir bin;
  int port = freeTestPort();

  void SetUp() override {
    installFakeAgent(bin.path(), "claude", "claude-code");
    // Agents other than the system ones start disabled; the fake stands in
    // for claude-code, so enable it as an operator would.
    ASSERT_OK(seedHome(home.path(), {}, {"claude-code"}));
  }
  void TearDown() override {
    // Stop whatever daemon answers for this home, by its pid.
    for (int p : daemonPids()) {
      ::kill(p, SIGTERM);
      for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(p, SIGKILL);
    }
  }

  std::vector<int> daemonPids() {
    std::vector<int> pids;
    ipc::Client c("http://127.0.0.1:" + std::to_string(port), "");
    if (auto st = daemon::getStatus(c, background()); st && st->app == "tellvane")
      pids.push_back(static_cast<int>(st->pid));
    return pids;
  }

  std::string path() const {
    const char* p = std::getenv("PATH");
    return bin.path() + ":" + (p ? p : "/usr/bin:/bin");
  }
  ProcOptions opt(int with_port = -1) const {
    ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home.path(), "TELLVANE_PORT=" + std::to_string(with_port < 0 ? port : with_port),
                 "PATH=" + path()};
    o.unset_env = {"TELLVANE_INTERNAL_SCHEDULE_HELPER_V1", "TELLVANE_NEW_CONSOLE_STDIO", "TELLVANE_SESSION_ID",
                   "TELLVANE_STOP_HOOK_TOKEN", "TELLVANE_HOST_URL", "TELLVANE_ZALO_KB_DIRS"};
    return o;
  }
  ProcResult tv(const std::vector<std::string>& args, const std::string& stdin_data = "") const {
    ProcOptions o = opt();
    o.stdin_data = stdin_data;
    return runTellvane(args, o);
  }
  std::string logText() const { return readFile(home.join("daemon.log")); }
  bool logExists() const { return ::access(home.join("daemon.log").c_str(), F_OK) == 0; }

  // The pid of the daemon this home's autostart brought up.
  int startDaemon() {
    ProcResult r = tv({"daemon", "stop", "--help"});  // builds the home and token
    (void)r;
    ProcResult st = runProcess({"/bin/sh", "-c", "\"$0\" ls >/dev/null 2>&1; exit 0", tellvaneBinary()}, opt());
    (void)st;
    auto pids = daemonPids();
    return pids.empty() ? 0 : pids[0];
  }
};

}  // namespace tv::test
