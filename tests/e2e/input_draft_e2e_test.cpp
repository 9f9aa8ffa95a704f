// Text the operator typed into the agent's input box through attach and has
// not sent: the daemon types nothing after it. The fake agent draws the real
// agents' input boxes (Claude Code's "❯" and Codex's "›" rows between two
// rules); a prompt is refused over HTTP and MCP while the box holds text, a
// spawn's first prompt waits, and neither sends nor clears what was typed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class InputDraftE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::installFakeAgent(binDir(), "codex", "codex");
    ASSERT_OK(test::seedHome(home_, {}, {"codex"}));
  }

  // The prompts the agents took, in order.
  std::vector<std::string> typed() const {
    std::vector<std::string> out;
    for (const json& r : records())
      if (r.contains("prompt")) out.push_back(r["prompt"]);
    return out;
  }

  test::RawReply prompt(const std::string& sid, const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(60s));
  }
};

std::string inputDraftError(const test::RawReply& r) {
  return json::parse(r.body, nullptr, false).value("error", "");
}

// Typed through `tellvane attach` and left unsent: a prompt over HTTP and
// over MCP is refused saying so and what to do; nothing is typed, the
// text stays in the box. Erased in the terminal, the next prompt goes as
// it was sent.
TEST_F(InputDraftE2E, APromptIsRefusedWhileTheBoxHoldsWhatWasTypedThroughAttach) {
  ASSERT_NO_FATAL_FAILURE(startWith(R"({"input_box": true})"));
  const std::string sid = spawn("claude-code");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  test::AttachTerminal term(home_, port_, sid, 120, 32);
  ASSERT_TRUE(term);
  ASSERT_TRUE(term.readUntil("shortcuts"));
  ASSERT_TRUE(term.type("HANDPARTY half"));
  ASSERT_TRUE(term.readUntil("half"));

  const std::string said = "session " + sid + ": ô nhập của agent \"claude-code\" đang có chữ chưa gửi";
  const std::string todo = "gửi hoặc xoá nó trong terminal của phiên (tellvane attach " + sid;
  auto r = prompt(sid, "API prompt");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(inputDraftError(r).starts_with(said)) << r.body;
  EXPECT_NE(inputDraftError(r).find(todo), std::string::npos) << r.body;
  const json reply = mcpTool("prompt_session", {{"session_id", sid}, {"text", "MCP prompt"}});
  const json result = reply.is_object() ? reply.value("result", json::object()) : json::object();
  EXPECT_TRUE(result.value("isError", false)) << reply.dump();
  std::string mcpText;
  for (const json& part : result.value("content", json::array())) mcpText += part.value("text", "");
  EXPECT_NE(mcpText.find(said), std::string::npos) << reply.dump();
  EXPECT_TRUE(typed().empty()) << json(typed()).dump();
  EXPECT_EQ(session(sid).value("status", ""), "idle");

  // Erased by the person; the box reads empty once the agent has redrawn it.
  ASSERT_TRUE(term.type(std::string(14, '\x7f')));
  test::RawReply after;
  ASSERT_TRUE(eventually([&] {
    after = prompt(sid, "after erasing");
    return after.status != 409;
  }, 30s)) << after.body;
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(test::readPromptStream(after.body).reason, "idle") << after.body;
  EXPECT_EQ(typed(), std::vector<std::string>{"after erasing"});
  ASSERT_TRUE(term.type("\x1d"));
  EXPECT_TRUE(term.readUntil("[detached from " + sid + "]"));
}

// A spawn's first prompt while the box holds text: held, its row says why,
// nothing typed (nor Codex's ready probe, a release that sends no state
// marks); once the person has erased the text the first prompt is typed,
// alone.
TEST_F(InputDraftE2E, AFirstPromptWaitsUntilTheBoxIsEmpty) {
  ASSERT_NO_FATAL_FAILURE(startWith(R"({"input_box": true, "draft": "DRAFT2 mine"})"));
  struct Case {
    std::string agent;
    std::vector<std::string> typed;
  };
  for (const Case& c : {Case{"claude-code", {"first words"}}, Case{"codex", {"/tellvane-ready-probe", "first words"}}}) {
    SCOPED_TRACE(c.agent);
    const size_t before = typed().size();
    auto r = call("POST", "/sessions", json{{"project", "demo"}, {"agent", c.agent}, {"initial_prompt", "first words"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string sid = spawned(r).value("id", "");
    ASSERT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "held"; }, 30s))
        << session(sid).dump() << daemonOutput();
    EXPECT_NE(session(sid).value("first_prompt_note", "").find("ô nhập của agent đang có chữ chưa gửi"),
              std::string::npos)
        << session(sid).dump();
    EXPECT_EQ(typed().size(), before) << json(typed()).dump();
    {
      test::AttachTerminal term(home_, port_, sid, 120, 32);
      ASSERT_TRUE(term);
      ASSERT_TRUE(term.readUntil("mine"));
      ASSERT_TRUE(term.type(std::string(11, '\x7f')));
      ASSERT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "sent"; }, 30s))
          << session(sid).dump() << daemonOutput();
      ASSERT_TRUE(term.type("\x1d"));
      EXPECT_TRUE(term.readUntil("[detached from " + sid + "]"));
    }
    ASSERT_TRUE(eventually([&] { return typed().size() >= before + c.typed.size(); }, 30s)) << daemonOutput();
    const std::vector<std::string> all = typed();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.typed);
  }
}

}  // namespace
}  // namespace tv
