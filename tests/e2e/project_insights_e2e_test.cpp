// Project search, metrics and token usage, and the operation alerts, on the
// real daemon: a home whose store holds sessions and operations, whose
// settings hold a hand-off ledger, and whose user folder holds the agents'
// own transcripts (Claude Code project transcripts, a Codex rollout).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session/claude_transcripts.h"
#include "store/operations.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace tv::insights_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kInsightConvA = "5b0e7c44-1f2a-4d3b-8c9e-a1b2c3d4e5f6";
// Used by sessions that must not contribute: an OpenCode session, and in the search test a session
// of another project.
constexpr std::string_view kInsightConvB = "7c1d2e3f-0000-4111-8222-333344445555";
// Ends up in the rollout's file name as well as in the session row, which is how the two are tied
// together.
constexpr std::string_view kInsightCodexConv = "019a7f3e-2222-7333-8444-555566667777";

// Creates the parent folders first, since opening a stream does not. The temporary stream closes
// at the end of the statement, so the data is on disk before the daemon starts; binary mode keeps
// the bytes as given.
void insightWrite(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One transcript record as a JSON line. The role is written twice, as the record's type and inside
// the message, and the closing newline lets calls be joined into a file.
std::string insightClaudeTurn(std::string_view role, std::string_view text) {
  return json{{"type", role}, {"message", {{"role", role}, {"content", text}}}}.dump() + "\n";
}

// An assistant record with token counts, in the order input, output, cache read, cache write.
// Calling it again with the same id gives several records for one message, and `side` marks a
// record as a subagent's.
std::string insightClaudeUsage(const std::string& id, int in, int out, int cr, int cw, bool side = false) {
  return json{{"type", "assistant"},
              {"isSidechain", side},
              {"message",
               {{"id", id},
                {"content", "ok"},
                {"usage",
                 {{"input_tokens", in},
                  {"output_tokens", out},
                  {"cache_read_input_tokens", cr},
                  {"cache_creation_input_tokens", cw}}}}}}
             .dump() +
         "\n";
}

// Builds one ledger entry. The request text mentions kiwi whatever the title is, so any task made
// here would match that search unless its project rules it out. Created and updated times are
// separate so that tests can place them on different sides of a time window.
json insightTask(const std::string& id, const std::string& project, const std::string& title, const std::string& state,
                 const Time& created, const Time& updated, int revision, json versions, std::string accepted = "") {
  json t = {{"id", id},
            {"revision", revision},
            {"project", project},
            {"title", title},
            {"request", "Khách cần báo giá kiwi nhập khẩu"},
            {"result", ""},
            {"evidence", ""},
            {"source", {{"id", "1001"}, {"name", "a"}, {"agent", "claude-code"}, {"cwd", "/x"}, {"created", formatRFC3339Nano(created)}}},
            {"target", {{"id", "1002"}, {"name", "b"}, {"agent", "claude-code"}, {"cwd", "/x"}, {"created", formatRFC3339Nano(created)}}},
            {"reporter", {{"id", "1001"}, {"name", "a"}, {"agent", "claude-code"}, {"cwd", "/x"}, {"created", formatRFC3339Nano(created)}}},
            {"state", state},
            {"created", formatRFC3339Nano(created)},
            {"updated", formatRFC3339Nano(updated)},
            {"history", json::array()},
            {"versions", std::move(versions)}};
  // The key is left out, not written empty, when no version was accepted.
  if (!accepted.empty()) t["accepted_version"] = accepted;
  return t;
}

// Only the id and the file paths vary between versions. The metrics test passes no paths, because
// there only the version ids and their order matter.
json insightVersion(const std::string& id, const std::vector<std::string>& paths) {
  json files = json::array();
  for (const std::string& p : paths) files.push_back({{"id", id + "f"}, {"path", p}, {"size", 1}, {"sha256", "00"}});
  return {{"id", id}, {"number", 1}, {"at", "2026-03-05T08:00:00Z"}, {"actor", "operator"}, {"result", "r"},
          {"hash", "00"}, {"files", files}};
}

// Tests work in two phases: they fill the store directly through `st_`, then call startDaemon and
// use HTTP from there on. The store helpers dereference `st_`, which is null after that call, so
// they must not be used later.
class ProjectInsightsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    user_ = tmp_.join("user");
    shop_ = tmp_.join("shop");
    fs::create_directories(home_);
    fs::create_directories(user_);
    fs::create_directories(shop_);
    // Registers "shop" as project 101 and "empty" as 102. The name "other" used by some tests is
    // deliberately not registered.
    ASSERT_OK(test::seedHome(home_, {test::projectRow("shop", shop_, Time::now(), "101"),
                                     test::projectRow("empty", tmp_.path(), Time::now(), "102")},
                             {}));
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
  }

  // The folder name is derived from the project folder by the session code's own function, so it
  // follows the same rule as that code. addSession stores the same folder as the working
  // directory.
  std::string claudeTranscript(std::string_view conv) const {
    return fmt::format("{}/.claude/projects/{}/{}.jsonl", user_, session::claudeTranscriptDir(shop_), conv);
  }
  std::string codexRollout() const {
    return fmt::format("{}/.codex/sessions/2026/03/05/rollout-2026-03-05T08-00-00-{}.jsonl", user_, kInsightCodexConv);
  }
  // Adds an exited session. The conversation id goes into claude_session_id whatever the agent is,
  // Codex included, and an empty name becomes "phiên " plus the id. `updated` matters because
  // listings run from the newest session to the oldest.
  void addSession(const std::string& sid, const std::string& project, const std::string& agent, std::string_view conv,
                  Time updated = Time::now(), const std::string& name = "") {
    store::Session s = test::sessionRow(sid, project, "exited", updated);
    s.name = name.empty() ? "phiên " + sid : name;
    s.agent = agent;
    s.cwd = shop_;
    s.claude_session_id = std::string(conv);
    ASSERT_OK(store::Sessions(*st_).AddSession(s));
  }
  // The whole ledger is one JSON array under one setting, so a test passes its tasks together in a
  // single call.
  void setHandoffs(const json& tasks) { ASSERT_OK(store::Settings(*st_).SetSetting("handoffs.v1", tasks.dump())); }

  void startDaemon() {
    st_.reset();  // only the daemon writes the store while it runs
    test::DaemonOptions opt;
    opt.home = home_;
    // HOME makes the daemon look for agent transcripts under the test's own user folder, and TZ
    // fixes the local times that appear in result titles.
    opt.env = {"HOME=" + user_, "TZ=UTC"};
    // Variables inherited from the developer's shell could point the daemon at real agent folders
    // instead of the ones under HOME.
    opt.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "TELLVANE_ZALO_KB_DIRS"};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->ready()) << daemon_->startError() << daemon_->output();
  }
  // Parses without exceptions, so a body that is not JSON gives a discarded value and the status
  // message above is still reported. Pass `want` to check a refusal.
  json get(const std::string& path, int want = 200) const {
    auto r = daemon_->call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Destruction runs from the bottom up: the daemon object goes before the store handle and the
  // temporary folder.
  test::TempDir tmp_;
  std::string home_, user_, shop_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(ProjectInsightsE2E, SearchReadsEverySourceInOrderWithinItsBounds) {
  const Time now = Time::now();
  // Both tasks match the search word, but the second belongs to another project and must not show
  // up.
  setHandoffs(json::array({insightTask("H-000000000000000000000001", "shop", "Đơn KIWI", "working", now, now, 2,
                                       json::array({insightVersion("v1", {"docs/bao-gia.pdf"})})),
                           insightTask("H-000000000000000000000002", "other", "Đơn kiwi khác", "working", now, now, 1,
                                       json::array())}));
  // Two sessions of one conversation; an OpenCode session with an id is never read.
  addSession("1001", "shop", "claude-code", kInsightConvA, now.add(-1min), "Hỗ trợ");
  // The newer of the two sessions, 1001, is the one whose name and link the conversation results
  // carry.
  addSession("1002", "shop", "claude-code", kInsightConvA, now.add(-2min), "Hỗ trợ 2");
  addSession("1003", "shop", "opencode", kInsightConvB, now.add(-3min), "Open");
  // Its name matches the search word, so it would surface if sessions were not limited to the
  // project.
  addSession("1004", "other", "claude-code", kInsightConvB, now.add(-4min), "kiwi ngoài dự án");
  // Both turns match, which gives two results from one conversation.
  insightWrite(claudeTranscript(kInsightConvA), insightClaudeTurn("user", "Khách hỏi giá Kiwi hôm nay") +
                                             insightClaudeTurn("assistant", "Kiwi giá 50k một ký"));
  // Only two of these seven are expected for "mango": src/mango.txt by its name and
  // mango-dir/readme.md by its folder. The others sit in dependency, version control or trash
  // folders, or do not match at all.
  for (const char* f : {"src/mango.txt", "mango-dir/readme.md", "node_modules/mango.js", "vendor/mango.go",
                        ".git/mango", ".tellvane-file-trash/mango.txt", "src/apple.txt"})
    insightWrite(shop_ + "/" + f, "x");
  // More matching files than the 160 results allowed, so the cap is reached.
  for (int i = 0; i < 170; ++i) insightWrite(fmt::format("{}/many/kiwi-{}.txt", shop_, i), "x");
  // A Zalo message of one of the project's batches.
  ASSERT_OK(test::execSQL(*st_, "INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, created_at) "
                                "VALUES('b1', '1001', 'acc 1', 't&1', 'm1,m2', 'done', '2026-03-05T08:00:00Z')"));
  // The batch lists m1 and m2, but a message row exists only for m2, so one result is expected.
  ASSERT_OK(test::execSQL(*st_, "INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, d_name, text, state, "
                                "created_at, updated_at) VALUES('acc 1', 't&1', 'm2', 'Lan', 'Còn kiwi không shop?', "
                                "'done', '2026-03-05T08:09:00Z', '2026-03-05T08:09:00Z')"));
  // The batch row inserted above names no project. This operation, with the same source kind and
  // id, records that the batch belongs to "shop".
  store::Operation batch;
  batch.id = store::OperationID("zalo_batch", "b1");
  batch.source_kind = "zalo_batch";
  batch.source_id = "b1";
  batch.project = "shop";
  ASSERT_TRUE(store::Operations(*st_).EnsureOperation(batch).has_value());
  // Everything has to be in the store and on disk by now, as this call closes the test's store
  // handle.
  startDaemon();

  // The lower limit counts characters and the upper one bytes: the second query is a single letter
  // of three bytes and is still too short, and the third is one byte over 240.
  for (const std::string& q : std::vector<std::string>{"k", "%E1%BA%BF", std::string(241, 'k')}) {
    SCOPED_TRACE(q.substr(0, 10));
    EXPECT_EQ(get("/project-search?project=shop&q=" + q, 400)["error"], "Nhập từ 2 ký tự, tối đa 240 byte");
  }
  EXPECT_EQ(get("/project-search?project=nope&q=kiwi", 400)["error"], "Chọn dự án đã đăng ký");

  // The project can be given by its id as well as by its name. The query arrives with spaces
  // around it and in capitals, and still finds lower-case text.
  json r = get("/project-search?project=101&q=%20KIWI%20");
  // One task, two conversation turns and one Zalo message leave room for 156 of the 170 files, at
  // positions 4 to 159. No session is listed because no name in this project contains the word.
  ASSERT_EQ(r["hits"].size(), 160u) << r.dump().substr(0, 2000);
  EXPECT_EQ(r["hits"][0]["kind"], "task");
  EXPECT_EQ(r["hits"][0]["title"], "Đơn KIWI");
  EXPECT_EQ(r["hits"][0]["url"], "/app/handoffs?task=H-000000000000000000000001");
  EXPECT_EQ(r["hits"][1]["kind"], "conversation");
  EXPECT_EQ(r["hits"][1]["title"], "Hỗ trợ · #1001");
  EXPECT_EQ(r["hits"][1]["text"], "Khách hỏi giá Kiwi hôm nay");
  EXPECT_EQ(r["hits"][1]["url"], "/?conv=1001");
  EXPECT_EQ(r["hits"][2]["kind"], "conversation");
  // The second session's conversation is not read again.
  EXPECT_EQ(r["hits"][3]["kind"], "zalo");
  EXPECT_EQ(r["hits"][3]["title"], "Lan · 05/03 08:09");  // the daemon's time zone is UTC here
  EXPECT_EQ(r["hits"][3]["text"], "Còn kiwi không shop?");
  // The account id's space and the thread id's ampersand must be encoded; a bare ampersand would
  // end the thread_id parameter early.
  EXPECT_EQ(r["hits"][3]["url"], "/app/inbox?account_id=acc+1&thread_id=t%261");
  EXPECT_EQ(r["hits"][4]["kind"], "file");
  // Two sessions share the conversation and the OpenCode one is not read, so one is counted.
  EXPECT_EQ(r["native_conversations"], 1);
  EXPECT_EQ(r["hits"][159]["kind"], "file");
  EXPECT_EQ(r["notes"], json::array());
  EXPECT_EQ(r["note"],
            "Tối đa 160 kết quả: 300 việc đã lưu; 16 hội thoại Claude/Codex gần đây (đuôi 1 MiB, 40 lượt/hội thoại); "
            "40 tin Zalo có lô thuộc dự án; tên file trong 5.000 mục. Không đọc nội dung file, không tìm toàn bộ lịch "
            "sử. Tìm Zalo SQLite không phân biệt hoa/thường ASCII; dấu tiếng Việt cần nhập đúng.");

  json m = get("/project-search?project=shop&q=mango");
  std::vector<std::string> files;
  for (const json& h : m["hits"]) {
    EXPECT_EQ(h["kind"], "file");
    files.push_back(h["text"]);
  }
  // The order of file results is not part of what is checked, so the list is sorted before
  // comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"mango-dir/readme.md", "src/mango.txt"}));
  // The comparison above already proves that this row is present, so the condition cannot pass by
  // finding nothing.
  for (const json& h : m["hits"])
    if (h["text"] == "src/mango.txt") {
      EXPECT_EQ(h["title"], "mango.txt");
      // The link uses the project's id although the search named the project, and the slash in the
      // path is encoded as %2F.
      EXPECT_EQ(h["url"], "/app/files?project=101&path=src%2Fmango.txt");
    }

  // The lower-case query finds names that begin with a capital H.
  json s = get("/project-search?project=shop&q=h%E1%BB%97%20tr%E1%BB%A3");  // "hỗ trợ": session names
  ASSERT_GE(s["hits"].size(), 2u) << s.dump();
  EXPECT_EQ(s["hits"][0]["kind"], "session");
  EXPECT_EQ(s["hits"][0]["text"], "Session #1001 · claude-code");
}

TEST_F(ProjectInsightsE2E, MetricsOverTheWindow) {
  const Time now = Time::now().utc();
  store::Operations ops(*st_);
  // Adds one operation created `age` before now. `reply` and `queue` are offsets from that
  // creation time, not from now; without them the event or the start is not recorded. An empty
  // `settle` leaves the operation unsettled. An ASSERT inside the lambda ends only the lambda, not
  // the test.
  auto addOp = [&](const std::string& source, std::chrono::seconds age, std::optional<std::chrono::seconds> reply,
                   std::optional<std::chrono::seconds> queue, const std::string& settle) {
    store::Operation op;
    op.id = store::OperationID("zalo_batch", source);
    op.source_kind = "zalo_batch";
    op.source_id = source;
    op.project = "shop";
    op.title = "Lô " + source;
    op.created_at = now.add(-age);
    ASSERT_TRUE(ops.EnsureOperation(op).has_value());
    if (queue) {
      ASSERT_OK(ops.StartOperation(op.id, op.created_at.add(*queue)));
    }
    if (reply) {
      ASSERT_OK(ops.AddOperationEvent(op.id, "reply_sent", "", op.created_at.add(*reply)));
    }
    if (!settle.empty()) {
      ASSERT_OK(ops.SettleOperation(op.id, "completed", settle, "", now));
    }
  };
  // The ages rise from one to five hours, which fixes the order of the recent list: "a" first and
  // "e" last.
  addOp("a", 1h, 1s, 1s, "sent");
  addOp("b", 2h, 2s, 2s, "sent");
  addOp("c", 3h, 3s, std::nullopt, "");
  addOp("d", 4h, 4s, std::nullopt, "");
  addOp("e", 5h, -10s, std::nullopt, "");  // a reply before creation: no reply time
  // Ten days old: outside the 7-day window but inside the 30-day one.
  addOp("old", std::chrono::hours(24 * 10), 1s, std::nullopt, "sent");
  // Despite its name this is three days ago, so tasks created then fall inside the 7-day window.
  const Time week_ago = now.add(-std::chrono::hours(24 * 3));
  // H-1 accepted its latest version and H-2 an earlier one, and just one accepted result is
  // expected. H-3 was created 20 days ago but updated now; it is not among the two hand-offs
  // counted, so the window goes by creation time.
  setHandoffs(json::array({insightTask("H-1", "shop", "Một", "resolved", week_ago, week_ago, 3,
                                       json::array({insightVersion("v1", {}), insightVersion("v2", {})}), "v2"),
                           insightTask("H-2", "shop", "Hai", "resolved", week_ago, week_ago, 3,
                                       json::array({insightVersion("v1", {}), insightVersion("v2", {})}), "v1"),
                           insightTask("H-3", "shop", "Cũ", "resolved", now.add(-std::chrono::hours(24 * 20)),
                                       now, 1, json::array({insightVersion("v1", {})}), "v1")}));
  startDaemon();

  // Only 30 is taken as a different window here; a missing value, 7, 14 and 31 all give the 7-day
  // report.
  for (const std::string& days : std::vector<std::string>{"", "&days=7", "&days=14", "&days=31"}) {
    SCOPED_TRACE(days);
    json r = get("/project-metrics?project=shop" + days);
    EXPECT_EQ(r["total"], 5);
    EXPECT_TRUE(r["note"].get<std::string>().starts_with("7 ngày gần nhất")) << r["note"];
  }
  json r = get("/project-metrics?project=shop&days=30");
  EXPECT_TRUE(r["note"].get<std::string>().starts_with("30 ngày gần nhất"));
  EXPECT_EQ(r["project"], "shop");
  // The five recent operations plus "old".
  EXPECT_EQ(r["total"], 6);
  EXPECT_EQ(r["sampled"], 6);
  // The operations "c", "d" and "e" were never started or settled, so they stay queued and their
  // outcome counts as unrecorded.
  EXPECT_EQ(r["states"], (json{{"completed", 3}, {"queued", 3}}));
  EXPECT_EQ(r["outcomes"], (json{{"sent", 3}, {"unrecorded", 3}}));
  EXPECT_EQ(r["reply_seconds"]["samples"], 5);  // "e" left out
  json week = get("/project-metrics?project=shop");
  // The samples are 1, 2, 3 and 4 seconds. The median is the midpoint of 2 and 3, while p95 is an
  // actual sample: 0.95 × 4 = 3.8, rounded up to the fourth value, 4. The queue times 1 and 2 give
  // 1.5 and 2 in the same way.
  EXPECT_EQ(week["reply_seconds"], (json{{"samples", 4}, {"mean", 2.5}, {"p50", 2.5}, {"p95", 4.0}}));
  EXPECT_EQ(week["queue_seconds"], (json{{"samples", 2}, {"mean", 1.5}, {"p50", 1.5}, {"p95", 2.0}}));
  EXPECT_EQ(week["handoffs"], 2);
  EXPECT_EQ(week["accepted_results"], 1);
  EXPECT_EQ(week["takeovers"], 0);
  ASSERT_EQ(week["recent"].size(), 5u);
  EXPECT_EQ(week["recent"][0]["id"], "zalo_batch:a");
  EXPECT_EQ(week["recent"][0]["reply_seconds"], 1.0);
  // The last entry is "e": its reply came before its creation and it never started, so both keys
  // are absent instead of zero or negative.
  EXPECT_FALSE(week["recent"][4].contains("reply_seconds"));
  EXPECT_FALSE(week["recent"][4].contains("queue_seconds"));
  // The operations are hours old and may fall on either side of midnight UTC, so the test adds up
  // the days instead of naming them.
  int64_t days = 0;
  for (const auto& [day, n] : week["daily_utc"].items()) days += n.get<int64_t>();
  EXPECT_EQ(days, 5);

  // A registered project without operations is a normal answer: maps and lists are empty, and the
  // timing blocks hold a zero sample count with no mean or percentiles. An unknown project is
  // refused instead.
  json empty = get("/project-metrics?project=empty");
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["sampled"], 0);
  EXPECT_EQ(empty["states"], json::object());
  EXPECT_EQ(empty["outcomes"], json::object());
  EXPECT_EQ(empty["daily_utc"], json::object());
  EXPECT_EQ(empty["reply_seconds"], (json{{"samples", 0}}));
  EXPECT_EQ(empty["queue_seconds"], (json{{"samples", 0}}));
  EXPECT_EQ(empty["recent"], json::array());
  EXPECT_EQ(get("/project-metrics?project=nope", 400)["error"], "Chọn dự án đã đăng ký");
}

TEST_F(ProjectInsightsE2E, UsageFromTheAgentsOwnTranscripts) {
  const Time now = Time::now();
  // The ages decide the order of the report, so entries 0 to 5 below are sessions 1001 to 1006.
  addSession("1001", "shop", "claude-code", kInsightConvA, now.add(-1min));
  addSession("1002", "shop", "claude-code", kInsightConvA, now.add(-2min));  // the same conversation
  addSession("1003", "shop", "codex", kInsightCodexConv, now.add(-3min));
  addSession("1004", "shop", "opencode", kInsightConvB, now.add(-4min));
  addSession("1005", "shop", "claude-code", "", now.add(-5min));
  // This id is a relative path, not a conversation id. It must get its own note and an empty
  // source.
  addSession("1006", "shop", "claude-code", "../etc", now.add(-6min));
  // Two more than the 128 sessions the report lists.
  for (int i = 0; i < 130; ++i) addSession(std::to_string(2000 + i), "empty", "claude-code", "", now.add(-1h));
  // Three records repeat msg_1, and it must count once with the figures of the third. Adding them
  // up would give 12 input and 26 output tokens instead of 10 and 20. The subagent record's 999s
  // must not appear anywhere.
  insightWrite(claudeTranscript(kInsightConvA),
               insightClaudeTurn("user", "hello") + insightClaudeUsage("msg_1", 1, 1, 0, 0) +
                   insightClaudeUsage("msg_1", 1, 5, 0, 0) + insightClaudeUsage("msg_1", 10, 20, 30, 40) +
                   insightClaudeUsage("msg_side", 999, 999, 0, 0, true));
  // Codex counts cached tokens inside its input, so the report has to take them out: 1000 - 400 =
  // 600 fresh input. With 400 cached and 200 output that gives 1200 again, and the 30 reasoning
  // tokens are not added on top.
  insightWrite(codexRollout(),
               json{{"timestamp", "2026-03-05T08:00:00Z"},
                    {"type", "event_msg"},
                    {"payload",
                     {{"type", "token_count"},
                      {"info",
                       {{"total_token_usage",
                         {{"input_tokens", 1000},
                          {"cached_input_tokens", 400},
                          {"output_tokens", 200},
                          {"reasoning_output_tokens", 30},
                          {"total_tokens", 1200}}}}}}}}
                       .dump() +
                   "\n");
  startDaemon();

  json r = get("/project-usage?project=shop");
  EXPECT_EQ(r["project"], "shop");
  EXPECT_EQ(r["project_id"], "101");
  EXPECT_EQ(r["session_count"], 6);
  // One Claude conversation and one Codex conversation; the duplicate and the three sessions
  // without usable transcripts do not count.
  EXPECT_EQ(r["covered_conversations"], 2);
  EXPECT_EQ(r["omitted_sessions"], 0);
  ASSERT_EQ(r["sessions"].size(), 6u);
  const json& claude = r["sessions"][0];
  EXPECT_EQ(claude["source"], "Claude · message.usage, gộp theo message ID");
  EXPECT_EQ(claude["tokens"], (json{{"input", 10}, {"output", 20}, {"cache_read", 30}, {"cache_write", 40}, {"total", 100}}));
  EXPECT_EQ(claude["partial"], false);
  EXPECT_EQ(claude["note"], "Input mới + cache đọc + cache ghi + output; không gồm subagent.");
  // The newer session keeps the figures and the older one only points to it, so the shared
  // conversation is not added twice.
  EXPECT_EQ(r["sessions"][1]["duplicate_of"], "1001");
  EXPECT_EQ(r["sessions"][1]["note"], "Cùng hội thoại gốc với #1001; không cộng lại.");
  EXPECT_FALSE(r["sessions"][1].contains("tokens"));
  const json& codex = r["sessions"][2];
  EXPECT_EQ(codex["source"], "Codex · total_token_usage gần nhất");
  EXPECT_EQ(codex["tokens"], (json{{"input", 600}, {"output", 200}, {"cache_read", 400}, {"cache_write", 0}, {"total", 1200}}));
  EXPECT_EQ(r["sessions"][3]["note"], "Agent này chưa có bộ đọc thống kê token theo dự án.");
  EXPECT_EQ(r["sessions"][4]["note"], "Chưa có mã hội thoại gốc để thống kê.");
  EXPECT_EQ(r["sessions"][5]["note"], "Mã hội thoại không hợp lệ.");
  EXPECT_EQ(r["sessions"][5]["source"], "");
  // The Claude and Codex figures added field by field: 10 + 600 input, 20 + 200 output, 30 + 400
  // cache read, 40 + 0 cache write, and 100 + 1200 in total.
  EXPECT_EQ(r["total"], (json{{"input", 610}, {"output", 220}, {"cache_read", 430}, {"cache_write", 40}, {"total", 1300}}));

  json many = get("/project-usage?project=empty");
  EXPECT_EQ(many["sessions"].size(), 128u);
  EXPECT_EQ(many["session_count"], 130);
  // The sessions beyond the listed 128 are still counted: 128 + 2 = 130.
  EXPECT_EQ(many["omitted_sessions"], 2);
  EXPECT_EQ(get("/project-usage?project=nope", 400)["error"], "Chọn dự án đã đăng ký");
}

TEST_F(ProjectInsightsE2E, AlertsListAndHideOverTheRealLedgers) {
  const Time now = Time::now().utc();
  // A hand-off still marked as working whose last update is 20 minutes old.
  setHandoffs(json::array({insightTask("H-7", "shop", "Báo giá kiwi", "working", now.add(-1h), now.add(-20min), 2,
                                       json::array())}));
  store::Operation op;
  op.id = store::OperationID("schedule_run", "r1");
  op.source_kind = "schedule_run";
  op.source_id = "r1";
  op.project = "shop";
  op.title = "Lịch sáng";
  op.created_at = now.add(-10min);
  ASSERT_TRUE(store::Operations(*st_).EnsureOperation(op).has_value());
  // The operation is started but never settled, so it still counts as running when the daemon
  // lists alerts.
  ASSERT_OK(store::Operations(*st_).StartOperation(op.id, now.add(-9min)));
  startDaemon();

  json r = get("/operations/alerts?project=shop");
  ASSERT_EQ(r["alerts"].size(), 2u) << r.dump();
  EXPECT_EQ(r["alerts"][0]["kind"], "handoff");
  EXPECT_EQ(r["alerts"][0]["title"], "Báo giá kiwi");
  EXPECT_EQ(r["alerts"][1]["kind"], "operation");
  // The operation id joins kind and source id with a colon, which is encoded as %3A in the link.
  EXPECT_EQ(r["alerts"][1]["url"], "/app/operations?operation=schedule_run%3Ar1");
  EXPECT_EQ(r["notes"], json::array({"Lỗi sức khỏe toàn daemon nằm trong phạm vi Mọi dự án."}));
  // This route answers an unknown project with 500, unlike the 400 of the project search, metrics
  // and usage routes, though the message is the same.
  EXPECT_EQ(get("/operations/alerts?project=nope", 500)["error"], "Chọn dự án đã đăng ký");

  // Hiding needs the id and the fingerprint taken from the listing, so a caller can hide only the
  // state of the alert it has seen.
  const json hide = {{"id", r["alerts"][0]["id"]}, {"fingerprint", r["alerts"][0]["fingerprint"]}};
  // Sent before the valid request, while the alert is still listed, so the conflict can come only
  // from the fingerprint.
  auto stale = daemon_->call("POST", "/operations/alerts?project=shop",
                             json{{"id", r["alerts"][0]["id"]}, {"fingerprint", "0"}}.dump());
  EXPECT_EQ(stale.status, 409) << stale.body;
  auto hidden = daemon_->call("POST", "/operations/alerts?project=shop", hide.dump());
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  // The reply to a hide is the updated listing: one alert hidden and the operation's alert left.
  json after = json::parse(hidden.body);
  EXPECT_EQ(after["hidden"], 1);
  EXPECT_EQ(after["alerts"].size(), 1u);
  // A separate request without a project still counts the hidden alert, so the choice was kept and
  // is not tied to the project filter.
  EXPECT_EQ(get("/operations/alerts")["hidden"], 1);
}

}  // namespace
}  // namespace tv::insights_e2e
