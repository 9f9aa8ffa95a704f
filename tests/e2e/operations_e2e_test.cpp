// The operations ledger on the real daemon: a home whose store holds
// operations, events, traces and knowledge-base evidence, and whose user
// folder holds the agents' own transcripts (a Claude Code project
// transcript, a Codex rollout). The list with its filters and refusals, one
// operation with its trace and decision summary, the traces the start-up
// reconciliation settles, and the health cards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/kb_reads.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kClaudeConv = "5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6";
constexpr std::string_view kCodexConv = "019a7f3e-2222-7333-8444-555566667777";
// Claude Code keeps the transcripts of /srv/shop in this folder.
constexpr std::string_view kShopFolder = "-srv-shop";

std::string opsClaudeLine(std::string_view role, std::string_view text) {
  return json{{"type", role}, {"message", {{"content", text}}}}.dump() + "\n";
}
std::string opsCodexLine(std::string_view kind, std::string_view text) {
  return json{{"type", "event_msg"}, {"payload", {{"type", kind}, {"message", text}}}}.dump() + "\n";
}

class OperationsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    user_ = tmp_.join("user");
    fs::create_directories(home_);
    fs::create_directories(user_);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
  }

  std::string claudeTranscript() const {
    return fmt::format("{}/.claude/projects/{}/{}.jsonl", user_, kShopFolder, kClaudeConv);
  }
  std::string codexRollout() const {
    return fmt::format("{}/.codex/sessions/2026/03/05/rollout-2026-03-05T08-00-00-{}.jsonl", user_, kCodexConv);
  }

  void addSession(const std::string& sid, const std::string& name, const std::string& agent, std::string_view conv) {
    store::Session s = test::sessionRow(sid, "shop", "exited");
    s.name = name;
    s.agent = agent;
    s.cwd = "/srv/shop";
    s.claude_session_id = std::string(conv);
    ASSERT_OK(store::Sessions(*st_).AddSession(s));
  }
  // An operation of `kind` created `age` ago, then moved through `states`.
  std::string addOp(const std::string& kind, const std::string& source, const std::string& sid,
                    std::chrono::seconds age, const std::vector<std::string>& steps = {},
                    const std::string& input = "khách hỏi giá") {
    store::Operation op;
    op.id = store::OperationID(kind, source);
    op.source_kind = kind;
    op.source_id = source;
    op.sid = sid;
    op.title = "Lô Zalo: t-" + source;
    op.input = input;
    op.created_at = Time::fromUnix(Time::now().unix() - age.count());
    store::Operations ops(*st_);
    EXPECT_TRUE(ops.EnsureOperation(op).has_value());
    for (const std::string& step : steps) {
      if (step == "start") {
        EXPECT_OK(ops.StartOperation(op.id, Time::now()));
      } else if (step.starts_with("event:")) {
        const std::string rest = step.substr(6);
        const size_t bar = rest.find('|');
        EXPECT_OK(ops.AddOperationEvent(op.id, rest.substr(0, bar), bar == std::string::npos ? "" : rest.substr(bar + 1),
                                        Time::now()));
      } else {
        const size_t bar = step.find('|');
        const std::string state = step.substr(0, bar);
        EXPECT_OK(ops.SettleOperation(op.id, state, state == "completed" ? "sent" : state,
                                      bar == std::string::npos ? "" : step.substr(bar + 1), Time::now()));
      }
    }
    return op.id;
  }
  void addTrace(const std::string& id, const std::string& adapter, std::string_view conv, std::optional<int64_t> start,
                std::optional<int64_t> end = std::nullopt, const std::string& state = "pending",
                const std::string& reason = "") {
    store::OperationTrace t;
    t.operation_id = id;
    t.adapter = adapter;
    t.conversation_id = std::string(conv);
    t.cwd = "/srv/shop";
    t.start_offset = start;
    t.end_offset = end;
    t.state = state;
    t.reason = reason;
    ASSERT_OK(store::Operations(*st_).BeginOperationTrace(t));
  }

  void startDaemon() {
    st_.reset();  // only the daemon writes the store while it runs
    test::DaemonOptions opt;
    opt.home = home_;
    opt.env = {"HOME=" + user_};
    opt.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "TELLVANE_ZALO_KB_DIRS"};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->ready()) << daemon_->startError() << daemon_->output();
  }
  void stopDaemon() {
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
    daemon_.reset();
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
  }
  json get(const std::string& path, int want = 200) const {
    auto r = daemon_->call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::vector<std::string> ids(const std::string& path) const {
    std::vector<std::string> out;
    json page = get(path);
    if (page["operations"].is_array())
      for (const json& op : page["operations"]) out.push_back(op["id"]);
    return out;
  }

  test::TempDir tmp_;
  std::string home_, user_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(OperationsE2E, TheListWithItsFiltersOrderAndRefusals) {
  addSession("1001", "Hỗ trợ shop", "claude-code", kClaudeConv);
  const std::string running = addOp("zalo_batch", "old-running", "1001", std::chrono::hours(24 * 30), {"start"});
  const std::string queued = addOp("zalo_batch", "queued", "1001", std::chrono::hours(2));
  const std::string novault = addOp("zalo_batch", "novault", "1001", std::chrono::seconds(1),
                                    {"event:kb_novault|Không có Knowledge Base nào đang đọc được cho lô này.",
                                     "completed"});
  const std::string unreachable = addOp("zalo_batch", "unreach", "", std::chrono::seconds(5),
                                        {"event:kb_novault|Knowledge Base không truy cập được: /kb/x.", "failed|pump"});
  const std::string served = addOp("zalo_batch", "served", "", std::chrono::seconds(3),
                                   {"event:kb_served|Kho tri thức đã đưa sẵn đoạn khớp.", "completed"});
  const std::string run = addOp("schedule_run", "r1", "", std::chrono::seconds(2), {"start", "skipped|busy"});
  startDaemon();

  for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{
           {"limit=0", "limit không hợp lệ"},
           {"limit=101", "limit không hợp lệ"},
           {"offset=-1", "offset không hợp lệ"},
           {"created_after=2026-03-01", "created_after không hợp lệ"},
           {"kb_outcome=cloudy", "kb_outcome không hợp lệ"}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(get("/operations?" + query, 400), (json{{"error", text}}));
  }

  json all = get("/operations?limit=");
  EXPECT_EQ(all["total"], 6);
  ASSERT_EQ(all["operations"].size(), 6u);
  // Running before queued before the rest, whatever their age; newest first within.
  EXPECT_EQ(ids("/operations"), (std::vector<std::string>{running, queued, novault, run, served, unreachable}));
  for (const json& op : all["operations"]) EXPECT_FALSE(op.contains("input")) << op.dump();
  EXPECT_EQ(all["operations"][0]["session_name"], "Hỗ trợ shop");
  EXPECT_EQ(all["operations"][0]["session_status"], "exited");
  EXPECT_EQ(all["operations"][0]["agent"], "claude-code");  // copied from the session
  EXPECT_EQ(all["operations"][0]["project"], "shop");

  EXPECT_EQ(ids("/operations?kb_outcome=unreachable"), ids("/operations?kb_outcome=novault"));
  EXPECT_EQ(ids("/operations?kb_outcome=novault"), (std::vector<std::string>{novault, unreachable}));
  EXPECT_EQ(ids("/operations?kb_outcome=served"), (std::vector<std::string>{served}));
  EXPECT_EQ(ids("/operations?source_kind=schedule_run&state=skipped"), (std::vector<std::string>{run}));
  EXPECT_EQ(ids("/operations?sid=%201001%20"), (std::vector<std::string>{running, queued, novault}));
  EXPECT_EQ(ids("/operations?limit=2&offset=1"), (std::vector<std::string>{queued, novault}));
  const Time tenMinutesAgo = Time::fromUnix(Time::now().unix() - 600);
  EXPECT_EQ(ids("/operations?created_after=" + formatRFC3339(tenMinutesAgo)),
            (std::vector<std::string>{novault, run, served, unreachable}));

  json empty = get("/operations?source_kind=nothing");
  EXPECT_TRUE(empty["operations"].is_null()) << empty.dump();
  EXPECT_EQ(empty["total"], 0);

  EXPECT_EQ(get("/operations/%20%20", 404), (json{{"error", "không thấy việc vận hành"}}));
  EXPECT_EQ(get("/operations/zalo_batch:nope", 404), (json{{"error", "không thấy việc vận hành"}}));
  json detail = get("/operations/%20" + running);
  EXPECT_EQ(detail["operation"]["id"], running);
  EXPECT_EQ(detail["operation"]["input"], "khách hỏi giá");
  EXPECT_EQ(detail["decision_summary"]["decision"],
            (json{{"state", "observed"}, {"action", "Đang xử lý"}, {"reply_count", 0}}));
}

TEST_F(OperationsE2E, TracesFromTheAgentsOwnTranscripts) {
  addSession("1001", "Hỗ trợ shop", "claude-code", kClaudeConv);
  addSession("1002", "Codex", "codex", kCodexConv);
  addSession("1003", "Hermes", "hermes", "h-1");

  // The Claude transcript: earlier turns, then what the settled batch saw
  // written (its own prompt and answers, an operator's turn), then a line
  // still being written.
  const std::string before = opsClaudeLine("user", "chào") + opsClaudeLine("assistant", "chào anh");
  const std::string during = opsClaudeLine("user", "[Tin gom #12 từ nhóm Shop]\nA: giá?") +
                             opsClaudeLine("assistant", "đã trả lời lô") + opsClaudeLine("user", "kiểm kho giúp") +
                             opsClaudeLine("assistant", "kho còn 3");
  test::writeFile(claudeTranscript(), before + during + R"({"type":"assistant","message":{"content":"đang vi)");
  const int64_t start = static_cast<int64_t>(before.size());
  const int64_t complete = start + static_cast<int64_t>(during.size());

  const std::string grown = addOp("zalo_batch", "grown", "1001", std::chrono::minutes(5),
                                  {"start", "event:reply_sent|50k ạ", "event:reply_sent|", "event:reply_sent|còn hàng",
                                   "completed"});
  addTrace(grown, "claude-code", kClaudeConv, start);
  const std::string still = addOp("zalo_batch", "still", "1001", std::chrono::minutes(4), {"completed"});
  addTrace(still, "claude-code", kClaudeConv, complete);
  const std::string context = addOp("zalo_batch", "context", "1001", std::chrono::minutes(3), {"completed"}, "");

  const std::string rollout = opsCodexLine("user_message", "tóm tắt đơn") + opsCodexLine("agent_message", "3 đơn mới");
  test::writeFile(codexRollout(), R"({"type":"session_meta","payload":{}})"
                        "\n" +
                            rollout);
  const int64_t codexStart = static_cast<int64_t>(fs::file_size(codexRollout()) - rollout.size());
  const std::string codex = addOp("schedule_run", "r7", "1002", std::chrono::minutes(2),
                                  {"start", "failed|exit status 2"});
  addTrace(codex, "codex", kCodexConv, codexStart, static_cast<int64_t>(fs::file_size(codexRollout())), "exact");
  const std::string hermes = addOp("zalo_batch", "hermes", "1003", std::chrono::minutes(1), {"completed"});
  addTrace(hermes, "hermes", "h-1", std::nullopt, std::nullopt, "unsupported",
           "Agent này chưa có bộ đọc transcript chuẩn.");
  const std::string isolated = addOp("schedule_run", "r8", "", std::chrono::seconds(30), {"start", "completed|ok"});
  addTrace(isolated, "", "", std::nullopt, std::nullopt, "unavailable",
           "Lượt lịch chạy tách phiên nên không có transcript session.");
  store::KBRead kb;
  kb.operation_id = grown;
  kb.sid = "1001";
  kb.channel = "zalo_batch";
  kb.outcome = "served";
  kb.delivery = "prepared";
  kb.terms = std::vector<std::string>{"giá"};
  ASSERT_OK(store::KbReads(*st_).SaveKBRead(kb));
  startDaemon();

  // The start-up reconciliation settles the grown trace, up to its last complete line.
  json exact;
  ASSERT_TRUE(test::eventually([&] {
    exact = get("/operations/" + grown);
    return exact["trace"]["mode"] == "exact";
  })) << exact.dump(1);
  EXPECT_EQ(exact["trace"],
            (json{{"mode", "exact"},
                  {"label", "Hội thoại của Lô"},
                  {"turns", {{{"role", "user"}, {"text", "kiểm kho giúp"}}, {{"role", "agent"}, {"text", "kho còn 3"}}}}}));
  EXPECT_EQ(exact["decision_summary"]["decision"],
            (json{{"state", "observed"}, {"action", "Hoàn tất"}, {"reply_count", 3}, {"last_reply", "còn hàng"}}));
  EXPECT_EQ(exact["decision_summary"]["analysis"],
            (json{{"state", "observed"},
                  {"summary", "Yêu cầu đã tiếp nhận vào session Hỗ trợ shop."},
                  {"evidence", {"Lô không ghi nhận bước tra kho."}}}));
  EXPECT_EQ(exact["decision_summary"]["disclaimer"],
            "Tóm tắt từ dữ liệu vận hành đã ghi; không phải suy luận nội bộ của agent.");
  ASSERT_EQ(exact["kb_reads"].size(), 1u);
  EXPECT_EQ(exact["kb_reads"][0]["outcome"], "served");
  EXPECT_FALSE(exact.contains("kb_reads_error"));
  ASSERT_EQ(exact["events"].size(), 6u);
  EXPECT_EQ(exact["events"][0]["kind"], "created");
  EXPECT_EQ(exact["events"][5]["kind"], "completed");

  // The transcript had not grown past this one's start: it stays pending.
  EXPECT_EQ(get("/operations/" + still)["trace"],
            (json{{"mode", "pending"},
                  {"label", "Trace hội thoại đang chờ chốt"},
                  {"reason", "Đang chờ transcript gốc ghi đủ một lượt hoàn chỉnh."},
                  {"turns", json::array()}}));

  json ctx = get("/operations/" + context);
  EXPECT_EQ(ctx["trace"]["mode"], "session_context");
  EXPECT_EQ(ctx["trace"]["label"], "Hội thoại gần đây của session — context tham khảo");
  EXPECT_EQ(ctx["trace"]["turns"],
            (json{{{"role", "user"}, {"text", "chào"}}, {{"role", "agent"}, {"text", "chào anh"}},
                  {{"role", "user"}, {"text", "kiểm kho giúp"}}, {{"role", "agent"}, {"text", "kho còn 3"}}}));
  EXPECT_EQ(ctx["decision_summary"]["analysis"]["state"], "unavailable");
  EXPECT_EQ(ctx["decision_summary"]["analysis"]["summary"], "Lô không lưu nội dung đầu vào.");

  json cx = get("/operations/" + codex);
  EXPECT_EQ(cx["trace"]["mode"], "exact");
  EXPECT_EQ(cx["trace"]["turns"],
            (json{{{"role", "user"}, {"text", "tóm tắt đơn"}}, {{"role", "agent"}, {"text", "3 đơn mới"}}}));
  EXPECT_EQ(cx["decision_summary"]["decision"],
            (json{{"state", "observed"}, {"action", "Dừng vì lỗi"}, {"reason", "exit status 2"}, {"reply_count", 0}}));
  EXPECT_EQ(cx["kb_reads"], json::array());

  EXPECT_EQ(get("/operations/" + hermes)["trace"]["label"], "Trace hội thoại không được hỗ trợ");
  json iso = get("/operations/" + isolated);
  EXPECT_EQ(iso["trace"]["mode"], "unavailable");
  EXPECT_EQ(iso["trace"]["label"], "Trace hội thoại chưa khả dụng");
  EXPECT_EQ(iso["trace"]["reason"], "Lượt lịch chạy tách phiên nên không có transcript session.");
}

TEST_F(OperationsE2E, HealthCards) {
  startDaemon();
  json h = get("/operations/health");
  ASSERT_EQ(h["components"].size(), 5u) << h.dump();
  std::vector<std::string> codes;
  for (const json& c : h["components"]) codes.push_back(c["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"llm", "zalo", "kb", "scheduler", "update"}));
  EXPECT_EQ(h["components"][0], (json{{"code", "llm"},
                                      {"name", "LLM"},
                                      {"state", "warn"},
                                      {"summary", "chưa có tài khoản hoặc API key"},
                                      {"link", "/?open=llm"}}));
  EXPECT_EQ(h["components"][1]["state"], "warn");
  EXPECT_EQ(h["components"][1]["summary"], "0/1 tài khoản đã kết nối");
  EXPECT_EQ(h["components"][3]["state"], "ok");
  EXPECT_EQ(h["components"][4]["summary"], "không có cập nhật đang chờ");
  EXPECT_TRUE(parseRFC3339(h["at"].get<std::string>()).has_value());
  stopDaemon();

  ASSERT_OK(store::Settings(*st_).SetSetting("zalo.zca.accounts.v1", R"({"version":2,"accounts":[]})"));
  addSession("1001", "s", "claude-code", kClaudeConv);
  // A disabled job whose last run failed.
  ASSERT_OK(test::execSQL(*st_,
                          "INSERT INTO scheduler_job(id, name, target_sid, enabled, schedule_kind, action_mode, "
                          "timezone, prompt, last_status, created_at, updated_at) VALUES('j1', 'Báo cáo', '1001', 0, "
                          "'daily', 'inject', 'UTC', 'p', 'failed', '2026-01-01T00:00:00.000000000Z', "
                          "'2026-01-01T00:00:00.000000000Z')"));
  startDaemon();
  h = get("/operations/health");
  EXPECT_EQ(h["components"][1]["state"], "error");
  EXPECT_EQ(h["components"][1]["summary"], "không đọc được cấu hình tài khoản");
  EXPECT_EQ(h["components"][3]["state"], "warn") << h.dump();
  EXPECT_EQ(h["components"][3]["summary"], "0 lịch bật; 1 lần lỗi gần nhất");
}

}  // namespace
}  // namespace tv
