// Fan-out runs end to end: the real daemon on a temporary home whose project
// "demo" (the folder `work`) is made a git repository with one commit, the
// fake agent as `claude`, and the helpers the run tests share: creating a
// run, waiting for its members, the member records the fake agent writes,
// and the command line on the same home and port.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_home.h"
#include "support/git_repo.h"
#include "support/proc_helpers.h"

namespace tv::test {

class RunsHome : public DaemonHome {
 protected:
  using json = nlohmann::json;

  void TearDown() override {
    // Members a test left running (and their children) go with it.
    for (const json& r : records()) {
      if (r.contains("pid") && r.contains("fanout_member")) agents_.push_back(r["pid"].get<pid_t>());
      if (r.contains("child")) agents_.push_back(r["child"].get<pid_t>());
    }
    DaemonHome::TearDown();
  }

  RawReply postRun(const std::string& project, int64_t n, const std::string& prompt) const {
    json body = {{"project", project}, {"n", n}, {"prompt", prompt}};
    return call("POST", "/runs", body.dump());
  }
  // A run that must be created; its reply.
  json createRun(int64_t n, const std::string& prompt) const {
    RawReply r = postRun("demo", n, prompt);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json getRun(const std::string& id) const { return json::parse(call("GET", "/runs/" + id).body, nullptr, false); }
  // The run once no member is pending any more.
  json settledRun(const std::string& id) const {
    json run;
    bool settled = eventually(
        [&] {
          run = getRun(id);
          if (!run.contains("members")) return false;
          for (const json& m : run["members"])
            if (m["outcome"] == "pending") return false;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(settled) << run.dump();
    return run;
  }
  // The start record of the member with that index, once it has started.
  json memberRecord(int64_t idx) const {
    json found;
    bool started = eventually([&] {
      for (const json& r : records())
        if (r.contains("fanout_member") && r.contains("pid") && r["fanout_member"] == std::to_string(idx)) {
          found = r;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(started) << "member " << idx << " never started";
    return found;
  }
  // The pid of the child that member started with ::child.
  pid_t memberChild(int64_t idx) const {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      for (const json& r : records())
        if (r.contains("child") && r["fanout_member"] == std::to_string(idx)) pid = r["child"].get<pid_t>();
      return pid > 0;
    }));
    return pid;
  }

  // Gone, or a zombie nobody has reaped yet.
  static bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return close == std::string::npos || all.substr(close + 2, 1) == "Z";
  }

  // The worktrees git knows in the project (the main one included).
  std::vector<std::string> worktrees() const {
    std::vector<std::string> out;
    std::istringstream in(git(work_, {"worktree", "list", "--porcelain"}).out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("worktree ", 0) == 0) out.push_back(line.substr(9));
    return out;
  }

  // tellvane <args> against this home's daemon.
  ProcResult tv(const std::vector<std::string>& args) const {
    ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_), "PATH=" + binPath(),
                 "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    o.unset_env = {"TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN", "TELLVANE_HOST_URL",
                   "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1"};
    return runTellvane(args, o);
  }

  std::string runFolder(const std::string& id) const { return home_ + "/worktrees/" + id; }
};

}  // namespace tv::test
