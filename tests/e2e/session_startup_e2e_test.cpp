// Prompts sent the moment a session is spawned, to agents that take a while
// to start and drop whatever was typed before they took their terminal (the
// fake agent's boot delay, then raw mode with a flush): over HTTP and through
// the official MCP client, for an agent whose turn ends by silence, for
// Codex with its ready probe and for OpenCode, which queries the terminal
// seconds before it draws its screen. And the screens the real agents show
// at start: Claude Code's folder trust question and its cannot-connect exit,
// OpenCode's tip to connect a provider.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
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

  // The daemon, its agents starting as the scenario says.
  void startWith(const std::string& scenario) {
    const std::string path = tmp_.join("scenario.json");
    test::writeFile(path, scenario);
    ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKEAGENT_SCENARIO=" + path}));
  }

  std::string spawn(const std::string& agent) {
    auto r = call("POST", "/sessions", json{{"project", "demo"}, {"agent", agent}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return spawned(r).value("id", "");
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

// The decoded output of a whole prompt stream and the reason of its end.
struct StreamEnd {
  std::string output, reason;
};

StreamEnd readStream(const std::string& body) {
  StreamEnd end;
  for (const auto& line : split(body, "\n")) {
    if (line.empty()) continue;
    json j = json::parse(line);
    if (j["type"] == "output") {
      auto data = decodeBase64(j["data"].get<std::string>());
      if (data) end.output += *data;
    }
    if (j["type"] == "done") end.reason = j.value("reason", "");
  }
  return end;
}

TEST_F(SessionStartupE2E, APromptSentRightAfterTheSpawnIsAnswered) {
  startWith(R"({"boot_seconds": 1.5})");
  for (const std::string agent : {"hermes", "codex"}) {
    SCOPED_TRACE(agent);
    const std::string sid = spawn(agent);
    ASSERT_FALSE(sid.empty());
    const std::string text = "early prompt for " + agent;
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump());
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    StreamEnd end = readStream(r.body);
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
  EXPECT_NE(r.body.find("has not finished starting after 1.5s: nothing was typed"), std::string::npos) << r.body;
  // Once it has started, the next prompt is its first.
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  auto again = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"in time"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(readStream(again.body).output.find("fake reply: in time"), std::string::npos);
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
  StreamEnd end = readStream(r.body);
  EXPECT_EQ(end.reason, "idle");
  EXPECT_NE(end.output.find("fake reply: early prompt for opencode"), std::string::npos) << end.output;
  EXPECT_EQ(end.output.find("(fake)"), std::string::npos) << end.output;
  EXPECT_EQ(typed(), std::vector<std::string>{"early prompt for opencode"});
}

TEST_F(SessionStartupE2E, APromptThatOutwaitsTheBoundIsRefusedSayingHowLongItWaited) {
  daemon_env_.push_back("TELLVANE_TEST_STARTUP_SETTLE_MS=1500");
  startWith(R"({"draw_seconds": 4})");
  const std::string sid = spawn("opencode");
  ASSERT_FALSE(sid.empty());
  auto r = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"too soon"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find(R"(opencode\" has not finished starting after 1.)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("s: nothing was typed"), std::string::npos) << r.body;
  // Once it has drawn its screen, the next prompt is its first.
  ASSERT_TRUE(eventually(
      [&] { return test::readFile(home_ + "/logs/" + sid + ".log").find("Ask anything") != std::string::npos; }, 30s));
  auto again = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"in time"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(readStream(again.body).output.find("fake reply: in time"), std::string::npos);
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
  EXPECT_NE(readStream(r.body).output.find("fake reply: hello opencode"), std::string::npos) << r.body;
  // A turn that fails tells its own cause, and the session goes on.
  auto failing = call("POST", "/sessions/" + sid + "/prompt",
                      json{{"text", "::say Error: Model opencode/gone is not valid\\r\\n\nanother"}}.dump());
  ASSERT_EQ(failing.status, 200) << failing.body;
  EXPECT_NE(readStream(failing.body).output.find("Error: Model opencode/gone is not valid"), std::string::npos)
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

}  // namespace
}  // namespace tv
