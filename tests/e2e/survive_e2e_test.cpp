// A live session seen from a real terminal and from its first prompt, with
// the real `tellvane daemon`, a temporary home and the fake agent on PATH:
// `tellvane attach` inside a tmux pane (screen, typing, Ctrl-] and the
// terminal's modes afterwards) and a spawn's initial prompt.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/proc_helpers.h"
#include "unit/http_testclient.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

using ::tv::test::eventually;

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

class SurviveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    work_ = tmp_.join("work");
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(tmp_.join("bin"));
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::string claude = tmp_.join("bin/claude");
    test::writeFile(claude, "#!/bin/sh\nFAKEAGENT_PROFILE=claude-code exec " + python + " " + TV_FAKE_AGENT + " \"$@\"\n");
    ::chmod(claude.c_str(), 0755);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    store::Project p;
    p.name = "demo";
    p.path = work_;
    p.created_at = Time::now();
    ASSERT_TRUE(store::Projects(**st).AddProject(p).ok());
    ASSERT_TRUE(store::Settings(**st).SetSetting("agent.enabled.claude-code", "1").ok());
    ASSERT_TRUE((*st)->Close().ok());
  }

  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      (void)platform::waitPid(daemon_);
    }
    for (pid_t p : agents_) (void)platform::killProcessTree(p);
  }

  std::string binPath() const { return tmp_.join("bin") + ":/usr/local/bin:/usr/bin:/bin"; }

  void startDaemon(const std::vector<std::string>& extra_env = {}) {
    port_ = test::freeTestPort();
    platform::SpawnSpec s;
    s.argv = {TV_BINARY, "daemon"};
    for (const auto& e : platform::currentEnviron())
      if (!e.starts_with("TELLVANE_") && !e.starts_with("PATH=") && !e.starts_with("FAKEAGENT_")) s.env.push_back(e);
    s.env.push_back("TELLVANE_HOME=" + home_);
    s.env.push_back("TELLVANE_PORT=" + std::to_string(port_));
    s.env.push_back("PATH=" + binPath());
    s.env.push_back("FAKEAGENT_RECORD=" + recordPath());
    for (const auto& e : extra_env) s.env.push_back(e);
    int out = ::open(tmp_.join("daemon-out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.stdoutFd = out;
    s.stderrFd = out;
    auto pid = platform::spawnProcess(s);
    ::close(out);
    ASSERT_TRUE(pid) << pid.error().message();
    daemon_ = *pid;
    ASSERT_TRUE(eventually([&] { return call("GET", "/status").status == 200; })) << daemonOutput();
    token_ = std::string(trimSpace(test::readFile(home_ + "/token")));
  }

  std::string recordPath() const { return tmp_.join("agents.jsonl"); }
  // The prompts the fake agent took, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    const std::string text = test::readFile(recordPath());
    for (const auto& line : split(text, "\n")) {
      if (line.empty()) continue;
      json j = json::parse(line);
      if (j.contains("prompt")) out.push_back(j["prompt"]);
    }
    return out;
  }
  std::string daemonOutput() const { return test::readFile(tmp_.join("daemon-out.txt")); }

  testing::RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port_);
    if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
    if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    testing::RawConn c(port_);
    if (!c.connected() || !c.send(req + "\r\n" + body)) return {};
    return c.read(false, 60s);
  }

  json spawn(const json& body) {
    auto r = call("POST", "/sessions", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return json();
    json s = json::parse(r.body);
    agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
    return s;
  }

  json session(const std::string& sid) const {
    auto r = call("GET", "/sessions");
    if (r.status != 200) return json();
    for (const auto& s : json::parse(r.body))
      if (s["id"] == sid) return s;
    return json();
  }
  std::string status(const std::string& sid) const { return session(sid).value("status", ""); }

  test::TempDir tmp_;
  std::string home_, work_, token_;
  int port_ = 0;
  pid_t daemon_ = -1;
  std::vector<pid_t> agents_;
};

// A private tmux server with one pane running an interactive shell.
class TmuxPane {
 public:
  TmuxPane(const std::vector<std::string>& env) {
    static std::atomic<int> seq{0};
    socket_ = fmt::format("tv-survive-{}-{}", ::getpid(), seq++);
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", "env"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {"PS1=tvsh$ ", "bash", "--norc", "--noprofile", "-i"});
    auto r = tmux(args);
    started_ = r.exit_code == 0;
    start_error_ = r.err + r.start_error;
  }
  ~TmuxPane() { (void)tmux({"kill-server"}); }

  bool started() const { return started_; }
  const std::string& startError() const { return start_error_; }

  // Types `text` literally, then Enter when asked.
  void type(const std::string& text, bool enter = true) {
    (void)tmux({"send-keys", "-t", "t", "-l", text});
    if (enter) (void)tmux({"send-keys", "-t", "t", "Enter"});
  }
  void key(const std::string& name) { (void)tmux({"send-keys", "-t", "t", name}); }

  // The pane's screen and history, wrapped lines joined.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-500", "-t", "t"}).out; }
  bool waitFor(const std::string& text, Clock::duration limit = 30s) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }

 private:
  test::ProcResult tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcOptions opt;
    opt.unset_env = {"TMUX", "TMUX_PANE"};
    opt.timeout = 30s;
    return test::runProcess(argv, opt);
  }

  std::string socket_;
  bool started_ = false;
  std::string start_error_;
};

TEST_F(SurviveE2E, AttachInATerminalShowsTypesAndDetachesCleanly) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  startDaemon();
  json s = spawn({{"project", "demo"}});
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << daemonOutput();
  // A turn before attaching, so the replayed screen has something to show.
  auto before = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "before attach"}}.dump());
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << daemonOutput();

  TmuxPane pane({"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_), "PATH=" + binPath()});
  ASSERT_TRUE(pane.started()) << pane.startError();
  ASSERT_TRUE(pane.waitFor("tvsh$ ")) << pane.screen();

  const std::string sttyBefore = tmp_.join("stty-before.txt"), sttyAfter = tmp_.join("stty-after.txt");
  pane.type("stty -a > " + sttyBefore + "; " + std::string(TV_BINARY) + " attach " + sid + "; echo \"attach\"\"-exit=$?\"");
  ASSERT_TRUE(pane.waitFor("[attached to " + sid + " — detach with Ctrl-]]")) << pane.screen();
  EXPECT_TRUE(pane.waitFor("fake reply: before attach")) << "the agent's recent screen is replayed\n"
                                                         << pane.screen();

  pane.type("typed in tmux", false);
  pane.key("Enter");
  EXPECT_TRUE(pane.waitFor("fake reply: typed in tmux")) << pane.screen() << daemonOutput();
  EXPECT_TRUE(eventually([&] {
    auto p = prompts();
    return !p.empty() && p.back() == "typed in tmux";
  }));

  pane.key("C-]");
  ASSERT_TRUE(pane.waitFor("attach-exit=")) << pane.screen();
  std::string screen = pane.screen();
  EXPECT_NE(screen.find("[detached from " + sid + "]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("attach-exit=0"), std::string::npos) << screen;

  pane.type("stty -a > " + sttyAfter + "; echo \"stty\"\"-done\"");
  ASSERT_TRUE(pane.waitFor("stty-done\n")) << pane.screen();
  ASSERT_TRUE(eventually([&] { return fs::exists(sttyAfter) && fs::file_size(sttyAfter) > 0; }));
  EXPECT_FALSE(test::readFile(sttyBefore).empty());
  EXPECT_EQ(test::readFile(sttyAfter), test::readFile(sttyBefore)) << "the terminal's modes are put back";

  // Detaching leaves the session running.
  std::string st = status(sid);
  EXPECT_TRUE(st == "idle" || st == "running") << st;
}

TEST_F(SurviveE2E, InitialPromptIsTypedOnceAfterTheAgentSettled) {
  // The agent keeps printing for a while before its ready prompt: a prompt
  // typed before it settled would be echoed among those lines.
  const std::string scenario = tmp_.join("scenario.json");
  test::writeFile(scenario, R"({"startup": ["::trickle 3 200"]})");
  startDaemon({"FAKEAGENT_SCENARIO=" + scenario});

  const std::string text = "first words for the agent";
  json s = spawn({{"project", "demo"}, {"initial_prompt", "  " + text + "\n"}});
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty());

  ASSERT_TRUE(eventually([&] { return !prompts().empty(); }, 60s)) << daemonOutput();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << status(sid) << daemonOutput();
  ASSERT_TRUE(eventually([&] { return test::readFile(s["log_path"]).find("fake reply: " + text) != std::string::npos; }))
      << test::readFile(s["log_path"]);
  // Past any retry the daemon might make.
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(prompts(), std::vector<std::string>{text});
  const std::string out = test::readFile(s["log_path"]);
  EXPECT_EQ(countOf(out, "fake reply: " + text), 1u) << out;
  const size_t lastStep = out.rfind("working… step");
  const size_t typed = out.find(text);
  ASSERT_NE(lastStep, std::string::npos) << out;
  ASSERT_NE(typed, std::string::npos) << out;
  EXPECT_GT(typed, lastStep) << "the prompt came only after the start-up output ended\n" << out;
  EXPECT_EQ(status(sid), "idle") << daemonOutput();
}

}  // namespace
}  // namespace tv
