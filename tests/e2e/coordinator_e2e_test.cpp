// The coordinator on the real daemon: the book route with its size limit and
// start-up recovery, the operator's config save, the agents' hook door with
// live sessions of the fake agent, cancelling tasks, the role instruction
// in front of a coordinator's prompts, and `tellvane coordinator`.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/book.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "coordinator_fixture.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

using test::CoordinatorE2E;

// Checks the coordinator through its outer doors: tests seed the store, start a daemon on it, and
// then drive its HTTP routes or run the `tellvane` command. Two fixtures divide the work, one for
// the book, config, hook and cancel rules inside the daemon, the other for the command's
// arguments, environment and requests. Within a test the steps build on each other: accepted saves
// raise revisions that later requests must quote, and task states set by one step decide the next
// answer. A delivery tick runs in the daemon alongside the tests, so several hold the worker
// inside a turn or write the book repeatedly to keep it from changing tasks under them.
constexpr const char* kNoRole = "Session chưa có vai trò Điều phối đang bật";

// Seeds the book before the daemon starts, because recovery of in-flight tasks happens at
// start-up. The two sizes sit on either side of the limit: 4194304 bytes is read and recovered,
// 4194305 is refused.
TEST_F(CoordinatorE2E, BookReadsAtItsLimitAndRecoversInFlightTasks) {
  seedSession("2001");
  auto ref = [](const std::string& id) {
    return json{{"id", id}, {"name", ""}, {"agent", "claude-code"}, {"project", "demo"}, {"cwd", "/"},
                {"created", "2026-01-01T00:00:00Z"}};
  };
  // Builds a complete task in the stored form, so that the waiting one can later be compared as a
  // whole. Revision 3 and the fixed "updated" time are the baselines for what recovery may change.
  auto t = [&](const std::string& id, const std::string& state) {
    return json{{"id", id},          {"key", id},         {"manager", ref("2001")}, {"target", ref("2002")},
                {"title", "t"},      {"request", "r"},    {"state", state},         {"note", "trước"},
                {"result", ""},      {"revision", 3},     {"created", "2026-01-02T00:00:00Z"},
                {"updated", "2026-01-02T03:04:05.5Z"}};
  };
  std::string doc = json{{"configs", json::array()}, {"tasks", {t("C-w", "working"), t("C-q", "waiting")}}}.dump();
  // Pads with trailing spaces, which JSON permits after a value, so the document stays valid while
  // its length is exactly 4 x 1024 x 1024 bytes. The dumped text is far shorter, so resize adds
  // and does not cut.
  doc.resize(4194304, ' ');
  setSetting("coordinators.v1", doc);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto r = call("GET", "/coordinators");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  json b = parsed(r);
  ASSERT_EQ(b["tasks"].size(), 2u);
  // Recovery turns "working" into "needs_review", replaces the note and raises the revision from 3
  // to 4, yet keeps the old "updated" time. The task is not queued again, since the worker may
  // already have done part of it.
  EXPECT_EQ(b["tasks"][0]["state"], "needs_review");
  EXPECT_EQ(b["tasks"][0]["note"], "Daemon dừng giữa giao việc; đối soát trước, không tự gửi lại");
  EXPECT_EQ(b["tasks"][0]["revision"], 4);
  EXPECT_EQ(b["tasks"][0]["updated"], "2026-01-02T03:04:05.5Z");
  // Whole-object equality: a waiting task passes through recovery with its revision 3, note and
  // times unchanged.
  EXPECT_EQ(b["tasks"][1], t("C-q", "waiting"));

  // One byte over: every read fails and the daemon still serves.
  daemon_.reset();
  std::string over = json{{"configs", json::array()}, {"tasks", {t("C-w", "working")}}}.dump();
  over.resize(4194305, ' ');
  // Written after the first daemon is gone and before the second starts, so that start-up recovery
  // meets the oversized book too, not just the later GET.
  setSetting("coordinators.v1", over);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  r = call("GET", "/coordinators");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error(r), "Không đọc được sổ Điều phối");
  // The failed recovery shows in the daemon's output, not in a refused start. The output is polled
  // because it may arrive after the HTTP answer.
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("coordinator recovery") != std::string::npos; }));
}

// One long sequence over a shared book. Accepted saves of 2001 take it from revision 0 to 4 while
// refused ones leave it alone, so moving or adding a save means changing the revision quoted by
// later ones.
TEST_F(CoordinatorE2E, ConfigSaveRules) {
  for (const char* id : {"2001", "2002", "2003", "2004", "2005", "2006"}) seedSession(id);
  setSetting("zalo.zca.accounts.v1",
             R"({"version":1,"accounts":[{"id":"default","label":"Tài khoản Zalo","last_account_id":"555"}]})");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(book(), json::parse(R"({"configs":[],"tasks":[]})"));

  // The 31 entries are the same id, so the list is both too long and repeated. The expected
  // message is the one about limits, which pins the size check ahead of the duplicate check.
  std::vector<std::string> many;
  for (int i = 0; i < 31; ++i) many.push_back("2002");
  const std::string limits = "Tối đa 30 session; quá hạn từ 1 đến 1440 phút";
  const std::string bad_managed = "Session quản lý không hợp lệ hoặc trùng";
  auto minutes = [](int64_t m) {
    json c = config(0, {});
    c["overdue_minutes"] = m;
    return c;
  };
  json unknown_member = config(0, {});
  unknown_member["surprise"] = true;
  // These cases run while no config is stored, and since they are refused, none is created.
  // Revision 0 therefore means "new" throughout, and quoting 3 for a config that does not exist is
  // a conflict (409), not a bad request.
  const test::CoordinatorRefusal refusals[] = {
      {"no such session", "9999", config(0, {}), 404, "Không tìm thấy session Điều phối"},
      {"31 managed", "2001", config(0, many), 400, limits},
      {"0 minutes", "2001", minutes(0), 400, limits},
      {"1441 minutes", "2001", minutes(1441), 400, limits},
      {"itself", "2001", config(0, {"2001"}), 400, bad_managed},
      {"unknown", "2001", config(0, {"9999"}), 400, bad_managed},
      {"repeated", "2001", config(0, {"2002", "2002"}), 400, bad_managed},
      {"stale revision on a new config", "2001", config(3, {}), 409, "Cấu hình đã đổi; đọc lại trước khi lưu"},
  };
  for (const test::CoordinatorRefusal& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = put(c.sid, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error(r), c.error);
  }
  // An unknown field is refused, not ignored. Only the status is compared here, so this case stays
  // out of the table, which also checks the message.
  EXPECT_EQ(put("2001", unknown_member).status, 400);
  // The upper bound itself is valid. This save also creates the config of 2001 at revision 1,
  // which the next table relies on.
  EXPECT_EQ(put("2001", minutes(1440)).status, 200);
  auto first = put("2002", config(0, {"2003"}));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parsed(first)["revision"], 1);
  EXPECT_EQ(parsed(first)["managed"][0]["id"], "2003");
  // Repeating the successful body fails, because it still quotes revision 0 while the stored
  // config is now at 1. Equal content does not excuse an old revision.
  auto stale = put("2002", config(0, {"2003"}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error(stale), "Cấu hình đã đổi; đọc lại trước khi lưu");

  // 2001 (revision 1) and 2002 are enabled; 2004 joins disabled.
  ASSERT_EQ(put("2004", config(0, {}, false)).status, 200);
  // Order matters, and rows with status 200 change the book. The second row takes 2001 to revision
  // 2; the fourth stores 2003 as a disabled config. That makes four configs (2001, 2002, 2004,
  // 2003), so 2005 is refused although it is disabled and two of the four are too: the limit
  // counts configs, not enabled ones.
  const test::CoordinatorRefusal rules[] = {
      {"managing an enabled coordinator", "2001", config(1, {"2002"}), 409,
       "Không giao việc cho session Điều phối khác để tránh vòng lặp"},
      {"managing a disabled coordinator", "2001", config(1, {"2004"}), 200, ""},
      {"enabling a worker of another", "2003", config(0, {}), 409, "Session này đang là worker của Điều phối khác"},
      {"a worker of another, disabled", "2003", config(0, {}, false), 200, ""},
      {"a fifth beside a disabled one", "2005", config(0, {}, false), 409, "Tối đa 4 session Điều phối"},
  };
  for (const test::CoordinatorRefusal& c : rules) {
    SCOPED_TRACE(c.name);
    auto r = put(c.sid, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error(r), c.error);
    }
  }

  // The chat binding: one coordinator per chat, even a switched-off one's.
  json bound = config(2, {"2004"});
  // Slot "default" and account "555" match the account seeded at the top. The senders hold "123"
  // twice, once with spaces: trimming comes before removing duplicates, so "123" and "456" remain.
  bound["zalo"] = json{{"enabled", true}, {"slot", "default"}, {"account_id", "555"}, {"thread_id", "77"},
                       {"is_group", true}, {"senders", {"123", " 123 ", "456"}}};
  auto saved = put("2001", bound);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(parsed(saved)["zalo"]["senders"], json({"123", "456"}));
  // 2004 is itself disabled and still may not claim the chat held by 2001. The refusal leaves it
  // at revision 1, so the same object can be sent again after the one change to "is_group".
  json other = config(1, {}, false);
  other["zalo"] = bound["zalo"];
  auto conflict = put("2004", other);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(error(conflict), "Cuộc chat đã thuộc một Điều phối khác");
  other["zalo"]["is_group"] = false;  // a direct chat of the same id is another chat
  EXPECT_EQ(put("2004", other).status, 200);
  json bot = bound;
  // The bound save took 2001 from revision 2 to 3. The number must be right here, or the request
  // could fail as stale and not because the bot's own account, 555, is listed as a sender.
  bot["revision"] = 3;
  bot["zalo"]["senders"] = {"555"};
  auto refused = put("2001", bot);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error(refused), "UID người giao lệnh phải là ID Zalo hợp lệ, khác nick bot");
  // Saved without zalo: the stored binding stays.
  json plain = config(3, {"2004"});
  auto kept = put("2001", plain);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(parsed(kept)["zalo"]["thread_id"], "77");
}

// Follows one alert log through four saves starting from revision 4. Two accepted saves lead to 6,
// the refused one leaves it there, and the last save quotes 6 again.
TEST_F(CoordinatorE2E, AlertPolicyChangesResetTheLogButKeepItsReceipt) {
  const Time at = Time::fromUnix(1760000000);
  seedSession("2001", at);
  setSetting("zalo.zca.accounts.v1",
             R"({"version":1,"accounts":[{"id":"default","label":"Tài khoản Zalo","last_account_id":"555"}]})");
  // The book is built from the typed structs and encoded, since the alert log is state kept by the
  // daemon: this is how the test starts with an entry already seen and a receipt awaiting review.
  coord::CoordinatorBook b;
  coord::CoordinatorConfig cfg;
  cfg.session = coord::coordinatorRefOf(test::sessionRow("2001", "demo", "exited", at));
  cfg.revision = 4;
  cfg.enabled = true;
  cfg.overdue_minutes = 10;
  cfg.alerts = coord::CoordinatorAlertPolicy{true, "default", "555", "900"};
  cfg.alert_log.initialized = true;
  cfg.alert_log.seen = {{"session:2002", "failed"}};
  cfg.alert_log.receipt = coord::CoordinatorAlertReceipt{"needs_review", "Có việc", at, "555", "900"};
  b.configs.push_back(cfg);
  setSetting("coordinators.v1", ipc::encode(b));
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  json same = config(4, {});
  // The recipient " 900 " equals the stored "900" once trimmed. Without trimming before the
  // comparison, a save that changes nothing would throw away the record of what was already seen.
  same["alerts"] = json{{"enabled", true}, {"slot", "default"}, {"account_id", "555"}, {"recipient_uid", " 900 "}};
  auto r = put("2001", same);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["alert_log"]["initialized"], true);  // the same policy after trimming
  EXPECT_EQ(parsed(r)["alert_log"]["seen"]["session:2002"], "failed");

  json changed = config(5, {});
  // A different recipient is a different policy, so "initialized" falls back to false and "seen"
  // disappears. The receipt survives the reset because its outcome is still unsettled and the
  // operator has to be able to review it.
  changed["alerts"] = json{{"enabled", true}, {"slot", "default"}, {"account_id", "555"}, {"recipient_uid", "901"}};
  r = put("2001", changed);
  ASSERT_EQ(r.status, 200) << r.body;
  json log = parsed(r)["alert_log"];
  EXPECT_EQ(log["initialized"], false);
  EXPECT_FALSE(log.contains("seen"));
  EXPECT_EQ(log["receipt"]["state"], "needs_review");
  EXPECT_EQ(log["receipt"]["message"], "Có việc");

  json bot = config(6, {});
  bot["alerts"] = json{{"enabled", true}, {"slot", "default"}, {"account_id", "555"}, {"recipient_uid", "555"}};
  r = put("2001", bot);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "Chọn người nhận báo cáo khác nick bot, bằng UID Zalo chính xác");

  // The body has no "alerts", so the stored policy stays and the recipient is still 901. The flag
  // acts on the receipt alone, moving it from "needs_review" to "reviewed".
  json reviewed = config(6, {});
  reviewed["alerts_reviewed"] = true;
  r = put("2001", reviewed);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["alert_log"]["receipt"]["state"], "reviewed");
  EXPECT_EQ(parsed(r)["alerts"]["recipient_uid"], "901");
}

// Walks a task through the hook door: access, scope, assignment, reports, reading, and finally the
// prompts. The three live sessions keep their parts throughout: a is the coordinator, w the
// worker, v the reviewer; 2999 exists in the store but is not running.
TEST_F(CoordinatorE2E, HookDoorAssignReportAndInstruction) {
  seedSession("2999");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), w = spawnIdle(), v = spawnIdle();
  ASSERT_EQ(put(a, config(0, {w, v, "2999"})).status, 200);

  // Entry: a stored session that is not live, a wrong capability, a worker.
  auto r = hook("GET", "2999", "status", "", {}, "Bearer x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error(r), "session not found");
  r = hook("GET", a, "status", "", {}, "Bearer nope");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error(r), "invalid coordinator hook capability");
  r = hook("GET", w, "status", "", {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), kNoRole);
  EXPECT_EQ(hook("POST", a, "bogus", "", json::object()).status, 405);

  // Scope without observe_all: itself and its managed sessions.
  r = hook("GET", a, "status", "", {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  std::vector<std::string> ids;
  // Kept in a named variable because a range-for over a member of the temporary returned by
  // parsed(r) would, before C++23, iterate over an object already destroyed.
  const json listed = parsed(r);
  for (const json& s : listed["sessions"]) ids.push_back(s["id"]);
  // The order is compared as well: it is not the order of the managed list, which was saved as w,
  // v, 2999.
  EXPECT_EQ(ids, (std::vector<std::string>{"2999", a, w, v}));
  EXPECT_EQ(parsed(r)["tasks"], json::array());
  r = hook("GET", a, "status", "session=" + w, {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["session"]["id"], w);
  EXPECT_EQ(parsed(r)["note"], "Tối đa 2 lượt gần nhất, 4.000 ký tự mỗi phần; không suy kết quả từ idle");
  // Neither id was seeded, yet the answer is 403 and not 404: scope is decided first, so a
  // coordinator can't learn from the status which sessions exist outside its own.
  for (const std::string& outside : {std::string("1234"), std::string("0000")}) {
    r = hook("GET", a, "status", "session=" + outside, {});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error(r), "Session nằm ngoài phạm vi quan sát");
  }

  // The worker stays inside a turn while its tasks are queued, so that the
  // tick delivers none of them before the reports below.
  const std::string hold = tmp_.join("hold");
  // The prompt goes out on a raw connection, and the test moves on without reading a reply. The
  // fake agent stays in this turn until the "hold" file appears, and the wait for "running" makes
  // sure the turn has begun before tasks are queued.
  test::RawConn held(port_);
  held.send(request("POST", "/sessions/" + w + "/prompt", json{{"text", "::wait-file " + hold}}.dump()));
  ASSERT_TRUE(eventually([&] { return session(w).value("status", "") == "running"; })) << daemonOutput();

  // Assignment limits and reviewer rules.
  auto body = [&](const std::string& title, const std::string& key) {
    return json{{"target", w}, {"title", title}, {"request", "Làm đi"}, {"key", key}};
  };
  const std::string sizes = "Cần title ≤240 byte, request ≤12 KiB, key ≤128 byte";
  const std::string review_rule = "Reviewer phải khác worker và Điều phối, nằm trong danh sách được quản lý";
  json with_reviewer = body("Có nghiệm thu", "kr");
  with_reviewer["reviewer"] = v;
  with_reviewer["criteria"] = " Đúng định dạng ";
  json no_criteria = body("x", "x1");
  no_criteria["reviewer"] = v;
  json reviewer_is_target = body("x", "x2");
  reviewer_is_target["reviewer"] = w;
  reviewer_is_target["criteria"] = "c";
  json reviewer_outside = body("x", "x3");
  reviewer_outside["reviewer"] = "1234";
  reviewer_outside["criteria"] = "c";
  json big_request = body("x", "x4");
  // 12289 is 12 x 1024 + 1, one byte over the request limit. The title of 241 and the key of 129
  // in the table exceed their limits by one in the same way.
  big_request["request"] = std::string(12289, 'q');
  json outside_target = body("x", "x5");
  outside_target["target"] = "1234";
  json unknown = body("x", "x6");
  unknown["extra"] = 1;
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {"title of 241 bytes", body(std::string(241, 't'), "k241"), 400, sizes},
      {"request over 12 KiB", big_request, 400, sizes},
      {"key of 129 bytes", body("x", std::string(129, 'k')), 400, sizes},
      {"criteria without reviewer", [&] { json j = body("x", "x0"); j["criteria"] = "c"; return j; }(), 400,
       "Nghiệm thu cần reviewer và tiêu chí từ 1 đến 4 KiB"},
      {"reviewer without criteria", no_criteria, 400, "Nghiệm thu cần reviewer và tiêu chí từ 1 đến 4 KiB"},
      {"reviewer is the target", reviewer_is_target, 403, review_rule},
      {"reviewer outside", reviewer_outside, 403, review_rule},
      {"target outside", outside_target, 403, "Session không nằm trong phạm vi đã cấp"},
      {"source batch too long", [&] { json j = body("x", "x7"); j["source_batch"] = std::string(129, 'b'); return j; }(),
       400, "Mã lô nguồn vượt giới hạn"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    r = assign(a, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error(r), c.error);
  }
  EXPECT_EQ(assign(a, unknown).status, 400);
  // A title of exactly 240 bytes is accepted. Together with the refused 241 this fixes the bound
  // as inclusive.
  r = assign(a, body(std::string(240, 't'), "k240"));
  ASSERT_EQ(r.status, 201) << r.body;
  const json first = parsed(r);
  EXPECT_EQ(first["state"], "queued");
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["manager"]["id"], a);
  EXPECT_EQ(first["target"]["id"], w);
  EXPECT_EQ(first["id"].get<std::string>().size(), 26u);
  // "attempt" belongs to tasks with a reviewer; this one has none, while the reviewed task below
  // starts at attempt 1.
  EXPECT_FALSE(first.contains("attempt"));
  // The key is trimmed before lookup, so " k240 " finds the task stored under "k240". The same
  // content gives 200 and the whole existing task, not 201 and a second one, which lets an agent
  // safely repeat a request whose answer it lost.
  r = assign(a, body(std::string(240, 't'), " k240 "));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r), first);
  r = assign(a, body("Khác", "k240"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Key đã dùng cho nội dung khác");
  r = assign(a, with_reviewer);
  ASSERT_EQ(r.status, 201) << r.body;
  const json reviewed = parsed(r);
  EXPECT_EQ(reviewed["attempt"], 1);
  EXPECT_EQ(reviewed["criteria"], "Đúng định dạng");
  EXPECT_EQ(reviewed["reviewer"]["id"], v);

  // Reports: a queued task is not delivered yet; then the table over a
  // task the delivery has put into a turn.
  const std::string id = first["id"], rid = reviewed["id"];
  auto report = [&](const std::string& sid, json b) { return hook("POST", sid, "report", "", b); };
  r = report(w, {{"id", id}, {"state", "working"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Việc chưa được giao vào lượt");
  // The states are set while the worker is still held in its turn. Were the file written first,
  // the worker would become idle with queued tasks and the tick could deliver them for real,
  // racing with the reports below.
  setTaskState(id, "dispatching");
  setTaskState(rid, "dispatching");
  test::writeFile(hold, "");
  ASSERT_TRUE(eventually([&] { return session(w).value("status", "") == "idle"; })) << daemonOutput();
  // Rows run in order against two tasks, and accepted ones move them on: the first goes working,
  // waiting, done, the second straight to "review_queued". State must match exactly ("done " is
  // refused), while results are trimmed, so " xong " counts as the same final report as "xong" and
  // gets 200, whereas another result gets 409.
  struct Report {
    const char* name;
    std::string sid;
    json body;
    int status;
    std::string error;
    std::string state;  // the task's state after an accepted report
  } reports[] = {
      {"unknown state", w, {{"id", id}, {"state", "done "}, {"result", "x"}}, 400, "State không hợp lệ", ""},
      {"done without result", w, {{"id", id}, {"state", "done"}}, 400, "Cần kết quả hoàn tất hoặc lý do chờ/lỗi", ""},
      {"waiting without note", w, {{"id", id}, {"state", "waiting"}}, 400, "Cần kết quả hoàn tất hoặc lý do chờ/lỗi", ""},
      {"note over 2 KiB", w, {{"id", id}, {"state", "working"}, {"note", std::string(2049, 'n')}}, 400,
       "Note ≤2 KiB, result ≤12 KiB", ""},
      {"evidence over 12 KiB", w, {{"id", id}, {"state", "working"}, {"evidence", std::string(12289, 'e')}}, 400,
       "Bằng chứng tối đa 12 KiB", ""},
      {"no such task", w, {{"id", "C-x"}, {"state", "working"}}, 404, "Không tìm thấy việc", ""},
      {"another session", v, {{"id", id}, {"state", "working"}}, 403, "Chỉ đúng session nhận được báo kết quả", ""},
      {"working", w, {{"id", id}, {"state", "working"}}, 200, "", "working"},
      {"waiting", w, {{"id", id}, {"state", "waiting"}, {"note", " cần khóa "}}, 200, "", "waiting"},
      {"done", w, {{"id", id}, {"state", "done"}, {"result", "xong"}}, 200, "", "done"},
      {"done again, same", w, {{"id", id}, {"state", "done"}, {"result", " xong "}}, 200, "", "done"},
      {"done again, other", w, {{"id", id}, {"state", "done"}, {"result", "khác"}}, 409, "Việc đã kết thúc", ""},
      {"stale attempt", w, {{"id", rid}, {"state", "working"}, {"attempt", 2}}, 409,
       "Lượt thực thi đã đổi; đọc task và dùng --attempt hiện tại", ""},
      {"reviewed done without evidence", w, {{"id", rid}, {"state", "done"}, {"attempt", 1}, {"result", "r"}}, 400,
       "Việc có nghiệm thu cần --evidence-file cùng kết quả", ""},
      {"reviewed done", w, {{"id", rid}, {"state", "done"}, {"attempt", 1}, {"result", "r"}, {"evidence", "e"}}, 200, "",
       "review_queued"},
      {"reviewed done twice", w, {{"id", rid}, {"state", "done"}, {"attempt", 1}, {"result", "r"}, {"evidence", "e"}},
       409, "Kết quả đã chuyển sang nghiệm thu hoặc kết thúc", ""},
  };
  for (const Report& c : reports) {
    SCOPED_TRACE(c.name);
    r = report(c.sid, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error(r), c.error);
      continue;
    }
    EXPECT_EQ(parsed(r)["state"], c.state);
  }
  json stored = book();
  const json& done = stored["tasks"][0];
  // The final report carried no note, and that cleared "cần khóa" from the waiting report. A note
  // describes the latest report and is not carried forward.
  EXPECT_EQ(done["note"], "");
  EXPECT_EQ(done["result"], "xong");
  // The count is 1 at creation, then 2, 3 and 4 for working, waiting and done. Moving the task to
  // "dispatching" through the fixture added nothing.
  EXPECT_EQ(done["revision"], 4);  // three accepted reports, the repeat changed nothing
  const json& submitted = stored["tasks"][1];
  // A finished report on a reviewed task does not end it: it files one entry with the decision
  // "submitted", holding the evidence and the attempt the reviewer has to judge.
  ASSERT_EQ(submitted["reviews"].size(), 1u);
  EXPECT_EQ(submitted["reviews"][0]["decision"], "submitted");
  EXPECT_EQ(submitted["reviews"][0]["evidence"], "e");
  EXPECT_EQ(submitted["reviews"][0]["attempt"], 1);

  // Reading a task: the worker without its Zalo source, the coordinator whole.
  json b = storedBook();
  b["tasks"][0]["source"] = json{{"created_at", "2026-01-01T00:00:00Z"}, {"batch_id", "b1"}, {"slot", "default"},
                                 {"account_id", "555"}, {"thread_id", "77"}, {"is_group", false}, {"senders", {"1"}}};
  // The book is written behind the daemon's back: a delivery tick that read
  // it just before can write its own copy over it, so write until it holds.
  ASSERT_TRUE(eventually([&] {
    writeBook(b);
    return storedBook()["tasks"][0].contains("source");
  }));
  r = hook("GET", w, "task", "id=" + id, {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(parsed(r).contains("source"));
  r = hook("GET", a, "task", "id=" + id, {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["source"]["batch_id"], "b1");
  // The same session v is refused for the first task and admitted to the second, where it is the
  // reviewer. Reading a task depends on one's part in that task, not just on being managed by the
  // coordinator.
  r = hook("GET", v, "task", "id=" + id, {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), kNoRole);
  r = hook("GET", a, "task", "id=C-none", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error(r), "Không tìm thấy việc trong phạm vi");
  r = hook("GET", v, "task", "id=" + rid, {});  // its reviewer
  EXPECT_EQ(r.status, 200) << r.body;
  // Status 400 and not 403 shows that the empty body is what stops the request: v gets as far as
  // the content checks of "review" without being a coordinator.
  EXPECT_EQ(hook("POST", v, "review", "", json::object()).status, 400);
  EXPECT_EQ(hook("POST", a, "reply", "", json::object()).status, 400);

  // The role instruction: in front of the coordinator's prompts only.
  auto sent = call("POST", "/sessions/" + a + "/prompt", json{{"text", "chào điều phối"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto worker = call("POST", "/sessions/" + w + "/prompt", json{{"text", "chào worker"}}.dump());
  ASSERT_EQ(worker.status, 200) << worker.body;
  std::string coordinator_prompt, worker_prompt;
  ASSERT_TRUE(eventually([&] {
    // Prompts are found by their own text, not by position, because the records of the fake agent
    // also contain entries without a prompt and prompts from other turns.
    for (const json& rec : records()) {
      if (!rec.contains("prompt")) continue;
      std::string p = rec["prompt"];
      if (p.find("chào điều phối") != std::string::npos) coordinator_prompt = p;
      if (p.find("chào worker") != std::string::npos) worker_prompt = p;
    }
    return !coordinator_prompt.empty() && !worker_prompt.empty();
  }));
  EXPECT_TRUE(coordinator_prompt.starts_with("[VAI TRÒ ĐIỀU PHỐI TELLVANE]")) << coordinator_prompt;
  // The instruction names the managed sessions in the order they were saved, w, v, 2999, unlike
  // the status list above.
  EXPECT_NE(coordinator_prompt.find("Bạn điều phối các session " + w + ", " + v + ", 2999."), std::string::npos);
  EXPECT_EQ(worker_prompt.find("VAI TRÒ"), std::string::npos) << worker_prompt;
  EXPECT_TRUE(eventually([&] {
    return test::readFile(session(a).value("log_path", "")).find("ĐIỀU PHỐI TELLVANE") != std::string::npos;
  }));
}

// The limit counts finished tasks too. One real assignment supplies a task of valid shape, which
// is then copied in the stored book, so the test needs no 200 calls.
TEST_F(CoordinatorE2E, TwoHundredTasksAreTheLimit) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), w = spawnIdle();
  ASSERT_EQ(put(a, config(0, {w})).status, 200);
  auto r = assign(a, json{{"target", w}, {"title", "t"}, {"request", "r"}, {"key", "k0"}});
  ASSERT_EQ(r.status, 201) << r.body;
  json b = storedBook();
  // Marked done before copying, so the copies give the tick nothing to deliver and the count can
  // hold still.
  b["tasks"][0]["state"] = "done";
  json task = b["tasks"][0];
  // Adds 199 copies, C-1 to C-199 with keys k1 to k199, to the original with key k0: 200 in all.
  // Ids and keys must differ, since both are used to look tasks up.
  for (int i = 1; i < 200; ++i) {
    task["id"] = "C-" + std::to_string(i);
    task["key"] = "k" + std::to_string(i);
    b["tasks"].push_back(task);
  }
  // The tick may be saving its own copy of the book (delivering k0) while the
  // test writes it: write again until the 200 finished tasks outlast a tick.
  for (int attempt = 0; attempt < 5; ++attempt) {
    writeBook(b);
    // Waiting five ticks gives a save already under way time to land. If it replaced the book, the
    // size is not 200 and the loop writes again, five times at most; the assertion after the loop
    // gives the verdict.
    std::this_thread::sleep_for(5 * test::kCoordinatorTestTick);
    if (storedBook()["tasks"].size() == 200) break;
  }
  ASSERT_EQ(storedBook()["tasks"].size(), 200u);
  r = assign(a, json{{"target", w}, {"title", "t"}, {"request", "r"}, {"key", "k-new"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Sổ đã đủ 200 việc; không tự xóa lịch sử");
  // A known key still works on a full book: k7 has the same target, title and request as its copy,
  // so the existing task is returned with 200 and nothing is added. The repeat is recognised
  // before the limit is applied.
  EXPECT_EQ(assign(a, json{{"target", w}, {"title", "t"}, {"request", "r"}, {"key", "k7"}}).status, 200);
}

// Cancelling depends on three things tested in turn: whether the sessions involved are busy, the
// state of the task, and who asks. Four tasks are prepared so that each refusal has one cause.
TEST_F(CoordinatorE2E, CancellingTasks) {
  seedSession("2999");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string a = spawnIdle(), w = spawnIdle();
  ASSERT_EQ(put(a, config(0, {w, "2999"})).status, 200);
  // The worker is inside a turn before its tasks are queued, and a task of
  // its own in "working" keeps the tick from delivering the others after it.
  const std::string flag = tmp_.join("release");
  test::RawConn turn(port_);
  turn.send(request("POST", "/sessions/" + w + "/prompt", json{{"text", "::wait-file " + flag}}.dump()));
  ASSERT_TRUE(eventually([&] { return session(w).value("status", "") == "running"; })) << daemonOutput();
  // Uses EXPECT because the lambda returns a string, and a gtest ASSERT needs a function that
  // returns void.
  auto give = [&](const std::string& target, const std::string& key) {
    auto r = assign(a, json{{"target", target}, {"title", "t"}, {"request", "r"}, {"key", key}});
    EXPECT_EQ(r.status, 201) << r.body;
    return parsed(r)["id"].get<std::string>();
  };
  // Declarators are evaluated from left to right, so the tasks enter the book in this order.
  // "stopped" goes to 2999, which is not live; the other three go to the worker.
  const std::string busy = give(w, "busy"), stopped = give("2999", "stopped"), own = give(w, "own"),
                    working = give(w, "working");
  setTaskState(working, "working");

  // A worker inside a turn: its queued task is not cancelled.
  auto r = call("POST", "/coordinators/tasks/" + busy + "/cancel");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Session thực thi hoặc nghiệm thu vẫn đang bận; chờ lượt kết thúc");
  test::writeFile(flag, "");
  ASSERT_TRUE(eventually([&] { return session(w).value("status", "") == "idle"; })) << daemonOutput();

  // The worker is idle by now, so being busy no longer explains the refusal: the state "working"
  // alone is enough to block a cancel.
  r = call("POST", "/coordinators/tasks/" + working + "/cancel");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Chỉ hủy việc chưa chạy hoặc đã kết thúc lượt; không dừng session đang chạy");
  EXPECT_EQ(call("POST", "/coordinators/tasks/C-none/cancel").status, 404);

  // The operator: a worker that is not live counts as free; twice is refused.
  r = call("POST", "/coordinators/tasks/" + stopped + "/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["state"], "cancelled");
  EXPECT_EQ(parsed(r)["note"],
            "Người vận hành hủy trong sổ; không dừng tiến trình hay thu hồi thao tác đã thực hiện");
  // Cancelling is one change, from revision 1 to 2. The second attempt is refused and names the
  // state the task ended in.
  EXPECT_EQ(parsed(r)["revision"], 2);
  r = call("POST", "/coordinators/tasks/" + stopped + "/cancel");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "Việc đã kết thúc (cancelled); không hủy lại");

  // The coordinator: its reason cleaned, its own cancellation marked seen.
  r = hook("POST", a, "cancel", "", json{{"id", "  " + own + " "}, {"note", "  sai\t yêu cầu ;. "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["note"], "Điều phối #" + a +
                                   " hủy: sai yêu cầu; không dừng tiến trình hay thu hồi thao tác đã thực hiện");
  json stored = book();
  // "2" is the revision of the task after the cancel, kept as text under "task:" and its id. The
  // operator's cancel of the other task leaves no such mark, so that change is still news to the
  // coordinator.
  EXPECT_EQ(stored["configs"][0]["seen"]["task:" + own], "2");
  EXPECT_FALSE(stored["configs"][0]["seen"].contains("task:" + stopped));
  r = hook("POST", a, "cancel", "", json{{"id", std::string(129, 'c')}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "Cần mã việc ≤128 byte");
  r = hook("POST", w, "cancel", "", json{{"id", busy}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), kNoRole);
  // The cancelled task's key answers with it; a new key makes a new task.
  r = assign(a, json{{"target", w}, {"title", "t"}, {"request", "r"}, {"key", "own"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r)["state"], "cancelled");

  // The log has to show who cancelled and from which state, with the operator told apart from the
  // coordinator by its session id.
  EXPECT_TRUE(eventually([&] {
    std::string log = test::readFile(home_ + "/daemon.log");
    return log.find("coordinator task cancelled") != std::string::npos &&
           log.find("by=operator from=queued") != std::string::npos &&
           log.find("by=coordinator:" + a + " from=queued") != std::string::npos;
  })) << test::readFile(home_ + "/daemon.log");

  // Without the right to assign, nothing is cancelled.
  json off = config(1, {w, "2999"});
  off["assign"] = false;
  ASSERT_EQ(put(a, off).status, 200);
  r = hook("POST", a, "cancel", "", json{{"id", busy}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), "Chưa cấp quyền giao việc nên không hủy được việc");
}

// A cancel stores the task and emits an event as one unit. If the event can't be made, the task
// must keep its old state, or watchers would miss a change that the book already shows.
TEST_F(CoordinatorE2E, ASaveWhoseEventsFailStoresNothing) {
  seedSession("2001");
  seedSession("2002");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json target = {{"id", "2002"}, {"name", ""}, {"agent", "claude-code"}, {"project", "demo"},
                 {"cwd", std::string(9000, 'x')}, {"created", "2026-01-01T00:00:00Z"}};
  json t = {{"id", "C-1"}, {"key", "k"}, {"manager", target}, {"target", target}, {"title", "t"}, {"request", "r"},
            {"state", "queued"}, {"note", ""}, {"result", ""}, {"revision", 1}, {"created", "2026-01-01T00:00:00Z"},
            {"updated", "2026-01-01T00:00:00Z"}};
  writeBook(json{{"configs", json::array()}, {"tasks", {t}}});
  auto r = call("POST", "/coordinators/tasks/C-1/cancel");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error(r), "office event exceeds bound");
  EXPECT_EQ(book()["tasks"][0]["state"], "queued");
}

// Adds nothing to the daemon home. Tests of the command itself build their environment and config
// requests by hand and do without the helpers of CoordinatorE2E.
class CoordinatorCommandE2E : public test::DaemonHome {};

TEST_F(CoordinatorCommandE2E, LocalRefusalsComeBeforeTheEnvironment) {
  test::ProcOptions bare;
  // Removed explicitly because the tests may themselves run in a session that sets these
  // variables; inherited values would hide the missing-environment error.
  bare.unset_env = {"TELLVANE_HOST_URL", "TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN"};
  // The first two cases fail on the action and on its argument although the environment is missing
  // as well, which fixes the order of the checks. Only a well-formed command gets as far as the
  // environment message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"coordinator", "dance"}, "action không hợp lệ"},
      {{"coordinator", "task"}, "cần mã session hoặc việc"},
      {{"coordinator", "status"}, "cần môi trường session TellVane (HOST_URL, SESSION_ID, STOP_HOOK_TOKEN)"},
  };
  for (const Case& c : cases) {
    auto p = test::runTellvane(c.args, bare);
    EXPECT_EQ(p.exit_code, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
  }
  test::ProcOptions no_scheme = bare;
  // All three variables are set, but a host URL without a scheme is treated like a missing one and
  // gives the same message.
  no_scheme.set_env = {"TELLVANE_HOST_URL=127.0.0.1:8770", "TELLVANE_SESSION_ID=1000", "TELLVANE_STOP_HOOK_TOKEN=t"};
  auto p = test::runTellvane({"coordinator", "status"}, no_scheme);
  EXPECT_NE(p.err.find("cần môi trường session TellVane"), std::string::npos) << p.err;
}

TEST_F(CoordinatorCommandE2E, RequestsAndReplies) {
  test::MiniServer server([](int fd, const test::SeenRequest& req) {
    std::string body = req.target.find("/assign") != std::string::npos ? R"({"error":"Key đã dùng cho nội dung khác"})"
                                                                        : R"({"ok":true})";
    int status = req.target.find("/assign") != std::string::npos ? 409 : 200;
    // Content-Length comes from size(), which counts bytes and not characters; the Vietnamese
    // error text takes more bytes than it has letters.
    test::MiniServer::writeAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  });
  test::ProcOptions env;
  // The trailing slash and the slash inside the session id are deliberate: the recorded path must
  // show a single separator and the id as "10%2F01", or the id would split into two path segments.
  env.set_env = {"TELLVANE_HOST_URL=" + server.base() + "/", "TELLVANE_SESSION_ID=10/01",
                 "TELLVANE_STOP_HOOK_TOKEN=cap"};
  auto p = test::runTellvane({"coordinator", "status", "ignored"}, env);
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, "{\"ok\":true}\n");
  const std::string request_file = tmp_.join("req.txt");
  test::writeFile(request_file, "việc");
  p = test::runTellvane({"coordinator", "assign", "2002", "--title", "T", "--request-file", request_file, "--key", "k"}, env);
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_EQ(p.out, "");
  // On an HTTP error the raw body goes to stderr and stdout stays empty, so a script reading
  // stdout doesn't mistake an error for a task.
  EXPECT_NE(p.err.find(R"(coordinator HTTP 409: {"error":"Key đã dùng cho nội dung khác"})"), std::string::npos) << p.err;
  p = test::runTellvane({"coordinator", "task", "C 1", "--session", "x"}, env);
  EXPECT_EQ(p.exit_code, 0) << p.err;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  // The "?" is sent even with no query, and the GET carries "{}" as its body. The stray argument
  // "ignored" leaves no trace.
  EXPECT_EQ(seen[0].target, "/hooks/coordinator/10%2F01/status?");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer cap");
  EXPECT_EQ(seen[0].body, "{}") << seen[0].headers["content-length"];
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/hooks/coordinator/10%2F01/assign?");
  // Compares the whole object, so it also proves that options not given, such as the reviewer, are
  // left out and not sent as empty fields. The request text is the content of the file, not its
  // path.
  EXPECT_EQ(json::parse(seen[1].body),
            (json{{"target", "2002"}, {"title", "T"}, {"request", "việc"}, {"key", "k"}}));
  // The space in "C 1" becomes "+" in the query, and the --session option, which does not belong
  // to this action, is dropped.
  EXPECT_EQ(seen[2].target, "/hooks/coordinator/10%2F01/task?id=C+1");

  // Refusals after the environment: reviewer without criteria, a review
  // decision in capitals, a file over 12 KiB.
  const std::string big = tmp_.join("big.txt");
  test::writeFile(big, std::string(12289, 'x'));
  // These have a complete environment and would reach the server if the local checks let them
  // through. The request count, still 3 at the end, proves that none did.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"coordinator", "assign", "2", "--title", "T", "--request-file", request_file, "--key", "k", "--reviewer", "3"},
       "nghiệm thu cần --reviewer và --criteria-file"},
      {{"coordinator", "review", "C-1", "--decision", "Accept", "--attempt", "1", "--review-revision", "2", "--note",
        "n", "--evidence-file", request_file},
       "review cần --decision accept|reject --attempt N --review-revision N --note và --evidence-file"},
      {{"coordinator", "report", "C-1", "--result-file", big}, "file vượt 12 KiB"},
      {{"coordinator", "reply", "C-1"}, "reply cần --result-file, trả đúng nguồn Zalo đã lưu trong việc"},
  };
  for (const Case& c : cases) {
    auto r = test::runTellvane(c.args, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// Joins the two halves, the real command against the real daemon, to confirm that what the command
// sends is accepted by the hook door and that repeating it is harmless.
TEST_F(CoordinatorCommandE2E, AgainstTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json a_row = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  json w_row = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  const std::string a = a_row["id"], w = w_row["id"];
  // The capability turns up some time after the spawn. It is awaited here because the environment
  // below copies it once; an empty value would count as a missing variable.
  ASSERT_TRUE(eventually([&] { return !hookCapability(a).empty(); }));
  auto r = call("PUT", "/coordinators/" + a,
                json{{"revision", 0}, {"enabled", true}, {"assign", true}, {"overdue_minutes", 5}, {"managed", {w}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  test::ProcOptions env;
  env.set_env = {"TELLVANE_HOST_URL=http://127.0.0.1:" + std::to_string(port_), "TELLVANE_SESSION_ID=" + a,
                 "TELLVANE_STOP_HOOK_TOKEN=" + hookCapability(a)};
  const std::string file = tmp_.join("req.txt");
  test::writeFile(file, "Viết tài liệu");
  std::vector<std::string> args = {"coordinator", "assign", w, "--title", "Tài liệu", "--request-file", file, "--key", "doc"};
  auto first = test::runTellvane(args, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto again = test::runTellvane(args, env);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The same key gives back the same task; the coordinator's tick may have
  // moved it on between the two calls.
  {
    json a1 = json::parse(first.out), a2 = json::parse(again.out);
    // Compares only the fields fixed at assignment. State, revision and note are left out, since a
    // delivery between the two calls may change them.
    for (const char* k : {"id", "key", "title", "request", "created", "manager", "target"})
      EXPECT_EQ(a1[k], a2[k]) << k;
  }
  // Index 4 is the value after --title. The key stays "doc", so the daemon sees a used key with
  // different content and refuses.
  args[4] = "Khác";
  auto changed = test::runTellvane(args, env);
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.out, "");
  EXPECT_NE(changed.err.find("coordinator HTTP 409: {\"error\":\"Key đã dùng cho nội dung khác\"}"), std::string::npos)
      << changed.err;
}

}  // namespace
}  // namespace tv
