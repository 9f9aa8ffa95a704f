// How the daemon reads the end of a turn and its failure from what the real
// agents draw: the fake agent replays the bytes Codex 0.177.3 and Claude
// Code 2.1.353 drew in a pseudo console (tests/fixtures/screens), over the
// prompt route and MCP's prompt_session. Codex's turns end by its own state
// marks; a refused key ends the turn at once as not signed in, and the
// prompts after it are refused with the same words; a session whose agent
// ended refuses prompts with the cause.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

std::string screenFile(const std::string& name) { return std::string(TV_SOURCE_DIR) + "/tests/fixtures/screens/" + name; }

class TurnFailuresE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::installFakeAgent(binDir(), "codex", "codex");
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting("agent.enabled.codex", "1"));
    ASSERT_OK((*st)->Close());
  }

  test::RawReply prompt(const std::string& sid, const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(60s));
  }

  // prompt_session's result: its text and whether it is an error.
  std::pair<std::string, bool> mcpPrompt(const std::string& sid, const std::string& text) {
    json reply = mcpTool("prompt_session", {{"session_id", sid}, {"text", text}});
    const json& result = reply.is_object() ? reply.value("result", json::object()) : json::object();
    std::string out;
    for (const json& c : result.value("content", json::array())) out += c.value("text", "");
    return {out, result.value("isError", false)};
  }

  // A prompt to `sid` is refused with `refusal`, over HTTP and by MCP.
  void expectRefused(const std::string& sid, const std::string& refusal) {
    auto r = prompt(sid, "hello");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errorOf(r), refusal);
    auto [text, isError] = mcpPrompt(sid, "hello");
    EXPECT_TRUE(isError);
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
  }

  static std::string replayed(const std::string& file, const std::string& more = "") {
    return "::silent\n::no-stop-hook\n::replay " + screenFile(file) + more;
  }

  static std::string errorOf(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
};

// A prompt that begins with a numbered step: Codex echoes it as "› 1. …",
// which is also how its menus look; its "done" mark says the turn answered.
// With a refused key Codex marks the turn "error" under "■ unexpected status
// 401 Unauthorized: …": the answer ends with that failure, the session is
// not signed in, and the next prompt is refused with those words.
TEST_F(TurnFailuresE2E, CodexTurnsEndByItsMarksAndARefusedKeyIsNotSignedIn) {
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  const std::string sid = spawn("codex");
  ASSERT_FALSE(sid.empty());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = prompt(sid, "1. first step of the plan\n" + replayed("codex-0.177.3-numbered-prompt-turn.bin"));
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    test::PromptStream s = test::readPromptStream(r.body);
    EXPECT_EQ(s.reason, "idle");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(session(sid).value("status", ""), "idle");
  }

  auto r = prompt(sid, replayed("codex-0.177.3-401-turn.bin", "\n::sleep 60"));
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  test::PromptStream s = test::readPromptStream(r.body);
  EXPECT_EQ(s.reason, "");  // no done line: the error line ends it
  const std::string line = "■ unexpected status 401 Unauthorized: invalid api key, url: http://127.0.0.1:44915/v1/responses";
  EXPECT_EQ(s.error, "session " + sid + " ended: agent \"codex\" is not signed in (" + line +
                         ") — sign it in, then start a new session")
      << r.body;
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 20s)) << session(sid);
  json row = session(sid);
  EXPECT_TRUE(row.value("credential_failure", false)) << row.dump();
  EXPECT_EQ(row.value("credential_note", ""), line);

  // Refused, the cause after the words callers know.
  const std::string refusal = "session " + sid + " is not live (exited or orphaned) — spawn a new one: agent \"codex\" is "
                              "not signed in (" + line + ") — sign it in, then start a new session";
  expectRefused(sid, refusal);
}

// The same failure answered through MCP: an error, not a turn that ended idle.
TEST_F(TurnFailuresE2E, CodexRefusedKeyIsAnErrorOfPromptSession) {
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  const std::string sid = spawn("codex");
  ASSERT_FALSE(sid.empty());
  auto [text, isError] = mcpPrompt(sid, replayed("codex-0.177.3-401-turn.bin", "\n::sleep 60"));
  EXPECT_TRUE(isError) << text;
  EXPECT_NE(text.find("agent \"codex\" is not signed in (■ unexpected status 401 Unauthorized"), std::string::npos)
      << text;
}

// A turn Codex marks failed for another cause (a request the service
// refused with 400): the answer ends with Codex's own line of it, the rows
// a long one wraps onto included, and the session, signed in, goes on
// taking prompts.
TEST_F(TurnFailuresE2E, ACodexTurnMarkedFailedAnswersItsErrorLine) {
  struct Case {
    std::string file, line;
  };
  const Case cases[] = {
      {"codex-0.177.3-400-turn.bin",
       "■ {\"error\": {\"message\": \"max_tokens is too large\", \"type\": \"invalid_request_error\", \"code\": null}}"},
      {"codex-0.177.3-400-wrapped-turn.bin",
       "■ {\"error\": {\"message\": \"Invalid 'input[0].content[0].text': string too long. Expected a string with "
       "maximum length 1048576, but got a string with length 1181322 instead.\", \"type\": \"invalid_request_error\", "
       "\"code\": null}}"},
  };
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  const std::string sid = spawn("codex");
  ASSERT_FALSE(sid.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = prompt(sid, replayed(c.file));
    ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
    EXPECT_EQ(test::readPromptStream(r.body).error, "agent \"codex\" ended its turn with an error: " + c.line)
        << r.body << daemonOutput();
    EXPECT_EQ(session(sid).value("status", ""), "idle");
    auto next = prompt(sid, "hello");
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(test::readPromptStream(next.body).reason, "idle");
  }
}

// Claude Code retries a refused key ten times over three minutes, and a
// later try may be answered: the answer says the key is refused from the
// first retry that shows the 401, with the line as the screen shows it,
// and the session goes on; a prompt sent while it retries is refused with
// the same words. Once it has given up ("Invalid API key" drawn over its
// retry line), the session ends with the verdict as not signed in, and the
// next prompt is refused with it.
TEST_F(TurnFailuresE2E, ClaudeCodeRefusedKeyIsAnsweredAtItsFirstRetryAndEndsTheSessionOnceGivenUp) {
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  const std::string sid = spawn("claude-code");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  const auto start = std::chrono::steady_clock::now();
  auto r = prompt(sid, replayed("claude-2.1.353-401-first-refusal.bin",
                                "\n::sleep 8\n::replay " + screenFile("claude-2.1.353-401-turn.bin") + "\n::sleep 60"));
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const std::string retrying = "agent \"claude-code\" has its key refused (✻ 401 invalid x-api-key · retrying in 3s · "
                               "attempt 3/10) — it is still retrying; once it gives up, sign it in, then start a new "
                               "session";
  EXPECT_EQ(test::readPromptStream(r.body).error, retrying) << r.body;
  json row = session(sid);
  EXPECT_EQ(row.value("status", ""), "idle") << row.dump();
  EXPECT_FALSE(row.contains("credential_failure")) << row.dump();
  auto again = prompt(sid, "while it retries");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(errorOf(again), "session " + sid + ": " + retrying);

  const std::string transcript = home_ + "/logs/" + sid + ".log";
  ASSERT_TRUE(eventually([&] { return test::readFile(transcript).find("Fix external API key") != std::string::npos; },
                         30s));
  // Given up, the session is ended with the verdict, with no prompt after.
  const std::string line = "Invalid API key · Fix external API key";
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 20s)) << session(sid);
  EXPECT_EQ(session(sid).value("credential_note", ""), line);
  auto after = prompt(sid, "after it gave up");
  EXPECT_EQ(after.status, 409) << after.body;
  EXPECT_EQ(errorOf(after), "session " + sid + " is not live (exited or orphaned) — spawn a new one: agent "
                            "\"claude-code\" is not signed in (" + line + ") — sign it in, then start a new session");
  for (const json& rec : records()) {
    EXPECT_NE(rec.value("prompt", ""), "while it retries");
    EXPECT_NE(rec.value("prompt", ""), "after it gave up");
  }
}

// The spawn's first prompt, typed into Codex with a refused key: its turn
// ends as a prompt's would, and the session ends with the verdict its row
// shows; the prompt was typed all the same.
TEST_F(TurnFailuresE2E, AFirstPromptOnARefusedKeyEndsTheSessionWithItsVerdict) {
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  auto r = call("POST", "/sessions",
                json{{"project", "demo"}, {"agent", "codex"},
                     {"initial_prompt", replayed("codex-0.177.3-401-turn.bin", "\n::sleep 60")}}
                    .dump());
  ASSERT_EQ(r.status, 201) << r.body << daemonOutput();
  const std::string sid = spawned(r).value("id", "");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s))
      << session(sid) << daemonOutput();
  json row = session(sid);
  EXPECT_TRUE(row.value("credential_failure", false)) << row.dump();
  EXPECT_EQ(row.value("credential_note", ""),
            "■ unexpected status 401 Unauthorized: invalid api key, url: http://127.0.0.1:44915/v1/responses");
  EXPECT_EQ(row.value("first_prompt", ""), "sent") << row.dump();
}

// A session whose agent ended on its own refuses prompts with why it ended:
// Claude Code that cannot reach its service, and Claude Code left at its
// Bypass Permissions warning with "No, exit" (its real screen), which says
// nothing more.
TEST_F(TurnFailuresE2E, AnEndedAgentsRefusalCarriesItsCause) {
  struct Case {
    std::string name, startup, note;
  };
  const Case cases[] = {
      {"offline", R"(["::offline"])", "Failed to connect to api.anthropic.com: ERR_BAD_REQUEST"},
      {"no, exit at the warning",
       json::array({"::replay " + screenFile("claude-2.1.353-bypass-warning-no-exit.bin"), "::quit 1"}).dump(),
       "\"No, exit\" was chosen at its start-up dialog \"WARNING: Claude Code running in Bypass Permissions mode\""},
  };
  ASSERT_NO_FATAL_FAILURE(startWith("{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(tmp_.join("scenario.json"), R"({"startup": )" + c.startup + "}");
    const std::string sid = spawn("claude-code");
    ASSERT_TRUE(eventually([&] { return session(sid).value("exit_note", "") == c.note; }, 30s))
        << session(sid).dump() << daemonOutput();
    const std::string refusal =
        "session " + sid + " is not live (exited or orphaned) — spawn a new one: its agent ended: " + c.note;
    expectRefused(sid, refusal);
  }
}

}  // namespace
}  // namespace tv
