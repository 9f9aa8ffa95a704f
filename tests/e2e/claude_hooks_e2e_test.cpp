// Claude Code's hooks with the real `tellvane daemon`, a temporary home and
// the fake agent as `claude`: the settings the agent is started with, hook
// authentication, prompt and stop hooks ending turns, prompt rules on
// prompts typed by hand, and quick notes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/mem_records.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

const char* kOtherPrompt = "3b241101-e2bb-4255-8caf-4136c566a962";

// The JSON lines of a streamed prompt reply, read up to its done line.
struct HookTurnStream {
  std::unique_ptr<test::RawConn> conn;
  test::RawReply head;
  std::string pending;
  std::vector<json> lines;

  bool readLine(std::chrono::milliseconds limit) {
    for (;;) {
      if (size_t nl = pending.find('\n'); nl != std::string::npos) {
        json j = json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        lines.push_back(std::move(j));
        return true;
      }
      auto chunk = conn->readChunk(limit);
      if (!chunk || chunk->empty()) return false;
      pending += *chunk;
    }
  }
  bool readToDone(std::chrono::milliseconds limit = 60s) {
    while (lines.empty() || lines.back()["type"] != "done")
      if (!readLine(limit)) return false;
    return true;
  }
  std::string reason() const { return lines.empty() ? "" : lines.back().value("reason", ""); }
};

class ClaudeHooksE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }

  json spawnIdle(const std::string& extra = "") {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo")" + extra + "}"));
    EXPECT_TRUE(s.contains("id")) << s.dump();
    EXPECT_TRUE(waitStatus(s.value("id", ""), "idle")) << daemonOutput();
    return s;
  }

  bool waitStatus(const std::string& sid, const std::string& status) const {
    return eventually([&] { return session(sid).value("status", "") == status; });
  }

  // The latest start record of the agent of `sid` (argv and environment).
  json startRecord(const std::string& sid) const {
    json found;
    for (const json& r : records())
      if (r.contains("env") && r["env"].value("TELLVANE_SESSION_ID", "") == sid) found = r;
    return found;
  }
  std::string capability(const std::string& sid) const {
    return startRecord(sid)["env"].value("TELLVANE_STOP_HOOK_TOKEN", "");
  }

  test::RawReply hook(const std::string& word, const std::string& sid, const std::string& authorization,
                      const std::string& body) const {
    test::CallOptions o;
    o.body = body;
    if (!authorization.empty()) o.headers = {"Authorization: " + authorization};
    return test::httpCall(port_, "POST", "/hooks/claude/" + word + "/" + sid, o);
  }
  test::RawReply hookAs(const std::string& word, const std::string& sid, const json& body) const {
    return hook(word, sid, "Bearer " + capability(sid), body.dump());
  }
  json event(const std::string& sid, const std::string& name) const {
    return json{{"session_id", session(sid).value("claude_session_id", "")}, {"hook_event_name", name}};
  }

  HookTurnStream prompt(const std::string& sid, const std::string& text) const {
    HookTurnStream s;
    s.conn = std::make_unique<test::RawConn>(port_);
    s.conn->send(request("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump()));
    s.head = s.conn->readHeader(60s);
    return s;
  }
  // Waits until the agent shows its spinner: by then its prompt hook has
  // been answered.
  bool untilThinking(const json& s) const {
    return eventually([&] { return test::readFile(s["log_path"]).find("Thinking") != std::string::npos; });
  }
  bool inTranscript(const json& s, const std::string& text) const {
    return test::readFile(s["log_path"]).find(text) != std::string::npos;
  }

  std::string errorBody(const std::string& text) const { return json{{"error", text}}.dump() + "\n"; }
};

TEST_F(ClaudeHooksE2E, TheAgentGetsHookSettingsAndNeverTheCapability) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  json start = startRecord(sid);
  const std::string cap = capability(sid);
  ASSERT_EQ(cap.size(), 64u) << start.dump();
  std::vector<std::string> argv = start["argv"];
  auto at = std::find(argv.begin(), argv.end(), "--settings");
  ASSERT_NE(at, argv.end()) << start.dump();
  ASSERT_NE(at + 1, argv.end());
  json settings = json::parse(*(at + 1));
  const json& stop = settings["hooks"]["Stop"][0]["hooks"][0];
  EXPECT_EQ(stop["url"], fmt::format("http://127.0.0.1:{}/hooks/claude/stop/{}", port_, sid));
  EXPECT_EQ(stop["headers"]["Authorization"], "Bearer $TELLVANE_STOP_HOOK_TOKEN");
  EXPECT_EQ(settings["hooks"].size(), 6u);
  // Arguments are readable by every local user: the capability is in none
  // of them, nor in the daemon's log.
  for (const std::string& a : argv) EXPECT_EQ(a.find(cap), std::string::npos) << a;
  auto p = prompt(sid, "hello");
  ASSERT_TRUE(p.readToDone());
  EXPECT_EQ(daemonOutput().find(cap), std::string::npos);
}

TEST_F(ClaudeHooksE2E, TheStopHookEndsATurnWhoseScreenNeverGoesQuiet) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  // The agent goes on printing every 200 ms for 60 s after its Stop hook:
  // silence cannot end this turn, only the hook.
  auto p = prompt(sid, "::print-after-stop 60\nbusy");
  ASSERT_EQ(p.head.status, 200);
  ASSERT_TRUE(p.readToDone());
  EXPECT_EQ(p.reason(), "idle");
  EXPECT_EQ(test::readFile(s["log_path"]).find("still printing: done"), std::string::npos);
  EXPECT_EQ(session(sid)["status"], "idle");
  EXPECT_TRUE(eventually([&] { return test::readFile(s["log_path"]).find("still printing 3") != std::string::npos; }));
}

TEST_F(ClaudeHooksE2E, AStopForAnotherPromptLeavesTheTurnOpen) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string gate = tmp_.join("gate");
  auto p = prompt(sid, "::wait-file " + gate + " 90\nwaiting");
  ASSERT_EQ(p.head.status, 200);
  ASSERT_TRUE(untilThinking(s)) << daemonOutput();

  json other = event(sid, "Stop");
  other["prompt_id"] = kOtherPrompt;
  auto r = hookAs("stop", sid, other);
  EXPECT_EQ(r.status, 204) << r.body;
  // The hook has answered: had it ended the turn, the status would say so.
  EXPECT_EQ(session(sid)["status"], "running");
  EXPECT_NE(daemonOutput().find(kOtherPrompt), std::string::npos) << "the unmatched stop is logged";

  test::writeFile(gate, "");
  ASSERT_TRUE(p.readToDone());
  EXPECT_EQ(p.reason(), "idle");
  EXPECT_TRUE(inTranscript(s, "fake reply: waiting"));
}

TEST_F(ClaudeHooksE2E, AHookForAnEndedSessionIsNotFound) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string cap = capability(sid);
  json body = event(sid, "Stop");
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto r = hook("stop", sid, "Bearer " + cap, body.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("session not found"));
}

TEST_F(ClaudeHooksE2E, AContinuedSessionDrawsANewCapability) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string before = capability(sid);
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto c = call("POST", "/sessions/" + sid + "/continue");
  ASSERT_EQ(c.status, 200) << c.body;
  spawned(test::RawReply{200, {}, json::parse(c.body)["session"].dump(), true});
  ASSERT_TRUE(waitStatus(sid, "idle"));
  const std::string after = capability(sid);
  ASSERT_EQ(after.size(), 64u);
  EXPECT_NE(after, before);
  json body = event(sid, "Stop");
  auto old = hook("stop", sid, "Bearer " + before, body.dump());
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, errorBody("invalid Stop hook capability"));
  EXPECT_EQ(hook("stop", sid, "Bearer " + after, body.dump()).status, 204);
}

TEST_F(ClaudeHooksE2E, AuthenticationAndPayloads) {
  json a = spawnIdle();
  json b = spawnIdle();
  const std::string sid = a["id"], otherSid = b["id"];
  const std::string cap = capability(sid);
  const std::string conv = session(sid)["claude_session_id"];
  const std::string otherConv = session(otherSid)["claude_session_id"];
  ASSERT_EQ(cap.size(), 64u);
  ASSERT_FALSE(conv.empty());
  auto stopBody = [&](json fields) {
    json j = {{"session_id", conv}, {"hook_event_name", "Stop"}};
    if (fields.is_object()) j.update(fields);
    return j.dump();
  };
  auto promptBody = [&](json fields) {
    json j = {{"session_id", conv}, {"hook_event_name", "UserPromptSubmit"}};
    if (fields.is_object()) j.update(fields);
    return j.dump();
  };
  const std::string bearer = "Bearer " + cap;
  struct Case {
    std::string name, word, target, authorization, body;
    int status;
    std::string error;  // "" for an empty reply
  } cases[] = {
      {"no header", "stop", sid, "", stopBody({}), 401, "invalid Stop hook capability"},
      {"lower-case scheme", "stop", sid, "bearer " + cap, stopBody({}), 401, "invalid Stop hook capability"},
      {"two spaces", "stop", sid, "Bearer  " + cap, stopBody({}), 401, "invalid Stop hook capability"},
      {"one character more", "stop", sid, bearer + "0", stopBody({}), 401, "invalid Stop hook capability"},
      {"one character less", "stop", sid, bearer.substr(0, bearer.size() - 1), stopBody({}), 401,
       "invalid Stop hook capability"},
      {"another session's capability", "stop", sid, "Bearer " + capability(otherSid), stopBody({}), 401,
       "invalid Stop hook capability"},
      {"the prompt route's word", "prompt", sid, "Bearer x", promptBody({}), 401, "invalid prompt hook capability"},
      {"no live session", "stop", "nope", bearer, stopBody({}), 404, "session not found"},
      {"a body of 65537 bytes", "stop", sid, bearer,
       stopBody({{"pad", std::string(65537 - stopBody({{"pad", ""}}).size(), 'x')}}), 400,
       "invalid Stop hook payload"},
      {"two objects", "stop", sid, bearer, stopBody({}) + stopBody({}), 400, "invalid Stop hook payload"},
      {"not an object", "prompt", sid, bearer, "[1]", 400, "invalid prompt hook payload"},
      {"a field of the wrong type", "stop", sid, bearer, stopBody({{"prompt_id", 7}}), 400,
       "invalid Stop hook payload"},
      {"the wrong event", "stop", sid, bearer, promptBody({}), 400, "unexpected hook event"},
      {"the prompt route's event", "prompt", sid, bearer, stopBody({}), 400, "unexpected hook event"},
      {"no conversation id", "stop", sid, bearer, stopBody({{"session_id", ""}}), 403,
       "Claude session does not match"},
      {"a conversation id that is no UUID", "stop", sid, bearer, stopBody({{"session_id", "../../x"}}), 403,
       "Claude session does not match"},
      {"another chat's conversation", "stop", sid, bearer, stopBody({{"session_id", otherConv}}), 403,
       "Claude session belongs to another chat"},
      {"a stop prompt id that is no UUID", "stop", sid, bearer, stopBody({{"prompt_id", "abc"}}), 400,
       "invalid Claude prompt ID"},
      {"a prompt id that is no UUID", "prompt", sid, bearer, promptBody({{"prompt_id", "abc"}, {"prompt", "x"}}),
       400, "invalid Claude prompt ID"},
      {"a stop without prompt id", "stop", sid, bearer, stopBody({}), 204, ""},
      {"a prompt without prompt id", "prompt", sid, bearer, promptBody({{"prompt", "x"}}), 204, ""},
      {"unknown fields", "stop", sid, bearer, stopBody({{"stop_hook_active", true}, {"cwd", "/"}}), 204, ""},
  };
  for (const auto& c : cases) {
    auto r = hook(c.word, c.target, c.authorization, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.error.empty() ? "" : errorBody(c.error)) << c.name;
  }
  // Nothing refused was stored; a new conversation of the right shape that
  // no other chat holds is adopted before the hook's own work.
  EXPECT_EQ(session(sid)["claude_session_id"], conv);
  const std::string fresh = "6f1c2b3a-9d8e-4f70-8a61-52b3c4d5e6f7";
  auto r = hook("stop", sid, bearer, stopBody({{"session_id", fresh}}));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(session(sid)["claude_session_id"], fresh);
  EXPECT_EQ(hook("stop", sid, bearer, stopBody({{"session_id", fresh}})).status, 204);
  // No log line holds the capability or an Authorization value.
  EXPECT_EQ(daemonOutput().find(cap), std::string::npos);
}

TEST_F(ClaudeHooksE2E, PromptIDsInAnyFormSettleTheSameTurn) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  // The agent stops at a question: the session waits for input, and no
  // daemon turn is open.
  auto q = prompt(sid, "::ask\nproceed?");
  ASSERT_TRUE(q.readToDone());
  ASSERT_EQ(q.reason(), "waiting-input");

  // A prompt typed by hand, reported in upper case without hyphens, is
  // settled by a stop that names it in braces.
  json typed = event(sid, "UserPromptSubmit");
  typed["prompt_id"] = "0F8FAD5BD9CB469FA16570867728950E";
  typed["prompt"] = "by hand";
  EXPECT_EQ(hookAs("prompt", sid, typed).status, 204);
  EXPECT_EQ(session(sid)["status"], "waiting-input");
  json stop = event(sid, "Stop");
  stop["prompt_id"] = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  EXPECT_EQ(hookAs("stop", sid, stop).status, 204);
  EXPECT_EQ(session(sid)["status"], "idle");
  EXPECT_EQ(daemonOutput().find("0f8fad5b-d9cb-469f-a165-70867728950e"), std::string::npos)
      << "a settled stop logs nothing";
  // The same stop again settles nothing and says so, with the canonical id.
  EXPECT_EQ(hookAs("stop", sid, stop).status, 204);
  EXPECT_TRUE(eventually(
      [&] { return daemonOutput().find("0f8fad5b-d9cb-469f-a165-70867728950e") != std::string::npos; }));
}

TEST_F(ClaudeHooksE2E, APromptTypedByHandGetsTheSessionsRules) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  auto setPrefix = [&](const std::string& prefix) {
    json body = {{"name", "rules"}, {"prompt_prefix", prefix}, {"prompt_prefix_on", true}, {"remind_every", 0}};
    auto patched = call("PATCH", "/sessions/" + sid, body.dump());
    EXPECT_EQ(patched.status, 200) << patched.body.substr(0, 200);
  };
  setPrefix("PFX");

  json typed = event(sid, "UserPromptSubmit");
  typed["prompt_id"] = "a0d2b7c4-1111-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = "hello";
  auto r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","updatedInput":"PFX\n\nhello"}})"
                    "\n");

  // A rewrite over 100000 bytes is dropped: the prompt goes in unchanged.
  setPrefix(std::string(100000, 'P'));
  typed["prompt_id"] = "a0d2b7c4-2222-4a5b-9c3d-2e4f6a8b0c1d";
  r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 204) << r.body.substr(0, 200);
  setPrefix("PFX");

  // With a daemon turn open nothing is rewritten; the daemon's own prompt
  // carries the prefix already.
  const std::string gate = tmp_.join("gate");
  auto p = prompt(sid, "::wait-file " + gate + " 90\nfrom the daemon");
  ASSERT_EQ(p.head.status, 200);
  ASSERT_TRUE(untilThinking(s));
  typed["prompt_id"] = "a0d2b7c4-3333-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = "typed while busy";
  r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 204) << r.body;
  test::writeFile(gate, "");
  ASSERT_TRUE(p.readToDone());
  EXPECT_EQ(p.reason(), "idle");
  bool prefixed = false;
  for (const json& rec : records())
    if (rec.value("prompt", "") == "PFX\n\n::wait-file " + gate + " 90\nfrom the daemon") prefixed = true;
  EXPECT_TRUE(prefixed) << "the daemon types its prompt with the prefix";
}

TEST_F(ClaudeHooksE2E, QuickNotesAreSavedAndSentOn) {
  json s = spawnIdle(R"(,"initial_prompt":"  first @note keep the changelog short ")");
  const std::string sid = s["id"];
  ASSERT_TRUE(eventually([&] {
    for (const json& r : records())
      if (r.value("prompt", "") == "first keep the changelog short") return true;
    return false;
  })) << daemonOutput();

  auto alone = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"@note"})");
  EXPECT_EQ(alone.status, 400);
  EXPECT_EQ(alone.body, errorBody("ghi chú rỗng: @note đứng một mình thì không có gì để ghi"));

  ASSERT_TRUE(waitStatus(sid, "idle"));
  auto p = prompt(sid, "remember @NOTE the build needs node 20");
  ASSERT_EQ(p.head.status, 200);
  ASSERT_TRUE(p.readToDone());
  EXPECT_TRUE(inTranscript(s, "fake reply: remember the build needs node 20"));

  daemon_.reset();
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_OK(st);
  store::MemQuery all;
  all.project = "demo";
  auto notes = store::MemRecords(**st).List(all);
  ASSERT_OK(notes);
  std::vector<std::string> texts;
  for (const auto& m : *notes) {
    EXPECT_EQ(m.topic, "quickNOTE");
    EXPECT_EQ(m.tags, "quicknote");
    EXPECT_EQ(m.sid, sid);
    texts.push_back(m.prompt);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"remember the build needs node 20", "first keep the changelog short"}));
}

}  // namespace
}  // namespace tv
