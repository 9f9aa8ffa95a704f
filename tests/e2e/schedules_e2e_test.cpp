// Scheduled prompts through the real daemon and the fake agent: the
// schedules routes and their refusals, a once job run by the watcher, runs
// typed into a live chat (run-now while one runs, delete while one runs),
// isolated headless runs (their output, process identities, arguments and
// standard input, the safe-mode refusal, the Zalo destination) and a daemon
// stopped in the middle of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/schedules.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

class SchedulesE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::installFakeAgent(binDir(), "codex", "codex");
  }

  // Rows and settings written before the daemon starts.
  void seed(const std::function<void(store::Store&)>& fill) {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    fill(**st);
  }
  void seedSession(store::Store& st, const std::string& sid, const std::string& agent, bool safe = false) {
    store::Session row = test::sessionRow(sid, "demo", "exited");
    row.agent = agent;
    row.cwd = work_;
    row.safe = safe;
    ASSERT_OK(store::Sessions(st).AddSession(row));
  }

  json spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    EXPECT_TRUE(s.contains("id")) << s.dump();
    const std::string sid = s.value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return s;
  }

  static json jobBody(const std::string& sid, json extra = json::object()) {
    json b = {{"name", "báo cáo sáng"}, {"target_sid", sid}, {"enabled", true},   {"schedule_kind", "daily"},
              {"action_mode", "inject"}, {"at_hour", 9},      {"at_minute", 0},   {"timezone", "Asia/Ho_Chi_Minh"},
              {"prompt", "tóm tắt hôm nay"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  json create(const json& body, int want = 201) {
    auto r = call("POST", "/schedules", body.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string errorOf(const test::RawReply& r) const {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }
  json runs(const std::string& id) const {
    auto r = call("GET", "/schedules/" + id + "/runs");
    return r.status == 200 ? json::parse(r.body)["runs"] : json::array();
  }
  // The job's newest run once it has left "running".
  json finishedRun(const std::string& id, std::chrono::seconds limit = 30s) const {
    json last;
    eventually(
        [&] {
          json rs = runs(id);
          if (rs.empty()) return false;
          last = rs[0];
          return last.value("status", "") != "running";
        },
        limit);
    return last;
  }
  json job(const std::string& id) const {
    const json list = json::parse(call("GET", "/schedules").body);
    for (const json& j : list["jobs"])
      if (j["id"] == id) return j;
    return json();
  }
  // The start record of the headless agent that read `prompt`.
  json headlessStart(const std::string& prompt) const {
    std::vector<json> rs = records();
    for (size_t i = 0; i + 1 < rs.size(); ++i)
      if (rs[i + 1].value("headless", false) && rs[i + 1].value("prompt", "") == prompt) return rs[i];
    return json();
  }
};

TEST_F(SchedulesE2E, RoutesRefuseBadRequestsAndKeepOrRecomputeTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto empty = call("GET", "/schedules");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(json::parse(empty.body)["jobs"].is_array());
  EXPECT_TRUE(json::parse(empty.body)["jobs"].empty());
  EXPECT_TRUE(json::parse(empty.body).contains("now"));

  const std::string sid = spawnIdle()["id"];
  struct {
    const char* what;
    json body;
    std::string want;
  } refusals[] = {
      {"revision on create", jobBody(sid, {{"revision", 3}}), "revision chỉ dùng khi cập nhật lịch"},
      {"a rule's message", jobBody(sid, {{"timezone", "Local"}}), "múi giờ Local phụ thuộc máy; hãy chọn UTC hoặc tên IANA"},
      {"a path as zone", jobBody(sid, {{"timezone", "../x"}}), "múi giờ \"../x\" không hợp lệ"},
      {"no such chat", jobBody("9999"), "cuộc chat đích không tồn tại"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", "/schedules", c.body.dump());
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(errorOf(r), c.want) << c.what;
  }
  auto unknown_key = call("POST", "/schedules", jobBody(sid, {{"next_run_at", "2030-01-01T00:00:00Z"}}).dump());
  EXPECT_EQ(unknown_key.status, 400);
  EXPECT_NE(errorOf(unknown_key).find("next_run_at"), std::string::npos) << unknown_key.body;

  json daily = create(jobBody(sid));
  const std::string id = daily["id"];
  EXPECT_EQ(daily["revision"], 1);
  const std::string name = session(sid).value("name", "");
  EXPECT_EQ(daily["target_name"], name.empty() ? sid : name);
  EXPECT_EQ(daily["target_project"], "demo");
  EXPECT_EQ(daily["target_agent"], "claude-code");
  ASSERT_TRUE(daily.contains("next_run_at"));
  EXPECT_EQ(daily["next_run_at"].get<std::string>().substr(11), "02:00:00Z");  // 09:00 at UTC+7
  json off = create(jobBody(sid, {{"enabled", false}, {"name", "tắt"}}));
  EXPECT_FALSE(off.contains("next_run_at"));

  auto no_revision = call("PUT", "/schedules/" + id, jobBody(sid).dump());
  EXPECT_EQ(no_revision.status, 400);
  EXPECT_EQ(errorOf(no_revision), "thiếu revision hiện tại của lịch");
  auto stale = call("PUT", "/schedules/" + id, jobBody(sid, {{"revision", 4}, {"name", "x"}}).dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(errorOf(stale), "lịch vừa thay đổi; hãy tải dữ liệu mới trước khi lưu lại");
  EXPECT_EQ(job(id)["name"], "báo cáo sáng") << "nothing written";

  auto renamed = call("PUT", "/schedules/" + id, jobBody(sid, {{"revision", 1}, {"name", "  tên mới  "}}).dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  json r1 = json::parse(renamed.body);
  EXPECT_EQ(r1["name"], "tên mới");
  EXPECT_EQ(r1["revision"], 2);
  EXPECT_EQ(r1["next_run_at"], daily["next_run_at"]);
  auto retimed = call("PUT", "/schedules/" + id, jobBody(sid, {{"revision", 2}, {"at_hour", 10}}).dump());
  ASSERT_EQ(retimed.status, 200) << retimed.body;
  EXPECT_EQ(json::parse(retimed.body)["next_run_at"].get<std::string>().substr(11), "03:00:00Z");

  for (const char* limit : {"0", "51", "ten", "-1"}) {
    auto r = call("GET", "/schedules/" + id + "/runs?limit=" + limit);
    EXPECT_EQ(r.status, 400) << limit;
    EXPECT_EQ(errorOf(r), "limit phải từ 1 đến 50") << limit;
  }
  auto none = call("GET", "/schedules/" + id + "/runs?limit=");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(json::parse(none.body)["runs"].is_array());

  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/schedules/" + ghost + "/runs"},
           {"POST", "/schedules/" + ghost + "/run"},
           {"DELETE", "/schedules/" + ghost}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(errorOf(r), "schedule " + ghost + ": not found") << method << " " << path;
  }
  auto ghost_put = call("PUT", "/schedules/" + ghost, jobBody(sid, {{"revision", 1}}).dump());
  EXPECT_EQ(ghost_put.status, 404);
  EXPECT_EQ(json::parse(call("GET", "/schedules").body)["jobs"].size(), 2u);
}

TEST_F(SchedulesE2E, AOnceJobRunsThroughTheWatcherIntoTheLiveChat) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string when = formatRFC3339Nano(Time::now().utc().add(2s));
  json once = create(jobBody(sid, {{"schedule_kind", "once"}, {"once_at", when}, {"prompt", "chào buổi sáng nhé"}}));
  const std::string id = once["id"];
  json run = finishedRun(id);
  EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(run["trigger"], "scheduled");
  const std::string name = session(sid).value("name", "");
  EXPECT_EQ(run["result"], "Đã gửi prompt vào " + (name.empty() ? sid : name));
  EXPECT_TRUE(eventually([&] { return test::readFile(s["log_path"]).find("chào buổi sáng nhé") != std::string::npos; }));
  json after = job(id);
  EXPECT_EQ(after["enabled"], false);
  EXPECT_FALSE(after.contains("next_run_at"));
  EXPECT_EQ(after["last_status"], "completed");
}

// A run typed into a chat whose agent stops at a question, sending no Stop
// hook until it is answered: the question on screen ends the run as failed
// and the chat waits for input.
TEST_F(SchedulesE2E, AnInjectRunThatStopsAtAQuestionFailsAndTheChatWaitsForInput) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string sid = spawnIdle()["id"];
  json asking = create(jobBody(sid, {{"enabled", false}, {"prompt", "dọn thư mục\n::ask"}}));
  ASSERT_EQ(call("POST", "/schedules/" + asking["id"].get<std::string>() + "/run").status, 202);
  json run = finishedRun(asking["id"], 60s);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  EXPECT_EQ(run["error"], "không tiêm được prompt: agent đang chờ người dùng trả lời") << run.dump();
  EXPECT_EQ(session(sid)["status"], "waiting-input");
}

// An inject run into a chat whose agent stands at its start-up dialog (the
// pump's own road, with no status check before it): nothing is typed, the
// run fails saying so, and the chat still waits for input.
TEST_F(SchedulesE2E, AnInjectRunAtAStartUpDialogTypesNothingAndKeepsTheStatus) {
  ASSERT_NO_FATAL_FAILURE(startWith(R"({"startup": ["::bypass-warning"]})"));
  json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  const std::string sid = s.value("id", "");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "waiting-input"; })) << daemonOutput();
  json job = create(jobBody(sid, {{"enabled", false}, {"prompt", "nhắc việc lúc khởi động"}}));
  ASSERT_EQ(call("POST", "/schedules/" + job["id"].get<std::string>() + "/run").status, 202);
  json run = finishedRun(job["id"], 60s);
  EXPECT_EQ(run["status"], "failed") << run.dump();
  EXPECT_NE(run.value("error", "").find("WARNING: Claude Code running in Bypass Permissions mode"), std::string::npos)
      << run.dump();
  EXPECT_EQ(session(sid)["status"], "waiting-input");
  for (const json& r : records()) {
    EXPECT_FALSE(r.contains("prompt")) << r.dump();
    EXPECT_FALSE(r.contains("dialog")) << r.dump();
  }
}

// An inject run whose turn the agent could not answer fails with the
// agent's words, as a prompt's answer does: Codex with a refused key (its
// session then ends, its row showing the verdict), Claude Code retrying a
// refused key (long before its 15-minute turn limit; the session goes on)
// and the built-in agent with no key at all.
TEST_F(SchedulesE2E, AnInjectRunTheAgentCouldNotAnswerFailsWithItsWords) {
  seed([](store::Store& st) { ASSERT_OK(store::Settings(st).SetSetting("agent.enabled.codex", "1")); });
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string screens = std::string(TV_SOURCE_DIR) + "/tests/fixtures/screens/";
  struct Case {
    std::string agent, prompt, error, status, note;
  };
  const std::string codexLine =
      "■ unexpected status 401 Unauthorized: invalid api key, url: http://127.0.0.1:44915/v1/responses";
  const Case cases[] = {
      {"codex", "tóm tắt\n::silent\n::replay " + screens + "codex-0.177.3-401-turn.bin\n::sleep 60",
       "agent \"codex\" is not signed in (" + codexLine + ") — sign it in, then start a new session", "exited",
       codexLine},
      {"claude-code",
       "tóm tắt\n::silent\n::no-stop-hook\n::replay " + screens + "claude-2.1.353-401-first-refusal.bin\n::sleep 60",
       "agent \"claude-code\" has its key refused (✻ 401 invalid x-api-key · retrying in 3s · attempt 3/10) — it is "
       "still retrying; once it gives up, sign it in, then start a new session",
       "idle", ""},
      {"yarrowgate", "tóm tắt hôm nay",
       "agent \"yarrowgate\" could not answer this prompt: ✕ chưa có khoá API lẫn tài khoản gói sub nào — mở portal, "
       "bấm nút LLM trên thanh trên cùng: dán khoá ở mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub",
       "idle", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    json s = spawned(call("POST", "/sessions", json{{"project", "demo"}, {"agent", c.agent}}.dump()));
    const std::string sid = s.value("id", "");
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    json job = create(jobBody(sid, {{"enabled", false}, {"prompt", c.prompt}}));
    ASSERT_EQ(call("POST", "/schedules/" + job["id"].get<std::string>() + "/run").status, 202);
    json run = finishedRun(job["id"], 60s);
    EXPECT_EQ(run["status"], "failed") << run.dump();
    EXPECT_EQ(run.value("error", ""), "không tiêm được prompt: " + c.error) << run.dump();
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == c.status; }, 20s)) << session(sid);
    EXPECT_EQ(session(sid).value("credential_note", ""), c.note) << session(sid);
  }
}

TEST_F(SchedulesE2E, AnInjectRunContinuesAChatThatIsNotLive) {
  seed([&](store::Store& st) {
    store::Session row = test::sessionRow("4101", "demo", "exited");
    row.agent = "claude-code";
    row.cwd = work_;
    row.name = "trợ lý";
    row.claude_session_id = "7d3f0c2e-4b1a-4c5d-9e8f-0a1b2c3d4e5f";
    ASSERT_OK(store::Sessions(st).AddSession(row));
  });
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json inject = create(jobBody("4101", {{"prompt", "nhắc việc buổi sáng"}}));
  ASSERT_EQ(call("POST", "/schedules/" + inject["id"].get<std::string>() + "/run").status, 202);
  json run = finishedRun(inject["id"], 60s);
  json live = session("4101");
  if (live.contains("pid")) agents_.push_back(static_cast<pid_t>(live["pid"].get<int64_t>()));
  EXPECT_EQ(run["status"], "completed") << run.dump() << daemonOutput() << test::readFile(live.value("log_path", ""))
                                        << test::readFile(recordPath());
  EXPECT_EQ(run["result"], "Đã gửi prompt vào trợ lý");
  bool typed = false;
  for (const json& r : records()) typed = typed || r.value("prompt", "") == "nhắc việc buổi sáng";
  EXPECT_TRUE(typed) << "the continued agent took the prompt";
}

TEST_F(SchedulesE2E, RunNowWhileARunIsLiveAndDeleteAfterIt) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string sid = spawnIdle()["id"];
  const std::string gate = tmp_.join("gate");
  json long_job = create(jobBody(sid, {{"enabled", false}, {"prompt", "::wait-file " + gate + " 60\nviệc dài"}}));
  const std::string id = long_job["id"];

  auto first = call("POST", "/schedules/" + id + "/run");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(json::parse(first.body)["status"], "running");
  EXPECT_EQ(json::parse(first.body)["trigger"], "manual");
  auto second = call("POST", "/schedules/" + id + "/run");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errorOf(second), "lịch này đang chạy");
  auto busy_delete = call("DELETE", "/schedules/" + id);
  EXPECT_EQ(busy_delete.status, 409);
  EXPECT_EQ(errorOf(busy_delete), "lịch đang chạy; đợi lượt hiện tại kết thúc rồi xóa");

  std::ofstream(gate) << "go";
  json run = finishedRun(id, 60s);
  EXPECT_EQ(run["status"], "completed") << run.dump();
  json after = job(id);
  EXPECT_EQ(after["enabled"], false) << "a run-now leaves a disabled job disabled";
  EXPECT_FALSE(after.contains("next_run_at"));

  ASSERT_EQ(call("DELETE", "/schedules/" + id).status, 204);
  EXPECT_EQ(call("GET", "/schedules/" + id + "/runs").status, 404);
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_OK(st);
  auto left = store::Schedules(**st).ScheduleRuns(id, 50);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty()) << "its runs went with it";
}

TEST_F(SchedulesE2E, IsolatedRunsTheirRefusalsAndTheZaloDestination) {
  seed([&](store::Store& st) {
    seedSession(st, "4101", "claude-code");
    seedSession(st, "4102", "codex", true);
    seedSession(st, "4103", "claude-code");
    ASSERT_OK(store::Settings(st).SetSetting("zalo.zca.rules", R"([{"id":"r1","session":"4103","groups":["g-1"]}])"));
    ASSERT_OK(store::Settings(st).SetSetting(
        "zalo.zca.accounts.v1",
        R"({"version":1,"accounts":[{"id":"default","label":"Tài khoản Zalo","last_account_id":"acc-1"}]})"));
    for (const char* thread : {"g-1", "g-2"}) {
      store::ZaloInboxMessage m;
      m.account_id = "acc-1";
      m.thread_id = thread;
      m.msg_id = std::string("m-") + thread;
      m.is_group = true;
      m.text = "xin chào";
      ASSERT_OK(store::ZaloInbox(st).EnqueueZaloInboxMessage(m));
    }
  });
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  // Claude Code, headless: the output is the result, the prompt came on stdin.
  const std::string prompt = "viết báo cáo ẩn";
  json iso = create(jobBody("4101", {{"action_mode", "isolated"}, {"prompt", prompt}}));
  ASSERT_EQ(call("POST", "/schedules/" + iso["id"].get<std::string>() + "/run").status, 202);
  json run = finishedRun(iso["id"]);
  EXPECT_EQ(run["status"], "completed") << run.dump() << daemonOutput();
  EXPECT_EQ(run["result"], "fake reply: " + prompt + "\n");
  EXPECT_GT(run.value("pid", 0), 0);
  EXPECT_GT(run.value("workload_pid", 0), 0);
  EXPECT_TRUE(run.contains("process_started_at"));
  EXPECT_TRUE(run.contains("workload_started_at"));
  json start = headlessStart(prompt);
  ASSERT_TRUE(start.contains("argv")) << "no headless start read the prompt";
  std::vector<std::string> argv = start["argv"];
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 2], "--setting-sources");
  EXPECT_EQ(argv.back(), "project,local");
  for (const std::string& a : argv) EXPECT_EQ(a.find(prompt), std::string::npos) << a;
  EXPECT_EQ(start["cwd"], work_);

  // A safe-mode chat whose agent has no confined flags: refused and paused.
  json safe = create(jobBody("4102", {{"action_mode", "isolated"}}));
  ASSERT_EQ(call("POST", "/schedules/" + safe["id"].get<std::string>() + "/run").status, 202);
  json refused = finishedRun(safe["id"]);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"].get<std::string>().rfind("agent chưa có cờ hàng rào cho lượt Chạy ẩn", 0), 0u)
      << refused.dump();
  json paused = job(safe["id"]);
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["last_error"], refused["error"]);

  // The Zalo destination must be a conversation the chat serves.
  json foreign = jobBody("4103", {{"action_mode", "isolated"}, {"zalo_account_id", "acc-1"}, {"zalo_thread_id", "g-2"}});
  auto r = call("POST", "/schedules", foreign.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "hội thoại Zalo đích không thuộc cuộc chat đã chọn");
  auto unseen = call("POST", "/schedules", jobBody("4103", {{"action_mode", "isolated"}, {"zalo_account_id", "acc-1"},
                                                             {"zalo_thread_id", "g-9"}}).dump());
  EXPECT_EQ(errorOf(unseen), "không thấy hội thoại Zalo đích");
  json served = create(jobBody("4103", {{"action_mode", "isolated"}, {"zalo_account_id", "acc-1"},
                                        {"zalo_thread_id", "g-1"}, {"prompt", "gửi nhóm"}}));
  ASSERT_EQ(call("POST", "/schedules/" + served["id"].get<std::string>() + "/run").status, 202);
  json sent = finishedRun(served["id"]);
  EXPECT_EQ(sent["status"], "failed");
  EXPECT_EQ(sent["error"], "gửi Zalo: chưa đăng nhập Zalo — không gửi được") << "no bridge runs for the slot";
  EXPECT_EQ(sent["result"], "fake reply: gửi nhóm\n");
  EXPECT_EQ(job(served["id"])["enabled"], true) << "a delivery failure does not pause the job";
}

TEST_F(SchedulesE2E, ADaemonStoppedMidRunRecordsItInterrupted) {
  seed([&](store::Store& st) { seedSession(st, "4101", "claude-code"); });
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json iso = create(jobBody("4101", {{"action_mode", "isolated"}, {"prompt", "::sleep 60\nchậm"}}));
  const std::string id = iso["id"];
  ASSERT_EQ(call("POST", "/schedules/" + id + "/run").status, 202);
  ASSERT_TRUE(eventually([&] { return !headlessStart("::sleep 60\nchậm").is_null(); })) << daemonOutput();
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_OK(st);
  auto rows = store::Schedules(**st).ScheduleRuns(id, 5);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, "interrupted") << rows->front().error;
  auto j = store::Schedules(**st).Schedule(id);
  ASSERT_OK(j);
  EXPECT_EQ(j->last_status, "interrupted");
}

// The one rule of the names the portal and the command line print: a
// project, session or schedule name with a hidden character (a control that
// would move a terminal's cursor, ring its bell or retitle it, or an
// invisible format character) is refused with the same words, on creation
// and on rename, and nothing is stored.
TEST_F(SchedulesE2E, HiddenCharactersAreRefusedInEveryPrintedName) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json s = spawned(call("POST", "/sessions", R"({"project":"demo","name":"chat"})"));
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty()) << s.dump();
  auto made = call("POST", "/schedules", jobBody(sid, {{"name", "sáng"}, {"enabled", false}}).dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string job_id = json::parse(made.body).value("id", "");

  struct Case {
    std::string label, name, code;
  };
  const std::vector<Case> cases = {
      {"escape", "a\x1b]0;owned\x07z", "U+001B"},
      {"bell", "ding\x07", "U+0007"},
      {"tab inside", "a\tb", "U+0009"},
      {"delete", "a\x7f", "U+007F"},
      {"C1 control sequence introducer", "a\xc2\x9b" "2J", "U+009B"},
      {"zero-width space", "a\xe2\x80\x8b" "b", "U+200B"},
      {"right-to-left override", "\xe2\x80\xae" "gnp.exe", "U+202E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = tmp_.join("p-" + c.code);
    std::filesystem::create_directories(dir);
    auto project = call("POST", "/projects", json{{"name", c.name}, {"path", dir}}.dump());
    EXPECT_EQ(project.status, 400) << project.body;
    EXPECT_EQ(errorOf(project), "tên dự án chứa ký tự ẩn (" + c.code + ")");

    auto spawn = call("POST", "/sessions", json{{"project", "demo"}, {"name", c.name}}.dump());
    EXPECT_EQ(spawn.status, 400) << spawn.body;
    EXPECT_EQ(errorOf(spawn), "tên cuộc chat chứa ký tự ẩn (" + c.code + ")");
    auto rename = call("PATCH", "/sessions/" + sid, json{{"name", c.name}}.dump());
    EXPECT_EQ(rename.status, 400) << rename.body;
    EXPECT_EQ(errorOf(rename), "tên cuộc chat chứa ký tự ẩn (" + c.code + ")");

    auto schedule = call("POST", "/schedules", jobBody(sid, {{"name", c.name}, {"enabled", false}}).dump());
    EXPECT_EQ(schedule.status, 400) << schedule.body;
    EXPECT_EQ(errorOf(schedule), "tên lịch chứa ký tự ẩn (" + c.code + ")");
    auto update =
        call("PUT", "/schedules/" + job_id, jobBody(sid, {{"name", c.name}, {"enabled", false}, {"revision", 1}}).dump());
    EXPECT_EQ(update.status, 400) << update.body;
    EXPECT_EQ(errorOf(update), "tên lịch chứa ký tự ẩn (" + c.code + ")");
  }

  // Only what was accepted is stored.
  json projects = json::parse(call("GET", "/projects").body);
  ASSERT_TRUE(projects.is_array()) << projects.dump();
  EXPECT_EQ(projects.size(), 1u) << projects.dump();
  EXPECT_EQ(session(sid).value("name", ""), "chat");
  EXPECT_EQ(json::parse(call("GET", "/schedules").body)["jobs"].size(), 1u);
  EXPECT_EQ(job(job_id)["name"], "sáng");
  EXPECT_EQ(job(job_id)["revision"], 1);
}

}  // namespace
}  // namespace tv
