// The gateway agent's terminal client on the real daemon with the fake
// provider: refused outside a session, a yarrowgate session answering prompts
// over HTTP with its slash commands, the headless one-shot forms, and the
// interactive chat on a real terminal in tmux.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pty.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

// One tmux server of the test's own, on its own socket.
class YarrowTmuxPane {
 public:
  explicit YarrowTmuxPane(const std::string& command)
      : socket_("tv-yarrow-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    auto r = tmux({"new-session", "-d", "-s", "y", "-x", "100", "-y", "30", command});
    started_ = r.exit_code == 0;
    EXPECT_TRUE(started_) << r.err;
  }
  ~YarrowTmuxPane() { tmux({"kill-server"}); }

  test::ProcResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    test::ProcOptions o;
    o.timeout = 10s;
    return test::runProcess(args, o);
  }
  void keys(const std::string& literal) const { tmux({"send-keys", "-t", "y", "-l", literal}); }
  void key(const std::string& name) const { tmux({"send-keys", "-t", "y", name}); }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "y"}).out; }
  bool waitFor(const std::string& text, std::chrono::seconds limit = 20s) const {
    return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  // The process the pane's shell runs.
  pid_t child() const {
    std::string shell = tmux({"display-message", "-p", "-t", "y", "#{pane_pid}"}).out;
    shell = shell.substr(0, shell.find('\n'));
    std::string kids = test::readFile("/proc/" + shell + "/task/" + shell + "/children");
    return kids.empty() ? 0 : static_cast<pid_t>(std::stol(kids));
  }

 private:
  static inline int counter_ = 0;
  std::string socket_;
  bool started_ = false;
};

class YarrowgateE2E : public test::DaemonHome {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeProvider(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // The daemon with the fake provider as the self-declared base, its key
  // naming the scenario.
  void start(const std::string& scenario = "markdown") {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(addKey(scenario));
  }
  void addKey(const std::string& scenario) {
    auto r = call("PUT", "/llm/custom", json{{"goc", fake_->base()}, {"model", "fake-model"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    r = call("PUT", "/llm/key", json{{"ma", "tuychon"}, {"khoa", scenario}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string spawnIdle(const std::string& agent) {
    json s = spawned(call("POST", "/sessions", json{{"project", "demo"}, {"agent", agent}}.dump()));
    std::string sid = s.value("id", "");
    EXPECT_FALSE(sid.empty()) << s.dump();
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return sid;
  }
  // The environment of a fake agent's session, for a client run by the test.
  std::vector<std::string> sessionEnv(const std::string& sid) const {
    json r = startRecord(sid);
    if (!r.is_object()) return {};
    return {"TELLVANE_HOST_URL=" + r["env"].value("TELLVANE_HOST_URL", ""), "TELLVANE_SESSION_ID=" + sid,
            "TELLVANE_STOP_HOOK_TOKEN=" + hookCapability(sid)};
  }
  std::string transcript(const std::string& sid) const { return test::readFile(home_ + "/logs/" + sid + ".log"); }
  // Types a prompt into the session and waits for its turn to end; the
  // reason of its done line ("" without one).
  std::string promptDone(const std::string& sid, const std::string& text) {
    test::CallOptions o;
    o.body = json{{"text", text}}.dump();
    o.token = token_;
    o.limit = 90s;
    auto r = test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt", o);
    EXPECT_EQ(r.status, 200) << r.body;
    const size_t last = r.body.rfind('\n', r.body.size() >= 2 ? r.body.size() - 2 : 0);
    json done = json::parse(r.body.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
    EXPECT_EQ(done.value("type", ""), "done") << r.body;
    return done.value("reason", "");
  }
  void prompt(const std::string& sid, const std::string& text) { ASSERT_NE(promptDone(sid, text), ""); }
  std::string setting(const std::string& key) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    if (!st) return "<no store>";
    std::string v = store::Settings(**st).Setting(key, "").value_or("<error>");
    (void)(*st)->Close();
    return v;
  }
  std::string clientCommand(const std::string& sid, const std::string& args = "") const {
    std::string cmd = "env";
    for (const std::string& e : sessionEnv(sid)) cmd += " '" + e + "'";
    return cmd + " '" + test::tellvaneBinary() + "' yarrowgate" + args;
  }

  static inline test::FakeProvider* fake_ = nullptr;
};

TEST_F(YarrowgateE2E, OutsideASessionItNamesTheMissingVariables) {
  test::ProcOptions o;
  o.unset_env = {"TELLVANE_HOST_URL", "TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN"};
  auto r = test::runTellvane({"yarrowgate"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: thiếu TELLVANE_HOST_URL, TELLVANE_SESSION_ID, TELLVANE_STOP_HOOK_TOKEN trong môi trường — lệnh "
            "này chạy như một agent do tellvane mở, không chạy tay được\n");
  o.set_env = {"TELLVANE_HOST_URL= http://127.0.0.1:1/ "};
  r = test::runTellvane({"sulmo", "--sid", "12", "-p", "x"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: thiếu TELLVANE_STOP_HOOK_TOKEN trong môi trường — lệnh này chạy như một agent do tellvane mở, "
            "không chạy tay được\n");
}

TEST_F(YarrowgateE2E, ASessionAnswersAPromptRenderedAndTurnsIdle) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sid = spawnIdle("yarrowgate");
  // The session runs this very executable, found through its recorded path.
  const auto pid = session(sid).value("pid", int64_t{0});
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(test::tellvaneBinary()));
  EXPECT_EQ(setting("agent.path.yarrowgate"), std::filesystem::canonical(test::tellvaneBinary()).string());
  std::string banner = transcript(sid);
  EXPECT_NE(banner.find("phiên " + sid), std::string::npos) << banner;
  EXPECT_NE(banner.find("\x1b[?2004h"), std::string::npos);  // a console: raw mode and bracketed paste

  ASSERT_NO_FATAL_FAILURE(prompt(sid, "chào bạn"));
  std::string t = transcript(sid).substr(banner.size());
  EXPECT_NE(t.find("\x1b[90m⇄ dùng model fake-model-reported\x1b[0m\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\x1b[32m● yarrowgate:\x1b[0m \x1b[1mđậm\x1b[0m và \x1b[36mmã\x1b[0m đỏ xong\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(t.find("\x1b]0;"), std::string::npos);
  EXPECT_NE(t.find("\x1b[90m  tuychon · fake-model-reported · 12/3 tok\x1b[0m\r\n"), std::string::npos) << t;
  EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }));
  auto sent = fake_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back()["body"].dump().find("chào bạn"), std::string::npos);
}

// A newcomer's first prompt to the built-in agent, with neither a key nor a
// subscription account: the screen says where this portal takes keys, and
// the turn is reported failed on the prompt route and by MCP, while the
// session stays ready for the next prompt. Once a key is there the same
// session answers, and the turn ends idle.
TEST_F(YarrowgateE2E, ATurnItCouldNotAnswerIsReportedFailed) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string sid = spawnIdle("yarrowgate");
  const std::string place =
      "mở portal, bấm nút LLM trên thanh trên cùng: dán khoá ở mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub";
  EXPECT_NE(transcript(sid).find("Thêm khoá hoặc đăng nhập gói sub: " + place), std::string::npos)
      << transcript(sid);
  EXPECT_EQ(promptDone(sid, "chào bạn"), "failed");
  EXPECT_NE(transcript(sid).find("✕ chưa có khoá API lẫn tài khoản gói sub nào — " + place), std::string::npos)
      << transcript(sid);
  EXPECT_EQ(session(sid).value("status", ""), "idle");

  json m = mcpTool("prompt_session", {{"session_id", sid}, {"text", "lần nữa"}});
  json res = m["result"];
  EXPECT_TRUE(res.value("isError", false)) << m.dump();
  const std::string said = res["content"][0].value("text", "");
  EXPECT_NE(said.find("session " + sid + ": the agent could not answer this prompt (done: failed)"), std::string::npos)
      << said;
  EXPECT_NE(said.find("✕ chưa có khoá API lẫn tài khoản gói sub nào"), std::string::npos) << said;
  EXPECT_EQ(said.find("133;D"), std::string::npos) << "the mark is no text";

  ASSERT_NO_FATAL_FAILURE(addKey("text"));
  EXPECT_EQ(promptDone(sid, "giờ thì sao"), "idle");
}

TEST_F(YarrowgateE2E, SlashCommandsThroughPrompts) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string sid = spawnIdle("yarrowgate");
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "câu đầu"));
  const std::string chat = home_ + "/yarrowgate/sessions/" + sid + ".json";
  ASSERT_TRUE(std::filesystem::exists(chat));

  size_t seen = transcript(sid).size();
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "/status"));
  std::string t = transcript(sid).substr(seen);
  EXPECT_NE(t.find("Kho tài khoản — mọi thứ yarrowgate có thể gọi tới."), std::string::npos) << t;
  EXPECT_NE(t.find("\x1b[0m  sẵn\r\n"), std::string::npos) << t;  // the stored key and its state
  EXPECT_NE(t.find("nếp:\x1b[0m can_bang"), std::string::npos) << t;

  seen = transcript(sid).size();
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "/yarrowgate speed"));
  t = transcript(sid).substr(seen);
  EXPECT_NE(t.find("⊙ đã set nếp chạy = speed — áp ngay từ lượt sau"), std::string::npos) << t;
  EXPECT_EQ(setting("llm.profile"), "speed");

  seen = transcript(sid).size();
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "/clear"));
  t = transcript(sid).substr(seen);
  EXPECT_NE(t.find("⊙ đã quên hội thoại — lượt sau bắt đầu lại từ đầu"), std::string::npos) << t;
  EXPECT_FALSE(std::filesystem::exists(chat));

  // Without the proxy program a login is refused, and no login is left open.
  seen = transcript(sid).size();
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "/login claude"));
  ASSERT_NO_FATAL_FAILURE(prompt(sid, "/login huy"));
  t = transcript(sid).substr(seen);
  EXPECT_NE(t.find("\r\n✕ "), std::string::npos) << t;
  EXPECT_EQ(t.find("đang mở phiên đăng nhập"), std::string::npos) << t;
  EXPECT_NE(t.find("không có phiên đăng nhập nào đang mở"), std::string::npos) << t;
}

TEST_F(YarrowgateE2E, HeadlessTextStreamJsonAndEmptyInput) {
  ASSERT_NO_FATAL_FAILURE(start("markdown"));
  const std::string sid = spawnIdle("claude-code");
  test::ProcOptions o;
  o.set_env = sessionEnv(sid);
  ASSERT_EQ(o.set_env.size(), 3u);
  o.stdin_data = "câu hỏi";
  auto r = test::runTellvane({"yarrowgate", "-p", "-"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "**đậm** và `mã` \x1b[31mđỏ\x1b[0m\x1b]0;tựa\x07 xong\n");  // the raw answer

  r = test::runTellvane({"yarrowgate", "-p", "-", "--output-format", "stream-json"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"text\":\"**đậm** và `mã` \\u001b[31mđỏ\\u001b[0m\\u001b]0;tựa\\u0007 xong\",\"type\":\"assistant\"}\n");

  o.stdin_data = "";
  r = test::runTellvane({"yarrowgate", "-p", "-", "--output-format", "stream-json"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"thiếu trường hoi\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.err, "error: thiếu trường hoi\n");
  r = test::runTellvane({"yarrowgate", "-p", "-", "--output-format", "json"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // any other format is text
}

// The same answer on a terminal loses its controls; piped it kept them above.
TEST_F(YarrowgateE2E, HeadlessOnATerminalShowsNoControls) {
  ASSERT_NO_FATAL_FAILURE(start("markdown"));
  const std::string sid = spawnIdle("claude-code");
  std::vector<std::string> env = sessionEnv(sid);
  ASSERT_EQ(env.size(), 3u);
  env.push_back("PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  auto pty = platform::Pty::Start({test::tellvaneBinary(), "yarrowgate", "-p", "câu hỏi"}, home_, env, 100, 30);
  ASSERT_OK(pty);
  std::string seen;
  char buf[4096];
  for (;;) {
    auto n = (*pty)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  EXPECT_EQ((*pty)->Wait().value_or(99), 0u) << seen;
  EXPECT_EQ(seen, "**đậm** và `mã` đỏ xong\r\n");
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
}

TEST_F(YarrowgateE2E, APipeRunsTheLineLoopWithoutBracketedPaste) {
  ASSERT_NO_FATAL_FAILURE(start("text"));
  const std::string sid = spawnIdle("claude-code");
  test::ProcOptions o;
  o.set_env = sessionEnv(sid);
  o.stdin_data = "hỏi\n/exit\nkhông tới\n";
  auto r = test::runTellvane({"yarrowgate"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("\x1b[?2004"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\x1b[32m● yarrowgate:\x1b[0m xin chào\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("phiên " + sid), std::string::npos);
  EXPECT_EQ(r.out.find("thoát ("), std::string::npos);
}

TEST_F(YarrowgateE2E, InteractiveChatOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(start("text"));
  const std::string sid = spawnIdle("claude-code");
  const std::string wrap = "sh -c 'a=$(stty -g); " + clientCommand(sid) +
                           "; c=$?; [ \"$a\" = \"$(stty -g)\" ] && echo RESTORED; echo EXIT=$c; sleep 60'";
  {
    YarrowTmuxPane pane(wrap);
    ASSERT_TRUE(pane.waitFor("mở bảng lệnh")) << pane.screen();
    pane.keys("/qu");
    ASSERT_TRUE(pane.waitFor("/exit")) << pane.screen();
    std::string s = pane.screen();
    EXPECT_NE(s.find("▸ /clear"), std::string::npos) << s;
    EXPECT_NE(s.find("quên hội thoại từ đầu"), std::string::npos) << s;
    pane.key("Tab");
    ASSERT_TRUE(eventually([&] { return pane.screen().find("thoát phiên") == std::string::npos; })) << pane.screen();
    EXPECT_NE(pane.screen().find("› /clear"), std::string::npos) << pane.screen();
    // Ctrl-C clears the line; two on an empty line quit.
    pane.key("C-c");
    ASSERT_TRUE(eventually([&] { return pane.screen().find("› /clear") == std::string::npos; })) << pane.screen();
    pane.key("C-c");
    ASSERT_TRUE(pane.waitFor("bấm Ctrl-C lần nữa để thoát, hoặc Ctrl-D")) << pane.screen();
    pane.key("C-c");
    ASSERT_TRUE(pane.waitFor("EXIT=0")) << pane.screen();
    s = pane.screen();
    EXPECT_NE(s.find("⊙ thoát (Ctrl-C)"), std::string::npos) << s;
    EXPECT_NE(s.find("RESTORED"), std::string::npos) << s;
  }
  {
    YarrowTmuxPane pane(wrap);
    ASSERT_TRUE(pane.waitFor("mở bảng lệnh")) << pane.screen();
    pane.keys("hỏi đi");
    pane.key("Enter");
    ASSERT_TRUE(pane.waitFor("yarrowgate: xin chào")) << pane.screen();
    pane.keys("/exit");
    pane.key("Enter");
    ASSERT_TRUE(pane.waitFor("EXIT=0")) << pane.screen();
    std::string s = pane.screen();
    EXPECT_EQ(s.find("thoát ("), std::string::npos) << s;
    EXPECT_NE(s.find("RESTORED"), std::string::npos) << s;
  }
  {
    // SIGTERM while the chat waits for a key: the terminal comes back too.
    YarrowTmuxPane pane(wrap);
    ASSERT_TRUE(pane.waitFor("mở bảng lệnh")) << pane.screen();
    pid_t pid = pane.child();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(pane.waitFor("EXIT=")) << pane.screen();
    std::string s = pane.screen();
    EXPECT_NE(s.find("RESTORED"), std::string::npos) << s;
    EXPECT_NE(s.find("EXIT=130"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace tv
