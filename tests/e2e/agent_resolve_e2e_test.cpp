// Finding the agent's program with the real daemon on a temporary home: the
// fake agent lives only in $HOME/.local/bin, never on the daemon's PATH.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/proc_helpers.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Fixture in which each test installs the fake agent, seeds the store and then starts the daemon,
// in that order. What the tests observe goes through files under one temporary directory: the
// probe count, the release signal, the sleeper's pid and the stored path.
class AgentResolveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("tvhome");
    user_ = tmp_.join("user");
    fs::create_directories(home_);
    fs::create_directories(user_ + "/.local/bin");
    fs::create_directories(tmp_.join("work"));
  }
  // The claude the daemon should find; `onVersion` runs for --version
  // before the fake agent answers it.
  std::string installAgent(const std::string& onVersion = "") {
    const std::string python = test::python3();
    std::string path = user_ + "/.local/bin/claude";
    // A --version call first adds a line to the probes file, then runs `onVersion` and falls
    // through to the fake agent. An `onVersion` that exits, such as "exit 3", never reaches that
    // exec. Other calls are not counted.
    test::writeFile(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo probe >> " + tmp_.join("probes") + "; " +
                              onVersion + "\nfi\nFAKEAGENT_PROFILE=claude-code exec " + python + " " + TV_FAKE_AGENT +
                              " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void seed(const std::string& storedPath = "") {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    store::Project p;
    p.name = "demo";
    p.path = tmp_.join("work");
    p.created_at = Time::now();
    ASSERT_TRUE(store::Projects(**st).AddProject(p).ok());
    ASSERT_TRUE(store::Settings(**st).SetSetting("agent.enabled.claude-code", "1").ok());
    // An empty `storedPath` leaves the setting absent, so remembered() returns its "" default
    // until a path is stored.
    if (!storedPath.empty()) {
      ASSERT_TRUE(store::Settings(**st).SetSetting("agent.path.claude-code", storedPath).ok());
    }
    // The store is closed here, before the daemon opens the same database.
    ASSERT_TRUE((*st)->Close().ok());
  }

  void startDaemon() {
    test::DaemonOptions o;
    o.home = home_;
    o.output = tmp_.join("daemon-out.txt");
    o.env = {"HOME=" + user_, "PATH=/usr/local/bin:/usr/bin:/bin"};
    // Removed so that values set on the machine running the tests do not reach the daemon.
    o.unset = {"NPM_CONFIG_PREFIX", "HERMES_HOME"};
    daemon_ = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }

  test::RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return daemon_->call(method, path, body);
  }
  test::RawReply spawn() const { return call("POST", "/sessions", R"({"project":"demo","agent":"claude-code"})"); }

  // The remembered path, read while the daemon runs (the store allows readers).
  std::string remembered() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    // "?" marks a failed read, so it cannot pass for "", which means that no path is stored.
    if (!st) return "?";
    auto v = store::Settings(**st).Setting("agent.path.claude-code", "");
    (void)(*st)->Close();
    return v ? *v : "?";
  }
  // The text after the final newline counts as one more piece, hence the minus one:
  // "probe\nprobe\n" splits into three pieces and gives 2.
  size_t probes() const { return split(test::readFile(tmp_.join("probes")), "\n").size() - 1; }

  test::TempDir tmp_;
  std::string home_, user_;
  // Declared last, so it is destroyed first, while the directory the daemon works in still exists.
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(AgentResolveE2E, FindsTheAgentInTheUserBinAndReplacesAWrongStoredPath) {
  const std::string path = installAgent();
  seed("/usr/bin/python3");  // a real file, but not one named claude
  startDaemon();
  auto r = spawn();
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(remembered(), path);
  EXPECT_EQ(probes(), 1u);
}

TEST_F(AgentResolveE2E, SpawnsAtOnceShareOneProbe) {
  // The probe is counted before this loop starts, so probes() can reach 1 while the probe itself
  // is still held back.
  installAgent("while [ ! -e " + tmp_.join("release") + " ]; do sleep 0.05; done");
  seed();
  startDaemon();
  test::RawReply a, b;
  std::thread ta([&] { a = spawn(); });
  std::thread tb([&] { b = spawn(); });
  // EXPECT rather than ASSERT: returning here would destroy two joinable threads, which ends the
  // whole process, and would leave the probe waiting for its release file.
  EXPECT_TRUE(test::eventually([&] { return probes() >= 1; }));
  test::writeFile(tmp_.join("release"), "");
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(probes(), 1u);
}

TEST_F(AgentResolveE2E, BrokenOrHangingProgramFailsTheSpawn) {
  struct Case {
    std::string onVersion, want;
  };
  // Kept outside `home_`, which is wiped for each case.
  const std::string pidFile = tmp_.join("probe.pid");
  const std::string path = user_ + "/.local/bin/claude";
  for (const auto& c : std::vector<Case>{
           {"exit 3", "xác minh binary claude-code tại " + quote(path) + " không chạy được"},
           {"sleep 120 & echo $! > " + pidFile + "; wait", "chạy quá 5s và đã bị cắt"},
       }) {
    SCOPED_TRACE(c.onVersion);
    // The previous daemon must be gone before its home is deleted and seeded again.
    daemon_.reset();
    fs::remove_all(home_);
    fs::create_directories(home_);
    installAgent(c.onVersion);
    seed();
    startDaemon();
    auto r = spawn();
    EXPECT_GE(r.status, 400) << r.body;
    // Parsing without exceptions turns a body that is not JSON into a non-object, and the raw text
    // is searched instead.
    json body = json::parse(r.body, nullptr, false);
    std::string text = body.is_object() ? body.value("error", "") : r.body;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(remembered(), "");
    // The "exit 3" case writes no pid file, so only the hanging case enters here.
    if (fs::exists(pidFile)) {
      pid_t sleeper = std::stoi(test::readFile(pidFile));
      // Signal 0 delivers nothing and only asks whether the process exists; a non-zero result is
      // taken as the sleeper being gone, well before its 120 s are up.
      EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0; }, 10s)) << "the probe's tree is gone";
    }
  }
  // Without this check, a hanging probe that never ran would silently skip the test of its process
  // tree.
  EXPECT_TRUE(fs::exists(pidFile)) << "the hanging probe ran";
}

}  // namespace
}  // namespace tv
