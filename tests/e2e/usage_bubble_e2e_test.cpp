// Usage limits and the bubble view with the real daemon on a temporary home
// and user home, over files written the way the agents write them: Claude
// Code's configuration file and transcript, Codex rollouts, OpenCode's and
// Hermes' databases and the gateway agent's chat file.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/sessions.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::tv::test::eventually;

const std::string kOwnConv = "0194a1b2-0000-7000-8000-000000000001";    // rollout with token events
const std::string kQuietConv = "0194a1b2-0000-7000-8000-000000000002";  // rollout without any
const std::string kOtherConv = "0194a1b2-0000-7000-8000-000000000003";  // the account's newest rollout
const std::string kMissingConv = "0194a1b2-0000-7000-8000-000000000009";
const std::string kBubbleClaudeConv = "5f0c2a9e-1111-4222-8333-444455556666";
const std::string kOpenCodeConv = "ses_bubbleFixture000001";

const std::string kFirstTurnNote =
    "Cuộc chat này chưa có hội thoại codex nào. Codex tự sinh id và chỉ ghi tệp sau lượt trả lời ĐẦU TIÊN, nên số "
    "của cuộc chat chỉ có sau khi bạn gõ một lượt. Số dư bên dưới là của cả tài khoản.";
const std::string kUnread = "Chưa đọc được transcript của phiên này; Bubble sẽ thử lại khi agent ghi xong lượt.";

std::string claudeFolderName(const std::string& cwd) {
  std::string out;
  for (unsigned char c : cwd) out += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '-';
  return out;
}

std::string jsonLines(const std::vector<json>& items) {
  std::string out;
  for (const json& j : items) out += j.dump() + "\n";
  return out;
}

json codexEvent(const std::string& ts, const json& payload) {
  return {{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}};
}

json tokenCount(const std::string& ts, double primary, std::optional<double> secondary, int64_t total) {
  json rate = {{"primary", {{"used_percent", primary}, {"window_minutes", 300}, {"resets_at", 1735815600}}},
               {"plan_type", "plus"},
               {"credits", {{"balance", "4.20"}}}};
  if (secondary) rate["secondary"] = {{"used_percent", *secondary}, {"window_minutes", 10080}, {"resets_at", 0}};
  json info = {{"total_token_usage",
                {{"input_tokens", total - 100}, {"cached_input_tokens", 50}, {"output_tokens", 100},
                 {"reasoning_output_tokens", 10}, {"total_tokens", total}}},
               {"last_token_usage", {{"total_tokens", 321}}},
               {"model_context_window", 272000}};
  return codexEvent(ts, {{"type", "token_count"}, {"info", info}, {"rate_limits", rate}});
}

class UsageBubbleE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    fs::create_directories(userHome());
    writeCodexFixtures();
    writeClaudeFixtures();
    writeHermesFixture();
    writeChatFile();
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store::Sessions rows(**st);
    auto add = [&](const std::string& sid, const std::string& agent, const std::string& conv,
                   const std::string& status = "exited") {
      store::Session s = test::sessionRow(sid, "demo", status);
      s.agent = agent;
      s.cwd = work_;
      s.claude_session_id = conv;
      ASSERT_OK(rows.AddSession(s));
    };
    add("1001", "codex", kOwnConv);
    add("1002", "codex", kQuietConv);
    // The tail of another conversation's id: it would match that rollout's name.
    add("1003", "codex", "8000-000000000003");
    add("1004", "codex", "");
    add("1005", "opencode", kOpenCodeConv);
    add("1006", "hermes", "", "failed");
    add("1007", "hermes", "a_b%c");
    add("1008", "yarrowgate", "");
    add("1009", "claude-code", kBubbleClaudeConv);
    add("1010", "codex", kMissingConv);
    add("1011", "aider", "");
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(startDaemon({"HOME=" + userHome(), "CODEX_HOME=" + tmp_.join("codex"),
                                         "XDG_DATA_HOME=" + tmp_.join("xdg"), "HERMES_HOME=" + tmp_.join("hermes")}));
  }

  std::string userHome() const { return tmp_.join("user"); }
  std::string codexRoot() const { return tmp_.join("codex/sessions"); }

  json getJSON(const std::string& path, int want = 200) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  void writeCodexFixtures() {
    auto rollout = [&](const std::string& day, const std::string& conv, const std::string& text, time_t mtime) {
      const std::string path =
          codexRoot() + "/" + day + "/rollout-" + day.substr(0, 4) + "-01-02T10-00-00-" + conv + ".jsonl";
      test::writeFile(path, text);
      struct utimbuf t {mtime, mtime};
      ASSERT_EQ(::utime(path.c_str(), &t), 0);
    };
    const json meta = {{"timestamp", "2025-01-02T10:00:00.000Z"},
                       {"type", "session_meta"},
                       {"payload", {{"id", kOwnConv}, {"cwd", work_}, {"originator", "codex_cli_rs"}}}};
    const json env = {{"timestamp", "2025-01-02T10:00:00.100Z"},
                      {"type", "response_item"},
                      {"payload",
                       {{"type", "message"},
                        {"role", "user"},
                        {"content", {{{"type", "input_text"}, {"text", "<environment_context>x</environment_context>"}}}}}}};
    rollout("2025/01/02", kOwnConv,
            jsonLines({meta, env,
                   codexEvent("2025-01-02T10:00:01.000Z", {{"type", "user_message"}, {"message", "sửa lỗi build"}}),
                   tokenCount("2025-01-02T10:00:02.000Z", 10, 3.0, 1000),
                   codexEvent("2025-01-02T10:00:03.000Z", {{"type", "agent_message"}, {"message", "Đã sửa."}}),
                   tokenCount("2025-01-02T10:00:05.000Z", 42.5, std::nullopt, 2000)}),
            1700000000);
    rollout("2025/01/02", kQuietConv,
            jsonLines({meta, codexEvent("2025-01-02T11:00:00.000Z", {{"type", "user_message"}, {"message", "chưa trả lời"}})}),
            1700000100);
    rollout("2025/01/03", kOtherConv, jsonLines({meta, tokenCount("2025-01-03T09:00:00.000Z", 88.4, 51.5, 9000)}),
            1800000000);
  }

  void writeClaudeFixtures() {
    // The user's own ~/.claude.json belongs to another account than the
    // configuration folder the daemon is given.
    test::writeFile(userHome() + "/.claude.json",
                    R"({"cachedUsageUtilization":{"fetchedAtMs":1,"utilization":{"five_hour":{"utilization":99}}}})");
    const std::string dir = claudeDir() + "/projects/" + claudeFolderName(work_);
    test::writeFile(dir + "/" + kBubbleClaudeConv + ".jsonl",
                    R"({"type":"summary","summary":"x"}
{"type":"user","message":{"role":"user","content":"đọc README"}}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Đang đọc."},{"type":"tool_use","name":"Read"}]}}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"..."}]}}
{"type":"assistant","isSidechain":true,"message":{"content":"side"}}
{"type":"assistant","message":{"content":[{"type":"text","text":"Xong."}]}}
)");
  }

  void writeHermesFixture() {
    fs::create_directories(tmp_.join("hermes"));
    auto db = store::Db::open(tmp_.join("hermes/state.db"), false);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_OK(db->execScript(R"(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, source TEXT, title TEXT, started_at REAL);
      CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT,
                             timestamp REAL, active INTEGER DEFAULT 1);
      INSERT INTO sessions VALUES ('h-bare', 'cli', '1006', 300), ('h-numbered', 'cli', '1006 #2', 100),
                                  ('h-literal', 'cli', 'a_b%c #1', 100), ('h-wild', 'cli', 'aXbYYc #1', 900);
      INSERT INTO messages (session_id, role, content, timestamp, active) VALUES
        ('h-bare', 'user', 'bare title', 1, 1),
        ('h-numbered', 'user', 'câu hỏi', 1, 1),
        ('h-numbered', 'tool', 'tool output', 2, 1),
        ('h-numbered', 'assistant', 'đã bỏ', 3, 0),
        ('h-numbered', 'assistant', 'câu trả lời', 4, NULL),
        ('h-literal', 'user', 'literal', 1, 1),
        ('h-wild', 'user', 'wildcard', 1, 1);
    )"));
  }

  void writeChatFile() {
    test::writeFile(home_ + "/yarrowgate/sessions/1008.json",
                    json{{"__yarrow__", 1},
                         {"model", "gpt-5"},
                         {"messages",
                          {{{"role", "system"}, {"content", "be brief"}},
                           {{"role", "user"}, {"content", "chào"}},
                           {{"role", "assistant"}, {"content", "xin chào"}}}}}
                        .dump());
  }
};

TEST_F(UsageBubbleE2E, CodexUsageNeedsTheSessionAndFallsBackToTheAccount) {
  ASSERT_NO_FATAL_FAILURE(start());
  json none = getJSON("/agents/codex/usage");
  EXPECT_EQ(none, json::parse(R"({"agent":"codex","has_data":false,"note":"Cần biết là cuộc chat nào: codex ghi số token vào tệp của từng hội thoại, không phải một chỗ chung như Claude."})"));

  // The session's own conversation: its last token event, whose missing
  // weekly window drops the earlier one.
  json own = getJSON("/agents/codex/usage?sid=1001");
  EXPECT_EQ(own, json::parse(R"({"agent":"codex","has_data":true,"fetched_at_ms":1735812005000,
      "limits":[{"kind":"session","percent":43,"resets_at":"2025-01-02T11:00:00Z"}],
      "tokens":{"input":1900,"cached":50,"output":100,"reasoning":10,"total":2000},
      "last_total":321,"context_window":272000,"credits":"4.20","plan_type":"plus"})"));

  // No token event in its conversation, no conversation, or an id that is
  // no Codex conversation id: the newest rollout's account-wide figures,
  // without that other conversation's tokens.
  const json account = json::parse(R"({"agent":"codex","has_data":true,"fetched_at_ms":1735894800000,
      "limits":[{"kind":"session","percent":88,"resets_at":"2025-01-02T11:00:00Z"},{"kind":"weekly_all","percent":52}],
      "credits":"4.20","plan_type":"plus"})");
  for (const std::string sid : {"1002", "1003", "1004"}) {
    SCOPED_TRACE(sid);
    json got = getJSON("/agents/codex/usage?sid=" + sid);
    EXPECT_EQ(got.value("note", ""), kFirstTurnNote);
    got.erase("note");
    EXPECT_EQ(got, account);
  }
  json missing = getJSON("/agents/codex/usage?sid=4242", 404);
  EXPECT_EQ(missing["error"], "session \"4242\" not found");

  // Without any rollout holding a token event the note stays, without figures.
  fs::remove_all(codexRoot() + "/2025/01/03");
  EXPECT_EQ(getJSON("/agents/codex/usage?sid=1004"),
            (json{{"agent", "codex"}, {"has_data", false}, {"note", kFirstTurnNote}}));
}

TEST_F(UsageBubbleE2E, ClaudeUsageComesFromTheConfigurationFolderInUse) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string path = claudeDir() + "/.claude.json";
  struct Case {
    std::string name, file;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the limits list",
       R"({"oauthAccount":{"emailAddress":"a@b"},"cachedUsageUtilization":{"fetchedAtMs":1735689600000,"utilization":{
           "five_hour":{"utilization":1},"limits":[{"kind":"session","percent":37,"severity":"warning",
           "resets_at":"2025-01-01T05:00:00Z","scope":{"model":{"display_name":"Opus"}}}]}}})",
       200,
       R"({"agent":"claude-code","has_data":true,"fetched_at_ms":1735689600000,"limits":[{"kind":"session","percent":37,"severity":"warning","resets_at":"2025-01-01T05:00:00Z","scope":"Opus"}]})"},
      {"the windows",
       R"({"cachedUsageUtilization":{"fetchedAtMs":7,"utilization":{"five_hour":{"utilization":20,"resets_at":"r5"},
           "seven_day":{"utilization":70,"resets_at":"r7"}}}})",
       200,
       R"({"agent":"claude-code","has_data":true,"fetched_at_ms":7,"limits":[{"kind":"session","percent":20,"resets_at":"r5"},{"kind":"weekly_all","percent":70,"resets_at":"r7"}]})"},
      {"no cache", R"({"numStartups":1})", 200,
       R"({"agent":"claude-code","has_data":false,"note":"Claude Code chưa ghi số hạn mức nào vào cache. Chạy một lượt chat rồi mở lại."})"},
      {"a fraction percent",
       R"({"cachedUsageUtilization":{"utilization":{"limits":[{"kind":"session","percent":37.5}]}}})", 503,
       R"({"error":"chưa đọc được hạn mức từ Claude Code"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path, c.file);
    EXPECT_EQ(getJSON("/agents/claude-code/usage", c.status), json::parse(c.want));
  }
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("hạn mức: đọc cache Claude thất bại") != std::string::npos; }));

  EXPECT_EQ(getJSON("/agents/opencode/usage"),
            json::parse(R"({"agent":"opencode","has_data":false,"note":"Agent này không báo hạn mức ở chỗ nào TellVane đọc được."})"));
  EXPECT_EQ(getJSON("/agents/whatever/usage")["agent"], "whatever");
}

TEST_F(UsageBubbleE2E, BubblesOfEveryAgentFromItsOwnStore) {
  // OpenCode keeps its database in WAL mode and open while it runs.
  fs::create_directories(tmp_.join("xdg/opencode"));
  auto oc = store::Db::open(tmp_.join("xdg/opencode/opencode.db"), false);
  ASSERT_TRUE(oc.has_value()) << oc.error().message();
  ASSERT_OK(oc->execScript("PRAGMA journal_mode=WAL;"));
  ASSERT_OK(oc->execScript(R"(
    CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_created INTEGER);
    CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);
    CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT);
    INSERT INTO message VALUES
      ('msg_1', 'ses_bubbleFixture000001', 1, '{"role":"user","time":{"created":1}}'),
      ('msg_2', 'ses_bubbleFixture000001', 2, '{"role":"assistant","modelID":"m"}'),
      ('msg_3', 'ses_bubbleFixture000001', 3, '{"role":"assistant"}'),
      ('msg_9', 'ses_other000000000000001', 1, '{"role":"user"}');
    INSERT INTO part VALUES
      ('prt_1', 'msg_1', 'ses_bubbleFixture000001', 1, '{"type":"text","text":"liệt kê tệp"}'),
      ('prt_2', 'msg_2', 'ses_bubbleFixture000001', 2, '{"type":"tool","tool":"bash","state":{"status":"completed"}}'),
      ('prt_3', 'msg_2', 'ses_bubbleFixture000001', 3, '{"type":"step-finish"}'),
      ('prt_5', 'msg_3', 'ses_bubbleFixture000001', 5, '{"type":"text","text":"a.txt"}'),
      ('prt_4', 'msg_3', 'ses_bubbleFixture000001', 4, '{"type":"text","text":"Có hai tệp:"}'),
      ('prt_9', 'msg_9', 'ses_other000000000000001', 1, '{"type":"text","text":"not this one"}');
  )"));
  ASSERT_NO_FATAL_FAILURE(start());

  struct Case {
    std::string sid;
    std::string turns;  // JSON list
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"1001", R"([{"prompt":"sửa lỗi build","response":"Đã sửa."}])", ""},
      {"1005", R"([{"prompt":"liệt kê tệp","response":"Có hai tệp:\na.txt"}])", ""},
      {"1006", R"([{"prompt":"câu hỏi","response":"câu trả lời"}])", ""},  // titled with its session id
      {"1007", R"([{"prompt":"literal"}])", ""},
      {"1008", R"([{"prompt":"chào","response":"xin chào"}])", ""},
      {"1009", R"([{"prompt":"đọc README","response":"Đang đọc.\n\nXong."}])", ""},
      {"1010", "[]", kUnread},
      {"1004", "[]", "Agent chưa ghi mã hội thoại; Bubble sẽ tự có lịch sử sau lượt trả lời đầu tiên."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    json b = getJSON("/sessions/" + c.sid + "/bubble");
    EXPECT_EQ(b["ok"], true);
    EXPECT_EQ(b["supported"], true);
    EXPECT_EQ(b["waiting"], false);
    EXPECT_EQ(b["waiting_input"], false);
    EXPECT_EQ(b["turns"], json::parse(c.turns));
    EXPECT_EQ(b.value("reason", ""), c.reason);
  }
  json plain = getJSON("/sessions/1011/bubble");
  EXPECT_EQ(plain["supported"], false);
  EXPECT_EQ(plain["turns"], json::array());
  EXPECT_EQ(getJSON("/sessions/4242/bubble", 404)["error"], "session 4242 not found");

  // Every call reads afresh: a new answer in the rollout shows at once.
  test::writeFile(codexRoot() + "/2025/01/02/rollout-2025-01-02T10-00-00-" + kOwnConv + ".jsonl",
                  test::readFile(codexRoot() + "/2025/01/02/rollout-2025-01-02T10-00-00-" + kOwnConv + ".jsonl") +
                      codexEvent("2025-01-02T10:01:00.000Z", {{"type", "agent_message"}, {"message", "Thêm."}}).dump() +
                      "\n");
  EXPECT_EQ(getJSON("/sessions/1001/bubble")["turns"],
            json::parse(R"([{"prompt":"sửa lỗi build","response":"Đã sửa.\n\nThêm."}])"));
}

TEST_F(UsageBubbleE2E, WaitingFollowsTheStatusOfALiveSession) {
  ASSERT_NO_FATAL_FAILURE(start());
  json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty()) << s.dump();
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
  const std::string gate = tmp_.join("gate");
  test::RawConn conn(port_);
  ASSERT_TRUE(conn.send(request("POST", "/sessions/" + sid + "/prompt",
                                json{{"text", "::wait-file " + gate + " 90\nkể chuyện"}}.dump())));
  ASSERT_EQ(conn.readHeader().status, 200);
  // The agent's transcript has the prompt while it is still answering.
  ASSERT_TRUE(eventually([&] {
    json b = getJSON("/sessions/" + sid + "/bubble");
    return b["waiting"] == true && b["turns"].size() == 1;
  })) << daemonOutput();
  json busy = getJSON("/sessions/" + sid + "/bubble");
  EXPECT_EQ(busy["status"], "running");
  EXPECT_EQ(busy["agent"], "claude-code");
  EXPECT_EQ(busy["waiting_input"], false);
  EXPECT_EQ(busy["turns"][0]["prompt"], "::wait-file " + gate + " 90\nkể chuyện");
  test::writeFile(gate, "");
  ASSERT_TRUE(eventually([&] { return getJSON("/sessions/" + sid + "/bubble")["waiting"] == false; }));
  EXPECT_EQ(getJSON("/sessions/" + sid + "/bubble")["status"], "idle");
}

}  // namespace
}  // namespace tv
