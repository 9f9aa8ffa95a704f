// Prompts sent the moment a session is spawned, to agents that take a while
// to start and drop whatever was typed before they took their terminal (the
// fake agent's boot delay, then raw mode with a flush): over HTTP and through
// the official MCP client, for an agent whose turn ends by silence, for
// Codex with its ready probe and for OpenCode, which queries the terminal
// seconds before it draws its screen. And the screens the real agents show
// at start: Claude Code's folder trust question and its cannot-connect exit,
// OpenCode's tip to connect a provider, and the dialogs that wait for a
// person before the first prompt (Codex's folder trust, Claude Code's Bypass
// Permissions warning), which no prompt answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/text.h"
#include "platform/pty.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class SessionStartupE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::installFakeAgent(binDir(), "codex", "codex");
    test::installFakeAgent(binDir(), "hermes", "hermes");
    test::installFakeAgent(binDir(), "opencode", "opencode");
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    for (const char* agent : {"codex", "hermes", "opencode"})
      ASSERT_OK(store::Settings(**st).SetSetting(std::string("agent.enabled.") + agent, "1"));
    ASSERT_OK((*st)->Close());
  }

  // Accepts Claude Code's Bypass Permissions warning in the session's
  // terminal; `meanwhile` runs once the agent shows its prompt, before the
  // terminal detaches.
  void acceptBypassWarning(const std::string& sid, const std::function<void()>& meanwhile = {}) {
    test::AttachTerminal term(home_, port_, sid);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term.readUntil("Yes, I accept"));
    ASSERT_TRUE(term.type("2"));
    ASSERT_TRUE(term.readUntil("for shortcuts"));
    if (meanwhile) meanwhile();
    ASSERT_TRUE(term.type("\x1d"));
    EXPECT_EQ(term.wait().value_or(99), 0u);
  }

  // A prompt to the session, sent on a thread of its own: its answer.
  std::future<test::RawReply> sendPrompt(const std::string& sid, const std::string& text) {
    return std::async(std::launch::async, [this, sid, text] {
      return call("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump());
    });
  }

  // The prompts typed into the agents, in order; Hermes's seed prompt, given
  // on its command line (-q), is left out.
  std::vector<std::string> typed() const {
    std::vector<std::string> seeds, out;
    for (const json& r : records()) {
      if (!r.contains("argv")) continue;
      const json& argv = r["argv"];
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-q") seeds.push_back(argv[i + 1]);
    }
    for (const json& r : records())
      if (r.contains("prompt") && !r.value("headless", false) &&
          std::find(seeds.begin(), seeds.end(), r["prompt"]) == seeds.end())
        out.push_back(r["prompt"]);
    return out;
  }
};

TEST_F(SessionStartupE2E, APromptSentRightAfterTheSpawnIsAnswered) {
  startWith(R"({"boot_seconds": 1.5})");
  for (const std::string agent : {"hermes", "codex"}) {
    SCOPED_TRACE(agent);
    const std::string sid = spawn(agent);
    ASSERT_FALSE(sid.empty());
    const std::string text = "early prompt for " + agent;
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    test::PromptStream end = test::readPromptStream(r.body);
    EXPECT_EQ(end.reason, "idle");
    EXPECT_NE(end.output.find("fake reply: " + text), std::string::npos) << end.output;
    // The start-up screen is not part of the reply.
    EXPECT_EQ(end.output.find("(fake)"), std::string::npos) << end.output;
    EXPECT_EQ(session(sid).value("status", ""), "idle");
  }
  // Codex took its ready probe first, each agent its prompt once.
  EXPECT_EQ(typed(), (std::vector<std::string>{"early prompt for hermes", "/tellvane-ready-probe",
                                               "early prompt for codex"}));
}

TEST_F(SessionStartupE2E, AStartUpThatNeverSettlesRefusesThePromptAndTypesNothing) {
  daemon_env_.push_back("TELLVANE_TEST_STARTUP_SETTLE_MS=1500");
  // Long past the bound before it shows anything.
  startWith(R"({"boot_seconds": 3})");
  const std::string sid = spawn("hermes");
  ASSERT_FALSE(sid.empty());
  auto r = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"too soon"})");
  EXPECT_EQ(r.status, 409) << r.body;
  // Its own wait: the bound and the quiet that would have settled it.
  EXPECT_NE(r.body.find("has not finished starting after 3s: nothing was typed"), std::string::npos) << r.body;
  // Once it has started, the next prompt is its first.
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  auto again = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"in time"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(test::readPromptStream(again.body).output.find("fake reply: in time"), std::string::npos);
  EXPECT_EQ(typed(), std::vector<std::string>{"in time"});
}

TEST_F(SessionStartupE2E, OpenCodesScreenDrawnSecondsAfterItsTerminalQueriesTakesThePrompt) {
  // Its queries at once, its screen 4 s later: long past the quiet after the
  // queries, which is no start-up.
  startWith(R"({"draw_seconds": 4})");
  const std::string sid = spawn("opencode");
  ASSERT_FALSE(sid.empty());
  auto r = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"early prompt for opencode"})");
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  test::PromptStream end = test::readPromptStream(r.body);
  EXPECT_EQ(end.reason, "idle");
  EXPECT_NE(end.output.find("fake reply: early prompt for opencode"), std::string::npos) << end.output;
  EXPECT_EQ(end.output.find("(fake)"), std::string::npos) << end.output;
  EXPECT_EQ(typed(), std::vector<std::string>{"early prompt for opencode"});
}

// A release whose prompt screen matches no pattern the profile knows: at the
// bound its start-up is judged by quiet, and the prompt that waited for it
// is typed, as the next one is.
TEST_F(SessionStartupE2E, AnUnknownPromptScreenIsJudgedByQuietAtTheBound) {
  daemon_env_.push_back("TELLVANE_TEST_STARTUP_SETTLE_MS=1500");
  startWith(R"({"prompt_screen": {"opencode": "▌ new release, new screen "}})");
  const std::string sid = spawn("opencode");
  ASSERT_FALSE(sid.empty());
  for (const std::string text : {"right after the spawn", "the next one"}) {
    SCOPED_TRACE(text);
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    test::PromptStream end = test::readPromptStream(r.body);
    EXPECT_EQ(end.reason, "idle");
    EXPECT_NE(end.output.find("fake reply: " + text), std::string::npos) << end.output;
  }
  EXPECT_NE(daemonOutput().find("its start-up is judged by quiet"), std::string::npos) << daemonOutput();
  EXPECT_EQ(typed(), (std::vector<std::string>{"right after the spawn", "the next one"}));
}

// A start-up that never goes quiet within a prompt's own wait: refused,
// saying that prompt's wait, whenever it came.
TEST_F(SessionStartupE2E, APromptThatOutwaitsTheBoundIsRefusedSayingHowLongItWaited) {
  daemon_env_.push_back("TELLVANE_TEST_STARTUP_SETTLE_MS=1500");
  startWith(R"({"startup": ["::trickle 7 100"]})");
  const std::string sid = spawn("opencode");
  ASSERT_FALSE(sid.empty());
  auto r = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"too soon"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find(R"(opencode\" has not finished starting after 3s: nothing was typed)"), std::string::npos)
      << r.body;
  // One sent later waits as long: its own wait, whenever it came.
  auto late = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"too soon again"})");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_NE(late.body.find("has not finished starting after 3s"), std::string::npos) << late.body;
  // Once it has drawn its screen, the next prompt is its first.
  ASSERT_TRUE(eventually(
      [&] { return test::readFile(home_ + "/logs/" + sid + ".log").find("Ask anything") != std::string::npos; }, 30s));
  auto again = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"in time"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(test::readPromptStream(again.body).output.find("fake reply: in time"), std::string::npos);
  EXPECT_EQ(typed(), std::vector<std::string>{"in time"});
}

TEST_F(SessionStartupE2E, OpenCodesConnectTipIsNoSignInFailure) {
  startWith("{}");
  const std::string sid = spawn("opencode");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  EXPECT_NE(test::readFile(home_ + "/logs/" + sid + ".log").find("to add an AI provider and start coding"),
            std::string::npos);
  auto r = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"hello opencode"})");
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  EXPECT_NE(test::readPromptStream(r.body).output.find("fake reply: hello opencode"), std::string::npos) << r.body;
  // A turn that fails tells its own cause, and the session goes on.
  auto failing = call("POST", "/sessions/" + sid + "/prompt",
                      json{{"text", "::say Error: Model opencode/gone is not valid\\r\\n\nanother"}}.dump());
  ASSERT_EQ(failing.status, 200) << failing.body;
  EXPECT_NE(test::readPromptStream(failing.body).output.find("Error: Model opencode/gone is not valid"), std::string::npos)
      << failing.body;
  const json row = session(sid);
  EXPECT_EQ(row.value("status", ""), "idle") << row.dump();
  EXPECT_FALSE(row.value("credential_failure", false)) << row.dump();
  EXPECT_EQ(typed(), (std::vector<std::string>{"hello opencode", "::say Error: Model opencode/gone is not valid\\r\\n\nanother"}));
}

TEST_F(SessionStartupE2E, TheOfficialMcpClientSpawnsAndPromptsAtOnce) {
  const std::string modules = std::string(TV_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk";
  ASSERT_TRUE(std::filesystem::exists(modules)) << "run scripts/setup.sh: it installs the npm packages";
  startWith(R"({"boot_seconds": 1.5, "draw_seconds": {"opencode": 3}})");
  test::ProcOptions o;
  o.set_env = {"TV_MCP_URL=http://127.0.0.1:" + std::to_string(port_) + "/mcp", "TV_MCP_TOKEN=" + token_,
               "TV_MCP_PROJECT=demo", "TV_MCP_AGENTS=hermes,codex,opencode"};
  o.timeout = 180s;
  test::ProcResult r = test::runProcess({"node", std::string(TV_SOURCE_DIR) + "/tests/e2e/mcp_startup_client.mjs"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n--- daemon\n" << daemonOutput();
}

TEST_F(SessionStartupE2E, ClaudeCodesStartScreensAreRead) {
  const std::string path = tmp_.join("scenario.json");
  test::writeFile(path, R"({"startup": ["::trust"]})");
  startDaemon({"FAKEAGENT_SCENARIO=" + path});
  // Standing at the folder trust question: the operator is told.
  const std::string waiting = spawn("claude-code");
  ASSERT_TRUE(eventually(
      [&] { return daemonOutput().find("phiên đang đứng ở hộp thoại tin cậy thư mục") != std::string::npos; }, 30s))
      << daemonOutput();
  EXPECT_NE(daemonOutput().find("sid=" + waiting), std::string::npos);

  // Unable to reach its service: the row names the cause, not the note below it.
  test::writeFile(path, R"({"startup": ["::offline"]})");
  const std::string offline = spawn("claude-code");
  ASSERT_TRUE(eventually([&] { return session(offline).value("status", "") == "exited"; }, 30s));
  ASSERT_TRUE(eventually([&] { return !session(offline).value("exit_note", "").empty(); }, 10s))
      << session(offline).dump();
  EXPECT_EQ(session(offline)["exit_note"], "Failed to connect to api.anthropic.com: ERR_BAD_REQUEST");
}

// A session at a dialog its agent shows before its first prompt takes no
// prompt by any road: the prompt route and MCP's prompt_session answer 409
// with the dialog's name and where to answer it, and nothing reaches the
// agent (no probe, no Enter that would choose). Once the person has answered
// in the terminal, prompts go through again.
TEST_F(SessionStartupE2E, APromptAtAStartUpDialogIsRefusedUntilItIsAnsweredInTheTerminal) {
  const std::string codexHome = tmp_.join("codex-home");
  const std::string path = tmp_.join("scenario.json");
  test::writeFile(path, R"({"startup": ["::trust"]})");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKEAGENT_SCENARIO=" + path, "CODEX_HOME=" + codexHome}));
  const std::string codex = spawn("codex");
  ASSERT_FALSE(codex.empty());
  ASSERT_TRUE(eventually([&] { return session(codex).value("status", "") == "waiting-input"; }, 30s))
      << daemonOutput();
  // Claude Code's fake reads the scenario when it starts.
  test::writeFile(path, R"({"startup": ["::bypass-warning"]})");
  const std::string claude = spawn("claude-code");
  ASSERT_FALSE(claude.empty());
  ASSERT_TRUE(eventually([&] { return session(claude).value("status", "") == "waiting-input"; }, 30s))
      << daemonOutput();

  auto mcpPrompt = [&](const std::string& sid, const std::string& text) {
    return mcpTool("prompt_session", {{"session_id", sid}, {"text", text}});
  };
  struct Case {
    std::string sid, dialog;
  };
  for (const Case& c : {Case{codex, "\"Trust this folder?\""},
                        Case{claude, "\"WARNING: Claude Code running in Bypass Permissions mode\""}}) {
    SCOPED_TRACE(c.sid);
    auto r = call("POST", "/sessions/" + c.sid + "/prompt", R"({"text":"hello"})");
    EXPECT_EQ(r.status, 409) << r.body;
    const std::string refused = json::parse(r.body, nullptr, false).value("error", "");
    EXPECT_NE(refused.find(c.dialog), std::string::npos) << r.body;
    EXPECT_NE(refused.find("answer it in the session's terminal (tellvane attach " + c.sid), std::string::npos)
        << r.body;
    json m = mcpPrompt(c.sid, "hello from mcp");
    EXPECT_TRUE(m["result"].value("isError", false)) << m.dump();
    const std::string said = m["result"]["content"][0].value("text", "");
    EXPECT_NE(said.find(c.dialog), std::string::npos) << m.dump();
    EXPECT_NE(said.find("answer it in the session's terminal"), std::string::npos) << m.dump();
    // Still at its dialog, still live.
    EXPECT_EQ(session(c.sid).value("status", ""), "waiting-input");
  }
  // Nothing was typed: no prompt, no key on either dialog, Codex's
  // configuration untouched.
  for (const json& r : records()) {
    EXPECT_FALSE(r.contains("prompt")) << r.dump();
    EXPECT_FALSE(r.contains("dialog")) << r.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(codexHome + "/config.toml"));
  // Codex's trust screen is warned of in the log as Claude Code's is.
  const std::string log = daemonOutput();
  const size_t warned = log.find("phiên đang đứng ở hộp thoại tin cậy thư mục");
  ASSERT_NE(warned, std::string::npos) << log;
  const std::string line = log.substr(warned, log.find('\n', warned) - warned);
  EXPECT_NE(line.find("sid=" + codex), std::string::npos) << line;
  EXPECT_NE(line.find("Trust and continue"), std::string::npos) << line;

  // The person answers in the terminal; then the agent shows its prompt and
  // takes prompts again.
  struct Answer {
    std::string sid, shown, key, ready;
  };
  // Codex's answer is its default (Enter, which an attached terminal sends as
  // a turn of its own); Claude Code's is its second choice. Each then shows
  // its prompt's hint (Codex's loaded one: its loading screen, replayed on
  // attach, has a shorter one).
  for (const Answer& a : {Answer{codex, "Trust and continue", "\r", "for agents"},
                          Answer{claude, "Yes, I accept", "2", "for shortcuts"}}) {
    SCOPED_TRACE(a.sid);
    test::AttachTerminal term(home_, port_, a.sid);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term.readUntil(a.shown));
    ASSERT_TRUE(term.type(a.key));
    ASSERT_TRUE(term.readUntil(a.ready));
    ASSERT_TRUE(term.type("\x1d"));
    ASSERT_TRUE(term.readUntil("[detached from " + a.sid + "]"));
    EXPECT_EQ(term.wait().value_or(99), 0u);
    ASSERT_TRUE(eventually([&] { return session(a.sid).value("status", "") != "running"; }, 30s)) << session(a.sid);
  }
  for (const std::string& sid : {codex, claude}) {
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "after the dialog " + sid}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    test::PromptStream end = test::readPromptStream(r.body);
    EXPECT_NE(end.output.find("fake reply: after the dialog " + sid), std::string::npos) << end.output;
  }
  EXPECT_EQ(typed(), (std::vector<std::string>{"/tellvane-ready-probe", "after the dialog " + codex,
                                               "after the dialog " + claude}));
  EXPECT_TRUE(std::filesystem::exists(codexHome + "/config.toml"));
}

// Only what the agent shows last is a start-up dialog: a warning answered
// before the start-up watch settled (the prompt screen drawn after it), and
// dialogs' words quoted in the history a continued conversation redraws,
// set no verdict, leave the row idle and warn of nothing.
TEST_F(SessionStartupE2E, ADialogNoLongerShownSetsNoVerdict) {
  const std::string path = tmp_.join("scenario.json");
  // Claude Code's warning, answered at once: its prompt screen follows.
  test::writeFile(path, R"({"startup": ["::say \\e[1;31mWARNING: Claude Code running in Bypass Permissions mode\\e[0m\\r\\n\\e[36m❯ 1. No, exit\\e[0m\\r\\n  2. Yes, I accept\\r\\n\\r\\nEnter to confirm · Esc to cancel\\r\\n"]})");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKEAGENT_SCENARIO=" + path, "CODEX_HOME=" + tmp_.join("codex-home")}));
  const std::string answered = spawn("claude-code");
  ASSERT_FALSE(answered.empty());
  ASSERT_TRUE(eventually([&] { return session(answered).value("status", "") != "running"; }, 30s)) << daemonOutput();

  // Histories quoting both dialogs, redrawn by a continued conversation.
  struct History {
    std::string agent, quote;
  };
  std::vector<std::string> continued;
  for (const History& h :
       {History{"claude-code", "● The screens read \"Trust this folder?\" over \"❯ 1. Yes, I trust this folder\", and "
                               "\"WARNING: Claude Code running in Bypass Permissions mode\" over \"2. Yes, I accept\" "
                               "(Enter to confirm)."},
        History{"codex", "• Codex asked \"Trust this folder? … Continue only if you trust these files\" over \"› 1. "
                         "Trust and continue\"; older ones asked \"Do you trust the files in this folder?\""}}) {
    SCOPED_TRACE(h.agent);
    test::writeFile(path, json{{"startup", json::array({"::say " + h.quote + "\\r\\n"})}}.dump());
    const std::string sid = spawn(h.agent);
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") != "running"; }, 30s)) << daemonOutput();
    ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s));
    auto c = call("POST", "/sessions/" + sid + "/continue");
    ASSERT_EQ(c.status, 200) << c.body;
    test::RawReply relaunched;
    relaunched.status = 200;
    relaunched.body = json::parse(c.body)["session"].dump();
    spawned(relaunched);
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") != "running"; }, 30s)) << daemonOutput();
    continued.push_back(sid);
  }
  for (const std::string& sid : {answered, continued[0], continued[1]}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(session(sid).value("status", ""), "idle") << session(sid).dump();
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "hello " + sid}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    EXPECT_NE(test::readPromptStream(r.body).output.find("fake reply: hello " + sid), std::string::npos);
  }
  EXPECT_EQ(daemonOutput().find("phiên đang đứng ở hộp thoại tin cậy thư mục"), std::string::npos) << daemonOutput();
}

// A first prompt given at spawn while the agent shows a start-up dialog is
// held (the spawn's answer and the row say so, with its words), typed once
// the person has answered in the terminal and before two prompts sent 0.3 s
// apart while it is still held, which follow in the order they came; a
// session that ends first says on its row, in the portal's words, and in
// the log that it was not typed, its words kept.
TEST_F(SessionStartupE2E, AFirstPromptWaitsForTheDialogToBeAnswered) {
  // The held first prompt looks seldom whether it may go, so the prompts
  // sent once the dialog is answered come while it is still held.
  daemon_env_.push_back("TELLVANE_TEST_FIRST_PROMPT_LOOK_MS=4000");
  ASSERT_NO_FATAL_FAILURE(startWith(R"({"startup": ["::bypass-warning"]})"));
  auto spawnWith = [&](const std::string& first) {
    auto r = call("POST", "/sessions", json{{"project", "demo"}, {"initial_prompt", first}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const json s = spawned(r);
    EXPECT_EQ(s.value("first_prompt", ""), "waiting") << r.body;
    EXPECT_NE(s.value("first_prompt_note", "").find("trả lời trong terminal"), std::string::npos) << r.body;
    return s.value("id", "");
  };
  const std::string kept = spawnWith("first words");
  const std::string ended = spawnWith("never typed");
  for (const std::string& sid : {kept, ended}) {
    ASSERT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "held"; }, 30s))
        << session(sid).dump() << daemonOutput();
    EXPECT_NE(session(sid).value("first_prompt_note", "").find("WARNING: Claude Code running in Bypass Permissions"),
              std::string::npos)
        << session(sid).dump();
  }
  EXPECT_EQ(session(kept).value("first_prompt_text", ""), "first words");
  EXPECT_EQ(call("POST", "/sessions/" + kept + "/prompt", R"({"text":"too soon"})").status, 409);
  EXPECT_TRUE(typed().empty());

  // Accepted in the terminal; two prompts sent at once go after the first,
  // in the order they came.
  ASSERT_NO_FATAL_FAILURE(acceptBypassWarning(kept, [&] {
    auto one = sendPrompt(kept, "after it");
    std::this_thread::sleep_for(300ms);
    auto two = sendPrompt(kept, "and after that");
    for (auto* sent : {&one, &two}) {
      test::RawReply reply = sent->get();
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
  }));
  ASSERT_TRUE(eventually([&] { return typed().size() >= 3; }, 30s)) << daemonOutput();
  EXPECT_EQ(typed(), (std::vector<std::string>{"first words", "after it", "and after that"}));
  EXPECT_TRUE(eventually([&] { return session(kept).value("first_prompt", "") == "sent"; }, 30s))
      << session(kept).dump();
  EXPECT_FALSE(session(kept).contains("first_prompt_text")) << session(kept).dump();

  // Refused in the terminal: the agent ends, its first prompt untyped.
  {
    test::AttachTerminal term(home_, port_, ended);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term.readUntil("Yes, I accept"));
    ASSERT_TRUE(term.type("1"));
    (void)term.wait();
  }
  ASSERT_TRUE(eventually([&] { return session(ended).value("first_prompt", "") == "lost"; }, 30s))
      << session(ended).dump();
  // In the portal's words, with the words given back.
  EXPECT_EQ(session(ended).value("first_prompt_note", ""),
            "Lời nhắc đầu tiên không được gõ: phiên " + ended + " đã kết thúc (agent đã thoát) trước khi kịp gõ.")
      << session(ended).dump();
  EXPECT_EQ(session(ended).value("first_prompt_text", ""), "never typed");
  const std::string log = daemonOutput();
  const size_t warned = log.find("không gửi được lượt đầu");
  ASSERT_NE(warned, std::string::npos) << log;
  const std::string line = log.substr(warned, log.find('\n', warned) - warned);
  EXPECT_NE(line.find("sid=" + ended), std::string::npos) << log;
  EXPECT_NE(line.find("session " + ended + " đã kết thúc (exited)"), std::string::npos) << line;
  EXPECT_EQ(typed(), (std::vector<std::string>{"first words", "after it", "and after that"}));
}

// A first prompt held at the dialog outlives a daemon restart (SIGTERM, then
// a start): the stop is no loss, the restored session draws the dialog
// again and holds it again, and it is typed once that is answered. One
// whose session does not come back is lost, its words on its row.
TEST_F(SessionStartupE2E, AHeldFirstPromptOutlivesADaemonRestart) {
  const std::string scenario = R"({"startup": ["::bypass-warning"]})";
  ASSERT_NO_FATAL_FAILURE(startWith(scenario));
  const std::string gone = tmp_.join("gone");
  std::filesystem::create_directories(gone);
  auto spawnHeld = [&](const std::string& words, const std::string& cwd) {
    json req = {{"project", "demo"}, {"initial_prompt", words}};
    if (!cwd.empty()) req["cwd"] = cwd;
    auto r = call("POST", "/sessions", req.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = spawned(r).value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "held"; }, 30s))
        << session(sid).dump() << daemonOutput();
    return sid;
  };
  const std::string kept = spawnHeld("lời nhắc qua một lần khởi động lại", "");
  const std::string stranded = spawnHeld("lời nhắc của phiên không trở lại", gone);
  ASSERT_FALSE(kept.empty());
  const int64_t firstPid = session(kept).value("pid", int64_t{0});

  ASSERT_EQ(daemon_->stop(), 0) << daemonOutput();
  EXPECT_EQ(daemonOutput().find("không gửi được lượt đầu"), std::string::npos) << daemonOutput();
  EXPECT_NE(daemonOutput().find("lượt đầu chưa gõ được giữ lại tới lần chạy sau"), std::string::npos)
      << daemonOutput();
  std::filesystem::remove_all(gone);
  ASSERT_NO_FATAL_FAILURE(startWith(scenario));

  // Launched again, at the warning again: held again, nothing typed.
  ASSERT_TRUE(eventually([&] {
    const json s = session(kept);
    return s.value("pid", int64_t{0}) != firstPid && s.value("pid", int64_t{0}) > 0 &&
           s.value("status", "") != "orphaned";
  }, 30s)) << session(kept).dump() << daemonOutput();
  agents_.push_back(static_cast<pid_t>(session(kept).value("pid", int64_t{0})));
  ASSERT_TRUE(eventually([&] {
    const std::string log = daemonOutput();
    const size_t at = log.find("đã khôi phục session sau restart");
    return at != std::string::npos && log.find("lượt đầu chờ hộp thoại khởi động", at) != std::string::npos;
  }, 30s)) << daemonOutput();
  EXPECT_EQ(session(kept).value("first_prompt", ""), "held") << session(kept).dump();
  EXPECT_EQ(session(kept).value("first_prompt_text", ""), "lời nhắc qua một lần khởi động lại");
  EXPECT_TRUE(typed().empty());
  // The session that could not come back has lost it, its words kept.
  ASSERT_TRUE(eventually([&] { return session(stranded).value("first_prompt", "") == "lost"; }, 30s))
      << session(stranded).dump() << daemonOutput();
  EXPECT_NE(session(stranded).value("first_prompt_note", "").find("không được mở lại sau khi TellVane khởi động lại"),
            std::string::npos)
      << session(stranded).dump();
  EXPECT_EQ(session(stranded).value("first_prompt_text", ""), "lời nhắc của phiên không trở lại");

  ASSERT_NO_FATAL_FAILURE(acceptBypassWarning(kept));
  ASSERT_TRUE(eventually([&] { return session(kept).value("first_prompt", "") == "sent"; }, 30s))
      << session(kept).dump() << daemonOutput();
  ASSERT_TRUE(eventually([&] { return !typed().empty(); }, 30s));
  EXPECT_EQ(typed(), std::vector<std::string>{"lời nhắc qua một lần khởi động lại"});
}

// On a slow start the spawn's first prompt goes before two prompts sent at
// once, 0.3 s apart, which follow in the order they came.
TEST_F(SessionStartupE2E, OnASlowStartTheFirstPromptGoesFirst) {
  startWith(R"({"boot_seconds": 1.5})");
  struct Case {
    std::string agent;
    std::vector<std::string> typed;  // after what was typed before
  };
  for (const Case& c : {Case{"claude-code", {"the first to claude-code", "from the bar to claude-code",
                                             "then the bar again to claude-code"}},
                        Case{"codex", {"/tellvane-ready-probe", "the first to codex", "from the bar to codex",
                                       "then the bar again to codex"}}}) {
    SCOPED_TRACE(c.agent);
    const size_t before = typed().size();
    auto r = call("POST", "/sessions",
                  json{{"project", "demo"}, {"agent", c.agent}, {"initial_prompt", "the first to " + c.agent}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string sid = spawned(r).value("id", "");
    auto bar = sendPrompt(sid, "from the bar to " + c.agent);
    std::this_thread::sleep_for(300ms);
    auto again = sendPrompt(sid, "then the bar again to " + c.agent);
    for (auto* sent : {&bar, &again}) {
      test::RawReply reply = sent->get();
      EXPECT_EQ(reply.status, 200) << reply.body;
    }
    ASSERT_TRUE(eventually([&] { return typed().size() >= before + c.typed.size(); }, 30s)) << daemonOutput();
    const std::vector<std::string> all = typed();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.typed);
  }
}

// A question asked during a turn is no start-up dialog: with the turn free a
// prompt answers it, as before.
TEST_F(SessionStartupE2E, ATrustQuestionDuringATurnIsAnsweredByTheNextPrompt) {
  ASSERT_NO_FATAL_FAILURE(startDaemon({"CODEX_HOME=" + tmp_.join("codex-home")}));
  const std::string sid = spawn("codex");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  auto asked = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"look\n::trust"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(test::readPromptStream(asked.body).reason, "waiting-input");
  auto answer = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"1"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_TRUE(eventually([&] {
    for (const json& r : records())
      if (r.value("dialog", "") == "folder-trust") return true;
    return false;
  }, 30s));
}

}  // namespace
}  // namespace tv
