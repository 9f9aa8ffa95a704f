// Claude Code's hooks with the real `tellvane daemon`, a temporary home and
// the fake agent as `claude`: the settings the agent is started with, hook
// authentication, prompt and stop hooks ending turns, prompt rules on
// prompts typed by hand, and quick notes.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "session/claude_transcripts.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/ws_peer.h"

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


  test::RawReply hook(const std::string& word, const std::string& sid, const std::string& authorization,
                      const std::string& body) const {
    test::CallOptions o;
    o.body = body;
    if (!authorization.empty()) o.headers = {"Authorization: " + authorization};
    return test::httpCall(port_, "POST", "/hooks/claude/" + word + "/" + sid, o);
  }
  test::RawReply hookAs(const std::string& word, const std::string& sid, const json& body) const {
    return hook(word, sid, "Bearer " + hookCapability(sid), body.dump());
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

  // A pre-tool hook body with the fields Claude Code sends.
  json preTool(const std::string& sid, const std::string& tool, const json& input) const {
    json b = event(sid, "PreToolUse");
    b["transcript_path"] = claudeDir() + "/projects/x/conversation.jsonl";
    b["cwd"] = work_;
    b["permission_mode"] = "default";
    b["tool_name"] = tool;
    b["tool_input"] = input;
    b["tool_use_id"] = "toolu_01ABCDEF";
    return b;
  }
  // The permission decision of a 200 pre-tool reply ("" for any other reply).
  static std::string decisionOf(const test::RawReply& r) {
    if (r.status != 200) return "";
    return json::parse(r.body)["hookSpecificOutput"].value("permissionDecision", "");
  }
  static std::string reasonOf(const test::RawReply& r) {
    if (r.status != 200) return "";
    return json::parse(r.body)["hookSpecificOutput"].value("permissionDecisionReason", "");
  }
  size_t occurrences(const std::string& text) const {
    const std::string out = daemonOutput();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // A second connection to the daemon's database, as an outside writer.
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value());
    return st ? std::move(*st) : nullptr;
  }
};

const char* kPreToolAllow = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})"
                            "\n";

TEST_F(ClaudeHooksE2E, TheAgentGetsHookSettingsAndNeverTheCapability) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  json start = startRecord(sid);
  const std::string cap = hookCapability(sid);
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

// The first prompt of a spawn stops at a question, and the agent sends no
// Stop hook until it is answered: the question on screen ends the turn.
TEST_F(ClaudeHooksE2E, AFirstPromptThatStopsAtAQuestionLeavesTheSessionWaitingForInput) {
  json s = spawned(call("POST", "/sessions", json{{"project", "demo"}, {"initial_prompt", "::ask\nsửa file"}}.dump()));
  const std::string sid = s.value("id", "");
  ASSERT_TRUE(waitStatus(sid, "waiting-input")) << daemonOutput();
  EXPECT_TRUE(inTranscript(s, "Do you want to proceed?"));
  ASSERT_TRUE(eventually([&] {
    const std::string log = daemonOutput();
    for (std::string_view line : split(log, "\n"))
      if (line.find("không gửi được lượt đầu") != std::string_view::npos &&
          line.find("agent đang chờ người dùng trả lời") != std::string_view::npos)
        return true;
    return false;
  })) << daemonOutput();

  // Answered, the agent finishes that turn and the session is idle again.
  auto p = prompt(sid, "1");
  ASSERT_EQ(p.head.status, 200);
  ASSERT_TRUE(p.readToDone());
  EXPECT_TRUE(inTranscript(s, "fake reply: sửa file"));
  EXPECT_TRUE(waitStatus(sid, "idle")) << daemonOutput();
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
  const std::string cap = hookCapability(sid);
  json body = event(sid, "Stop");
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto r = hook("stop", sid, "Bearer " + cap, body.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("session not found"));
}

TEST_F(ClaudeHooksE2E, AContinuedSessionDrawsANewCapability) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string before = hookCapability(sid);
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto c = call("POST", "/sessions/" + sid + "/continue");
  ASSERT_EQ(c.status, 200) << c.body;
  spawned(test::RawReply{200, {}, json::parse(c.body)["session"].dump(), true});
  ASSERT_TRUE(waitStatus(sid, "idle"));
  const std::string after = hookCapability(sid);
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
  const std::string cap = hookCapability(sid);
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
      {"another session's capability", "stop", sid, "Bearer " + hookCapability(otherSid), stopBody({}), 401,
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
  auto setRules = [&](const std::string& prefix, const std::string& suffix = "") {
    json body = {{"name", "rules"},         {"prompt_prefix", prefix}, {"prompt_prefix_on", true},
                 {"prompt_suffix", suffix}, {"prompt_suffix_on", !suffix.empty()}, {"remind_every", 0}};
    auto patched = call("PATCH", "/sessions/" + sid, body.dump());
    EXPECT_EQ(patched.status, 200) << patched.body.substr(0, 200);
  };
  auto setPrefix = [&](const std::string& prefix) { setRules(prefix); };
  const std::string frame =
      "TellVane đặt thêm các phần dưới đây quanh prompt người dùng vừa gõ. Prompt ấy là tin nhắn của người dùng "
      "và không chép lại ở đây: hãy đọc mỗi phần như thể nó đứng đúng chỗ được ghi.";
  setPrefix("PFX");

  // Claude Code shows the model the typed prompt itself: the context holds
  // only what goes around it.
  json typed = event(sid, "UserPromptSubmit");
  typed["prompt_id"] = "a0d2b7c4-1111-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = "hello";
  auto r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  json want = {{"hookSpecificOutput",
                {{"hookEventName", "UserPromptSubmit"},
                 {"additionalContext", frame + "\n\n[TRƯỚC prompt của người dùng]\nPFX"}}}};
  EXPECT_EQ(json::parse(r.body), want) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with("}}\n")) << r.body;
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("đã bọc prompt gõ tay") != std::string::npos; }));

  // A pasted prompt of 10100 characters: the context stays what the rules
  // add, within the 10000 characters Claude Code gives the model as they are.
  setRules("PFX", "SFX");
  typed["prompt_id"] = "a0d2b7c4-4444-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = std::string(10100, 'x');
  r = hookAs("prompt", sid, typed);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(json::parse(r.body)["hookSpecificOutput"]["additionalContext"],
            frame + "\n\n[TRƯỚC prompt của người dùng]\nPFX\n\n[SAU prompt của người dùng]\nSFX");

  // The limit counts characters, not bytes: 9000 "ệ" (27000 bytes) fit.
  typed["prompt"] = "hello";
  std::string vietnamese;
  for (int i = 0; i < 9000; ++i) vietnamese += "ệ";
  setPrefix(vietnamese);
  typed["prompt_id"] = "a0d2b7c4-2220-4a5b-9c3d-2e4f6a8b0c1d";
  r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  // Rules past the limit are refused where they are set; a row that holds
  // them from before still loads, and the hook drops them and says so: the
  // prompt goes in unchanged.
  {
    auto st = openStore();
    ASSERT_TRUE(st);
    ASSERT_OK(store::Sessions(*st).SetSessionPromptTuning(sid, std::string(10000, 'P'), true, "", false, 0, true));
    ASSERT_OK(st->Close());
  }
  typed["prompt_id"] = "a0d2b7c4-2221-4a5b-9c3d-2e4f6a8b0c1d";
  r = hookAs("prompt", sid, typed);
  EXPECT_EQ(r.status, 204) << r.body.substr(0, 200);
  EXPECT_TRUE(eventually([&] {
    return daemonOutput().find("tinh chỉnh prompt: không gửi quy tắc — vượt trần additionalContext của Claude Code") !=
           std::string::npos;
  })) << daemonOutput();
  EXPECT_EQ(daemonOutput().find("updatedInput"), std::string::npos);
  // The session's row says so, for the portal to show beside the rules.
  json row = session(sid);
  EXPECT_EQ(row["rules_left_out"], json::array({"prefix"}));
  EXPECT_NE(row.value("rules_left_out_note", "").find("không kèm prefix của phiên: cùng phần TellVane đặt quanh"),
            std::string::npos)
      << row.dump();
  setPrefix("PFX");
  EXPECT_FALSE(session(sid).contains("rules_left_out"));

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

// Rules that could not reach a Claude Code session whole are refused where
// they are set: a Claude Code session's settings and a project's tuning (any
// Claude Code session of the project may follow it). A session of another
// agent, which is typed its rules, takes them; a row stored before keeps
// loading and can still be renamed.
TEST_F(ClaudeHooksE2E, RulesPastClaudeCodesLimitAreRefusedWhereTheyAreSet) {
  const std::string sid = spawnIdle()["id"];
  const std::string prefix(6000, 'P'), suffix(5000, 'S');
  json rules = {{"prompt_prefix", prefix}, {"prompt_prefix_on", true}, {"prompt_suffix", suffix},
                {"prompt_suffix_on", true}, {"remind_every", 0}};
  // What the hook hands Claude Code, counted in characters (all of them
  // here are in the Basic Multilingual Plane: one UTF-16 unit each).
  auto units = [](const std::string& s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  const int64_t around =
      units("TellVane đặt thêm các phần dưới đây quanh prompt người dùng vừa gõ. Prompt ấy là tin nhắn của người "
            "dùng và không chép lại ở đây: hãy đọc mỗi phần như thể nó đứng đúng chỗ được ghi.") +
      units("\n\n[TRƯỚC prompt của người dùng]\n") + units("\n\n[SAU prompt của người dùng]\n");
  auto refusal = [&](int64_t len) {
    return errorBody(fmt::format(
        "prefix và suffix quá dài cho Claude Code: cùng phần TellVane đặt quanh chúng là {} ký tự (đơn vị UTF-16), "
        "quá trần 10000 ký tự mà Claude Code đưa nguyên vẹn tới model cùng prompt gõ tay — bớt ít nhất {} ký tự",
        len, len - 10000));
  };
  const int64_t plain = 11000 + around;
  // In smart mode the first prompt names each rule: "---\nRule ID: " more.
  const int64_t smart = plain + 2 * 16;

  auto r = call("PATCH", "/sessions/" + sid, rules.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal(plain));
  EXPECT_EQ(session(sid).value("prompt_prefix", "?"), "") << "nothing of a refused change is saved";
  json smartRules = rules;
  smartRules["remind_every"] = 3;
  r = call("PATCH", "/sessions/" + sid, smartRules.dump());
  EXPECT_EQ(r.body, refusal(smart));
  // Switched off, the texts reach no prompt and are kept.
  json off = rules;
  off["prompt_prefix_on"] = false;
  off["prompt_suffix_on"] = false;
  EXPECT_EQ(call("PATCH", "/sessions/" + sid, off.dump()).status, 200);
  EXPECT_EQ(session(sid).value("prompt_prefix", ""), prefix);

  // yarrowgate is typed its rules: no limit of Claude Code's applies.
  json other = spawned(call("POST", "/sessions", R"({"project":"demo","agent":"yarrowgate"})"));
  ASSERT_TRUE(other.contains("id")) << other.dump();
  r = call("PATCH", "/sessions/" + other["id"].get<std::string>(), rules.dump());
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);

  json project = {{"name", "demo"}, {"path", work_}};
  project.update(rules);
  r = call("PATCH", "/projects/demo", project.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal(plain));
  json added = project;
  added["name"] = "second";
  r = call("POST", "/projects", added.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refusal(plain));
  EXPECT_EQ(call("GET", "/projects").body.find("second"), std::string::npos) << "a refused project is not registered";

  // Rows written before the refusal existed.
  {
    auto st = openStore();
    ASSERT_TRUE(st);
    ASSERT_OK(store::Sessions(*st).SetSessionPromptTuning(sid, prefix, true, suffix, true, 0, true));
    ASSERT_OK(st->Close());
  }
  json renamed = rules;
  renamed["name"] = "đổi tên";
  r = call("PATCH", "/sessions/" + sid, renamed.dump());
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(session(sid).value("name", ""), "đổi tên");
  EXPECT_EQ(session(sid).value("prompt_suffix", ""), suffix);
  json longer = renamed;
  longer["prompt_suffix"] = suffix + "S";
  EXPECT_EQ(call("PATCH", "/sessions/" + sid, longer.dump()).body, refusal(plain + 1));
}

// A long paste typed into the terminal: the agent, as Claude Code does, keeps
// a context over 10000 characters in a file and shows only its start, so the
// rules must reach it short enough to be seen whole.
TEST_F(ClaudeHooksE2E, ALongPasteTypedInTheTerminalKeepsBothRulesInView) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  json rules = {{"prompt_prefix", "QUY TẮC ĐẦU"}, {"prompt_prefix_on", true}, {"prompt_suffix", "QUY TẮC CUỐI"},
                {"prompt_suffix_on", true}, {"remind_every", 0}};
  ASSERT_EQ(call("PATCH", "/sessions/" + sid, rules.dump()).status, 200);
  test::WsDialOptions opt;
  opt.headers = {{"Authorization", "Bearer " + token_}};
  std::string why;
  auto ws = test::connectWs(port_, "/sessions/" + sid + "/attach", opt, &why);
  ASSERT_TRUE(ws) << why;
  const std::string paste = "dán: " + std::string(10100, 'p');
  ASSERT_TRUE(ws->write("\x1b[200~" + paste + "\x1b[201~", true));
  ASSERT_TRUE(ws->write("\r", true));
  json got;
  ASSERT_TRUE(eventually([&] {
    for (const json& rec : records())
      if (rec.value("prompt", "") == paste) got = rec;
    return got.is_object();
  }, 30s)) << daemonOutput();
  const std::string context = got.value("context", "");
  EXPECT_NE(context.find("QUY TẮC ĐẦU"), std::string::npos) << context.substr(0, 300);
  EXPECT_NE(context.find("QUY TẮC CUỐI"), std::string::npos) << context.substr(0, 300);
  EXPECT_EQ(context.find("persisted-output"), std::string::npos) << context.substr(0, 300);
  EXPECT_EQ(context.find(paste), std::string::npos);
  ws->drop();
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

TEST_F(ClaudeHooksE2E, ASafeSessionRunsOnlyItsScriptsAndReadsOnlyItsFolders) {
  json s = spawnIdle(R"(,"safe":true)");
  const std::string sid = s["id"];
  // Started without the permission bypass and told its limits.
  std::vector<std::string> argv = startRecord(sid)["argv"];
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions"), argv.end());
  auto at = std::find(argv.begin(), argv.end(), "--append-system-prompt");
  ASSERT_NE(at, argv.end()) << startRecord(sid).dump();
  ASSERT_NE(at + 1, argv.end());
  EXPECT_TRUE((at + 1)->starts_with("CHẾ ĐỘ AN TOÀN: một hook PreToolUse chặn cứng")) << *(at + 1);

  auto run = hookAs("pretool", sid, preTool(sid, "Bash", {{"command", "python tellvane_safe/tools/report.py --all"}}));
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.header("Content-Type"), "application/json");
  EXPECT_EQ(run.body, kPreToolAllow);
  auto read = hookAs("pretool", sid, preTool(sid, "Read", {{"file_path", work_ + "/tellvane_safe/docs/a.md"}}));
  EXPECT_EQ(read.body, kPreToolAllow);

  auto write = hookAs("pretool", sid, preTool(sid, "Write", {{"file_path", "tellvane_safe/docs/a.md"}, {"content", "x"}}));
  EXPECT_EQ(decisionOf(write), "deny") << write.body;
  EXPECT_TRUE(reasonOf(write).starts_with("Chế độ an toàn: Write bị chặn hoàn toàn. Chỉ dùng được: ")) << write.body;
  // The shell would take the quotes away and run ../../x.py.
  auto quoted = hookAs("pretool", sid, preTool(sid, "Bash", {{"command", "python tellvane_safe/tools/'..'/'..'/x.py"}}));
  EXPECT_EQ(decisionOf(quoted), "deny") << quoted.body;
  EXPECT_TRUE(reasonOf(quoted).starts_with("Chế độ an toàn: lệnh có ký tự không được phép (')")) << quoted.body;

  // A body it cannot read is still a deny: anything but 2xx lets the tool run.
  auto big = hookAs("pretool", sid,
                    preTool(sid, "Write", {{"file_path", "tellvane_safe/docs/a.md"}, {"content", std::string(70000, 'x')}}));
  EXPECT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(decisionOf(big), "deny");
  EXPECT_TRUE(reasonOf(big).starts_with("Chế độ an toàn: không kiểm được lượt này (thân hook không đọc được). Chỉ dùng "
                                        "được: "))
      << big.body;
  auto broken = hook("pretool", sid, "Bearer " + hookCapability(sid), R"({"hook_event_name":"PreToolUse","tool_input":)");
  EXPECT_EQ(decisionOf(broken), "deny") << broken.body;
  // Without the capability nothing is decided.
  EXPECT_EQ(hook("pretool", sid, "Bearer x", preTool(sid, "Write", json::object()).dump()).status, 401);
}

// Claude Code runs the tool on any reply but a 200 with a deny, so every
// refusal of a safe session's call is a deny naming its reason; a session
// without a guard keeps its plain refusals.
TEST_F(ClaudeHooksE2E, ASafeSessionsRefusalsAreDenies) {
  const std::string safe = spawnIdle(R"(,"safe":true)")["id"];
  const std::string plain = spawnIdle()["id"];
  const std::string other = spawnIdle()["id"];
  const std::string otherConv = session(other)["claude_session_id"];
  struct Case {
    std::string name;
    json fields;
    int plain_status;
    std::string plain_error, why;
  };
  const std::vector<Case> cases = {
      {"another chat's conversation", {{"session_id", otherConv}}, 403, "Claude session belongs to another chat",
       "mã hội thoại Claude không thuộc cuộc chat này"},
      {"a conversation id that is no UUID", {{"session_id", "../../x"}}, 403, "Claude session does not match",
       "mã hội thoại Claude không thuộc cuộc chat này"},
      {"no conversation id", {{"session_id", ""}}, 403, "Claude session does not match",
       "mã hội thoại Claude không thuộc cuộc chat này"},
      {"another event", {{"hook_event_name", "PostToolUse"}}, 400, "unexpected hook event",
       "sự kiện hook không phải PreToolUse"},
      {"no event name", {{"hook_event_name", nullptr}}, 400, "unexpected hook event",
       "sự kiện hook không phải PreToolUse"},
  };
  for (const Case& c : cases) {
    for (const std::string& sid : {safe, plain}) {
      json body = preTool(sid, "Bash", {{"command", "python tellvane_safe/tools/report.py"}});
      body.update(c.fields);
      auto r = hookAs("pretool", sid, body);
      if (sid == plain) {
        EXPECT_EQ(r.status, c.plain_status) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, errorBody(c.plain_error)) << c.name;
        continue;
      }
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
      EXPECT_EQ(decisionOf(r), "deny") << c.name << ": " << r.body;
      EXPECT_TRUE(reasonOf(r).starts_with("Chế độ an toàn: không kiểm được lượt này (" + c.why + "). Chỉ dùng được: "))
          << c.name << ": " << r.body;
    }
  }
  // Nothing refused was adopted: the safe session's own call still passes.
  auto own = hookAs("pretool", safe, preTool(safe, "Bash", {{"command", "python tellvane_safe/tools/report.py"}}));
  EXPECT_EQ(own.body, kPreToolAllow);
}

TEST_F(ClaudeHooksE2E, ASessionMadeSafeIsGuardedFromItsNextToolCall) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  auto free = hookAs("pretool", sid, preTool(sid, "Bash", {{"command", "rm -rf build; make"}}));
  EXPECT_EQ(free.status, 204);
  EXPECT_EQ(free.body, "");
  auto big = hookAs("pretool", sid, preTool(sid, "Write", {{"content", std::string(70000, 'x')}}));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, errorBody("invalid PreToolUse hook body"));
  auto other = preTool(sid, "Bash", json::object());
  other["hook_event_name"] = "PostToolUse";
  EXPECT_EQ(hookAs("pretool", sid, other).body, errorBody("unexpected hook event"));

  json body = {{"name", s.value("name", "")}, {"safe", true}};
  auto patched = call("PATCH", "/sessions/" + sid, body.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto guarded = hookAs("pretool", sid, preTool(sid, "Bash", {{"command", "rm -rf build; make"}}));
  EXPECT_EQ(decisionOf(guarded), "deny") << guarded.body;
  EXPECT_TRUE(reasonOf(guarded).starts_with("Chế độ an toàn: lệnh có ký tự nối/chuyển hướng (;)")) << guarded.body;
  EXPECT_EQ(decisionOf(hookAs("pretool", sid, preTool(sid, "Write", {{"content", std::string(70000, 'x')}}))), "deny");
}

TEST_F(ClaudeHooksE2E, ACompactionOrAClearSendsTheZaloOnboardingAgain) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string key = "zalo.onboarded." + sid;
  auto st = openStore();
  ASSERT_TRUE(st);
  ASSERT_OK(store::Settings(*st).SetSetting(key, "1"));
  const std::string forgotten = "sẽ gửi lại hướng dẫn trước lô kế";

  json start = event(sid, "SessionStart");
  start["source"] = "startup";
  EXPECT_EQ(hookAs("sessionstart", sid, start).status, 204);
  EXPECT_EQ(store::Settings(*st).Setting(key, "?").value_or("!"), "1");

  start["source"] = " CLEAR ";
  auto cleared = hookAs("sessionstart", sid, start);
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(cleared.body, "");
  EXPECT_EQ(store::Settings(*st).Setting(key, "?").value_or("!"), "");
  EXPECT_EQ(occurrences(forgotten), 1u) << daemonOutput();
  // Never onboarded since: the empty flag is left alone and nothing is said.
  EXPECT_EQ(hookAs("sessionstart", sid, start).status, 204);
  EXPECT_EQ(occurrences(forgotten), 1u) << daemonOutput();

  ASSERT_OK(store::Settings(*st).SetSetting(key, "1"));
  json post = event(sid, "PostCompact");
  post["trigger"] = "auto";
  EXPECT_EQ(hookAs("postcompact", sid, post).status, 204);
  EXPECT_EQ(store::Settings(*st).Setting(key, "?").value_or("!"), "");
  EXPECT_EQ(occurrences(forgotten), 2u) << daemonOutput();
}

TEST_F(ClaudeHooksE2E, CompactionHooksMarkTheMemoryJournal) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string conv = s.value("claude_session_id", "");
  ASSERT_FALSE(conv.empty()) << s.dump();
  auto st = openStore();
  ASSERT_TRUE(st);

  // Nothing counted since the last batch: nothing to save.
  json pre = event(sid, "PreCompact");
  pre["trigger"] = "manual";
  pre["custom_instructions"] = "";
  auto quiet = hookAs("precompact", sid, pre);
  EXPECT_EQ(quiet.status, 204);
  EXPECT_EQ(quiet.body, "");
  EXPECT_EQ(occurrences("mở đợt ghi"), 0u) << daemonOutput();
  ASSERT_OK(store::MemJobs(*st).BumpMemCount(sid));
  ASSERT_OK(store::MemJobs(*st).BumpMemCount(sid));
  EXPECT_EQ(hookAs("precompact", sid, pre).status, 204);
  EXPECT_EQ(occurrences("mở đợt ghi"), 1u) << daemonOutput();
  EXPECT_NE(daemonOutput().find("count=2"), std::string::npos) << daemonOutput();

  // The batch opened under the agent's own warning.
  auto batchTyped = [&] {
    for (const json& r : records())
      if (r.value("prompt", "").starts_with("[BỘ NHỚ TELLVANE — AGENT BÁO SẮP NÉN NGỮ CẢNH] ")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(batchTyped, 30s)) << daemonOutput();
  ASSERT_TRUE(waitStatus(sid, "idle"));

  // The mark is where the journal's material ends: the transcript's end.
  json post = event(sid, "PostCompact");
  post["trigger"] = "auto";
  auto marked = hookAs("postcompact", sid, post);
  EXPECT_EQ(marked.status, 204);
  EXPECT_EQ(marked.body, "");
  auto mark = store::MemJobs(*st).MemCompactMark(sid);
  ASSERT_OK(mark);
  EXPECT_EQ(mark->conv, conv);
  const std::string transcript =
      test::readFile(claudeDir() + "/projects/" + session::claudeTranscriptDir(work_) + "/" + conv + ".jsonl");
  EXPECT_GT(mark->off, 0);
  EXPECT_EQ(mark->off, static_cast<int64_t>(transcript.size()));

  json wrong = event(sid, "PreCompact");
  auto refused = hookAs("postcompact", sid, wrong);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("unexpected hook event"));
  EXPECT_EQ(hookAs("sessionstart", sid, event(sid, "PostCompact")).status, 400);
  EXPECT_EQ(hook("precompact", sid, "Bearer nope", pre.dump()).body, errorBody("invalid PreCompact hook capability"));
}

}  // namespace
}  // namespace tv
