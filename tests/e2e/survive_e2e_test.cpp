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
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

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

class SurviveE2E : public test::DaemonHome {
 protected:
  // The prompts the fake agent took, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const json& j : records())
      if (j.contains("prompt")) out.push_back(j["prompt"]);
    return out;
  }
  json spawn(const json& body) {
    auto r = call("POST", "/sessions", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return json();
    return spawned(r);
  }

  std::string status(const std::string& sid) const { return session(sid).value("status", ""); }
};

// A private tmux server with one pane running an interactive shell.
class SurviveTmuxPane {
 public:
  SurviveTmuxPane(const std::vector<std::string>& env) {
    static std::atomic<int> seq{0};
    socket_ = fmt::format("tv-survive-{}-{}", ::getpid(), seq++);
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", "env"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {"PS1=tvsh$ ", "bash", "--norc", "--noprofile", "-i"});
    auto r = tmux(args);
    started_ = r.exit_code == 0;
    start_error_ = r.err + r.start_error;
  }
  ~SurviveTmuxPane() { (void)tmux({"kill-server"}); }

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
  // The setup installs tmux (scripts/packages.d/terminal-tests.txt).
  ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is not installed: run make setup";
  startDaemon();
  json s = spawn({{"project", "demo"}});
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << daemonOutput();
  // A turn before attaching, so the replayed screen has something to show.
  auto before = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "before attach"}}.dump());
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << daemonOutput();

  SurviveTmuxPane pane({"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_), "PATH=" + binPath()});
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
  // The delivery of the first turn, retries and all, is over once it says so.
  ASSERT_TRUE(eventually([&] { return daemonOutput().find("đã gửi lượt đầu") != std::string::npos; }))
      << daemonOutput();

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
