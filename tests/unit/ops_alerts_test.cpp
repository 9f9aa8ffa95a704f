// The operation alerts over a real store: thresholds and digests, the
// exceptions of each kind with their ids and fingerprints, the project
// narrowing, and hiding and snoozing through the acknowledgement ledger
// with the clock under the test's control.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "ops/alerts.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::ops::alerts_test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives the alert list and its acknowledgements through the GET and POST handlers and reads the
// JSON they answer. The fixture feeds the feature from lambdas over its own fields, so a test
// changes a task, a retry count or the clock and sees it on the next call. Each alert carries an
// id for its subject and a fingerprint for its content. A POST stores that pair in a ledger
// setting, and later lists count the alert as hidden while the pair still matches.
TEST(OperationAlertHelpers, ThresholdsAndDigests) {
  // Accepted values run from 1 to 1440. Anything else gives the default, including a number with
  // trailing letters or a leading blank, so nothing is parsed in part.
  for (std::string_view bad : {"0", "1441", "abc", "", "-5", "12x", " 7"}) EXPECT_EQ(alertThreshold(bad, 10), 10) << bad;
  EXPECT_EQ(alertThreshold("1440", 10), 1440);
  EXPECT_EQ(alertThreshold("1", 10), 1);
  // The first 16 bytes of SHA-256.
  EXPECT_EQ(alertHash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(alertHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

class OperationAlertsTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    // The base setup has to run first, because it makes the store that the sources point to.
    StoreFixture::SetUp();
    AlertSources src;
    src.store = store_.get();
    // The name and the number 101 both lead to shop, so tests can pass either; other references
    // fail with a plain error.
    src.select_project = [](std::string_view ref) -> Result<std::string> {
      if (ref == "shop" || ref == "101") return std::string("shop");
      return fail(Error("Chọn dự án đã đăng ký"));
    };
    // These lambdas capture the fixture and read its fields at call time, so values set after the
    // setup still count.
    src.health = [this] { return health; };
    src.daemon_problems = [this] { return problems; };
    src.handoffs = [this] { return Result<std::vector<AlertHandoff>>(tasks); };
    src.zalo_account_slots = [] {
      return Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"acc-1", "default"}});
    };
    src.zalo_rules = [this] { return Result<AlertRules>(rules); };
    // Counts are keyed by account and message joined with a slash; a message without an entry has
    // had no retries.
    src.retry_count = [this](const std::string& account, const std::string& msg) {
      auto it = retries.find(account + "/" + msg);
      return it == retries.end() ? int64_t{0} : it->second;
    };
    // The feature takes its time from here, so assigning to now moves hours or days without
    // waiting.
    src.now = [this] { return now; };
    feature = std::make_unique<AlertsFeature>(std::move(src));
  }

  test::FakeExchange call(bool post, std::map<std::string, std::string> query = {}, json body = nullptr) {
    test::FakeExchange ex;
    ex.query = std::move(query);
    // A null body is sent as an empty string, not as the JSON word null.
    ex.body = body.is_null() ? "" : body.dump();
    Error e = post ? feature->handleOperationAlertsPost(ex) : feature->handleOperationAlertsGet(ex);
    // Turns the handler's returned error into a status and a message, so tests check what a client
    // would get.
    http::answer(ex, e, "test route", *Logger::discard());
    return ex;
  }
  json list(std::map<std::string, std::string> query = {}) {
    test::FakeExchange ex = call(false, std::move(query));
    EXPECT_EQ(ex.status, 200) << ex.reply.dump();
    return ex.reply;
  }
  // Creation and start get the same age, so one number places the operation before or after the
  // threshold. The returned id is the kind and the source joined by a colon.
  std::string addOp(const std::string& source, const std::string& project, std::chrono::seconds age, bool start) {
    store::Operation op;
    op.id = store::OperationID("zalo_batch", source);
    op.source_kind = "zalo_batch";
    op.source_id = source;
    op.project = project;
    op.title = "Lô Zalo: " + source;
    op.created_at = now.add(-age);
    store::Operations ops(*store_);
    EXPECT_TRUE(ops.EnsureOperation(op).has_value());
    if (start) {
      EXPECT_OK(ops.StartOperation(op.id, now.add(-age)));
    }
    return op.id;
  }
  // The two marker texts tell a ledger that was never written from one that could not be read.
  std::string ledger() { return store::Settings(*store_).Setting(kAlertAckKey, "<none>").value_or("<error>"); }

  Time now = Time::now().utc();
  OperationsHealth health;
  std::vector<AlertDaemonProblem> problems;
  std::vector<AlertHandoff> tasks;
  AlertRules rules;
  std::map<std::string, int64_t> retries;
  std::unique_ptr<AlertsFeature> feature;
};

TEST_F(OperationAlertsTest, OldRunningOperationsAndUnchangedTasksAreReportedOldestFirst) {
  const std::string old_run = addOp("b-old", "shop", 10min, true);
  addOp("b-new", "shop", 2min, true);
  // Created long ago but started only 2 minutes ago: its start counts.
  store::Operation late;
  late.id = store::OperationID("zalo_batch", "b-late");
  late.source_kind = "zalo_batch";
  late.source_id = "b-late";
  late.project = "shop";
  late.created_at = now.add(-10min);
  ASSERT_TRUE(store::Operations(*store_).EnsureOperation(late).has_value());
  ASSERT_OK(store::Operations(*store_).StartOperation(late.id, now.add(-2min)));
  // Only the first task is due: the second is far older but already reported, and the third
  // changed just 5 minutes ago.
  tasks = {{"H-aaa", 3, "shop", "Báo giá", "working", now.add(-20min)},
           {"H-bbb", 1, "shop", "Đã gửi", "reported", now.add(-2000min)},
           {"H-ccc", 1, "shop", "Mới đổi", "queued", now.add(-5min)}};
  health.components = {{"llm", "LLM", "error", "Không có khoá", "/app/llm"}, {"kb", "KB", "ok", "", ""}};

  json r = list();
  // One task, one operation and the failing component; the component that is ok adds nothing. They
  // sort by time as 20 minutes ago, 10 minutes ago and now.
  ASSERT_EQ(r["alerts"].size(), 3u) << r.dump();
  EXPECT_EQ(r["alerts"][0]["kind"], "handoff");
  // The id hashes the kind and the subject, so it stays the same through changes. The fingerprint
  // adds the revision, 3 here, and moves with it.
  EXPECT_EQ(r["alerts"][0]["id"], alertHash("handoffH-aaa"));
  EXPECT_EQ(r["alerts"][0]["fingerprint"], alertHash("handoffH-aaa3"));
  EXPECT_EQ(r["alerts"][0]["url"], "/app/handoffs?task=H-aaa");
  EXPECT_EQ(r["alerts"][1]["kind"], "operation");
  EXPECT_EQ(r["alerts"][1]["id"], alertHash("operation" + old_run));
  // The state is hashed in, so an operation that changes state counts as new content.
  EXPECT_EQ(r["alerts"][1]["fingerprint"], alertHash("operation" + old_run + "running"));
  EXPECT_EQ(r["alerts"][1]["detail"], "Lô còn running quá ngưỡng; mở nguồn để đối chiếu trước khi can thiệp.");
  // The colon inside the operation id is percent-encoded in the query.
  EXPECT_EQ(r["alerts"][1]["url"], "/app/operations?operation=zalo_batch%3Ab-old");
  EXPECT_EQ(r["alerts"][2]["kind"], "health");  // at now: last
  EXPECT_EQ(r["alerts"][2]["title"], "LLM: cần kiểm tra");
  EXPECT_EQ(r["alerts"][2]["fingerprint"], alertHash("healthllmerrorKhông có khoá"));
  EXPECT_EQ(r["hidden"], 0);
  EXPECT_EQ(r["notes"], json::array());

  // A higher threshold leaves the task out; a nonsense one keeps the default.
  EXPECT_EQ(list({{"task_minutes", "30"}})["alerts"].size(), 2u);
  EXPECT_EQ(list({{"task_minutes", "abc"}})["alerts"].size(), 3u);

  // With a project: no health alert, and the daemon-wide note.
  json scoped = list({{"project", "101"}});
  EXPECT_EQ(scoped["alerts"].size(), 2u);
  EXPECT_EQ(scoped["notes"], json::array({"Lỗi sức khỏe toàn daemon nằm trong phạm vi Mọi dự án."}));
}

// The daemon's own problems (its store) are health alerts of the whole
// daemon, in time order with the rest; a changed text is a new content.
TEST_F(OperationAlertsTest, TheDaemonsOwnProblemsAreHealthAlerts) {
  // Each problem has its own time, so the operation of 10 minutes ago sorts between the one of 30
  // minutes and the one of 1 minute.
  problems = {{"store-sessions", "Cơ sở dữ liệu: thiếu phiên", "5 transcripts", now.add(-30min)},
              {"store-replaced", "Cơ sở dữ liệu: bị thay khi daemon đang chạy", "replaced", now.add(-1min)}};
  addOp("b-mid", "shop", 10min, true);
  json r = list();
  ASSERT_EQ(r["alerts"].size(), 3u) << r.dump();
  EXPECT_EQ(r["alerts"][0]["kind"], "health");
  EXPECT_EQ(r["alerts"][0]["id"], alertHash("healthstore-sessions"));
  EXPECT_EQ(r["alerts"][0]["title"], "Cơ sở dữ liệu: thiếu phiên");
  EXPECT_EQ(r["alerts"][0]["detail"], "5 transcripts");
  EXPECT_EQ(r["alerts"][1]["kind"], "operation");
  EXPECT_EQ(r["alerts"][2]["id"], alertHash("healthstore-replaced"));
  EXPECT_EQ(r["alerts"][2]["fingerprint"], alertHash("healthstore-replacedreplaced"));
  // Narrowing to a project leaves out both problems and keeps the operation.
  EXPECT_EQ(list({{"project", "shop"}})["alerts"].size(), 1u);
}

TEST_F(OperationAlertsTest, AnUnknownProjectIsAFailure) {
  // The plain error from the project lookup reaches the client as status 500 with its text
  // unchanged.
  test::FakeExchange ex = call(false, {{"project", "nope"}});
  EXPECT_EQ(ex.status, 500);
  EXPECT_EQ(ex.error(), "Chọn dự án đã đăng ký");
}

TEST_F(OperationAlertsTest, HideUntilChangedSnoozeAndStaleFingerprints) {
  tasks = {{"H-aaa", 3, "shop", "Báo giá", "working", now.add(-20min)}};
  json shown = list()["alerts"][0];
  const json hide = {{"id", shown["id"]}, {"fingerprint", shown["fingerprint"]}};

  // The id is right but the fingerprint is not the current one. The POST is refused before
  // anything is written, which the untouched ledger shows.
  test::FakeExchange stale = call(true, {}, {{"id", shown["id"]}, {"fingerprint", alertHash("old")}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "Cảnh báo đã thay đổi; đọc lại trước");
  EXPECT_EQ(ledger(), "<none>");
  EXPECT_EQ(call(true, {}, {{"id", "x"}, {"bogus", 1}}).status, 400);

  // A successful POST answers with the list as it stands after the change, so the alert is already
  // counted as hidden.
  test::FakeExchange hidden = call(true, {}, hide);
  ASSERT_EQ(hidden.status, 200) << hidden.reply.dump();
  EXPECT_EQ(hidden.reply["alerts"], json::array());
  EXPECT_EQ(hidden.reply["hidden"], 1);
  EXPECT_EQ(list()["hidden"], 1);
  // Six days stay below the 7 days an entry is kept. The task's own time does not move, so it is
  // still overdue and only the ledger hides it.
  now = now.add(24h * 6);
  EXPECT_EQ(list()["hidden"], 1);

  // A new revision changes the fingerprint: shown again at once.
  tasks[0].revision = 4;
  json again = list();
  EXPECT_EQ(again["alerts"].size(), 1u);
  EXPECT_EQ(again["hidden"], 0);

  // Snoozed: hidden for 30 minutes with the same fingerprint, then back.
  json snooze = {{"id", again["alerts"][0]["id"]}, {"fingerprint", again["alerts"][0]["fingerprint"]}, {"snooze", true}};
  // Replies as a plain hide does; only the passing of time tells the two apart.
  EXPECT_EQ(call(true, {}, snooze).reply["hidden"], 1);
  now = now.add(29min);
  EXPECT_EQ(list()["hidden"], 1);
  // 29 and 2 minutes make 31, just past the end of the snooze, with the fingerprint unchanged.
  now = now.add(2min);
  EXPECT_EQ(list()["alerts"].size(), 1u);
  EXPECT_EQ(list()["hidden"], 0);
}

TEST_F(OperationAlertsTest, TheLedgerKeeps300EntriesAndDropsTheOldestAndTheExpired) {
  json doc = json::object();
  // Entry id1000 is 300 minutes old and id1299 is 1 minute old. They share one value of until, so
  // only their at times tell which is the oldest.
  for (int i = 0; i < 300; ++i)
    doc["id" + std::to_string(1000 + i)] = {{"fingerprint", "f"},
                                            {"at", formatRFC3339Nano(now.add(-std::chrono::minutes(300 - i)))},
                                            {"until", "0001-01-01T00:00:00Z"}};
  ASSERT_OK(store::Settings(*store_).SetSetting(kAlertAckKey, doc.dump()));
  tasks = {{"H-aaa", 1, "shop", "Báo giá", "working", now.add(-20min)}};
  json a = list()["alerts"][0];
  // This hide would be entry 301, so one has to go to keep the count at 300.
  ASSERT_EQ(call(true, {}, {{"id", a["id"]}, {"fingerprint", a["fingerprint"]}}).status, 200);
  json stored = json::parse(ledger());
  EXPECT_EQ(stored.size(), 300u);
  EXPECT_FALSE(stored.contains("id1000"));  // the oldest
  EXPECT_TRUE(stored.contains("id1001"));
  EXPECT_TRUE(stored.contains(a["id"].get<std::string>()));

  // Entries older than 7 days go on the next write.
  now = now.add(24h * 7 + 1h);
  // Gives the alert a new fingerprint, so it is listed again and can be hidden.
  tasks[0].revision = 2;
  a = list()["alerts"][0];
  ASSERT_EQ(call(true, {}, {{"id", a["id"]}, {"fingerprint", a["fingerprint"]}}).status, 200);
  EXPECT_EQ(json::parse(ledger()).size(), 1u);

  // One byte over the limit. The list fails with an error and does not go on as if nothing were
  // hidden.
  ASSERT_OK(store::Settings(*store_).SetSetting(kAlertAckKey, std::string(kAlertAckMaxBytes + 1, ' ')));
  EXPECT_EQ(call(false).error(), "Sổ ẩn cảnh báo quá lớn");
  // Valid JSON but an array; the ledger has to be an object keyed by alert id.
  ASSERT_OK(store::Settings(*store_).SetSetting(kAlertAckKey, "[1]"));
  EXPECT_EQ(call(false).status, 500);
}

TEST_F(OperationAlertsTest, RetriesUsedUpAreReportedForConversationsOfTheProject) {
  ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("1001", "shop", "running")));
  ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("1002", "other", "running")));
  // An ASSERT inside this lambda only leaves the lambda, so a failed insert is recorded while the
  // test goes on.
  auto enqueue = [&](const std::string& thread, const std::string& msg, bool group) {
    store::ZaloInboxMessage m;
    m.account_id = "acc-1";
    m.thread_id = thread;
    m.msg_id = msg;
    m.is_group = group;
    m.text = "xin chào";
    m.created_at = now.add(-1h);
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).has_value());
  };
  enqueue("g-shop", "m1", true);
  enqueue("u-7", "m2", false);
  enqueue("g-other", "m3", true);
  // Five tries are enough for an alert and four are not.
  retries = {{"acc-1/m1", 5}, {"acc-1/m2", 4}, {"acc-1/m3", 5}};
  // The first rule ties g-shop to session 1001 of shop, the second ties g-other to session 1002 of
  // other. A conversation gets its project through that session.
  rules.rules = {{"", false, {"g-shop"}, "1001"}, {"default", true, {"g-other"}, "1002"}};

  json all = list();
  ASSERT_EQ(all["alerts"].size(), 2u) << all.dump();  // m2 has only 4 tries
  // Zero bytes part the fields, so neighbouring values cannot run together. They are added as
  // single characters because a C string ends at its first zero and would add nothing.
  std::string key = std::string("default") + '\0' + "acc-1" + '\0' + "g-shop" + '\0' + "m1";
  EXPECT_EQ(all["alerts"][0]["id"], alertHash("retry" + key));
  // The count is part of the fingerprint, so a further try would show a hidden alert again.
  EXPECT_EQ(all["alerts"][0]["fingerprint"], alertHash("retry" + key + "5"));
  EXPECT_EQ(all["alerts"][0]["url"], "/app/inbox?account_id=acc-1&thread_id=g-shop");

  json shop = list({{"project", "shop"}});
  ASSERT_EQ(shop["alerts"].size(), 1u) << shop.dump();
  EXPECT_EQ(shop["alerts"][0]["id"], alertHash("retry" + key));

  // Without readable rules no conversation can be placed in a project, so the scoped list leaves
  // them out and says why. That note comes second, after the one about daemon-wide errors.
  rules.unreadable = true;
  json blind = list({{"project", "shop"}});
  EXPECT_EQ(blind["alerts"].size(), 0u);
  EXPECT_EQ(blind["notes"][1], "Không đọc được quy tắc Zalo; chưa xác định được hội thoại thuộc dự án nào.");
}

TEST_F(OperationAlertsTest, LongTakeoversOfConversationsWithMessages) {
  // Two hours ago with a quarter of a second, so the fraction shows up in the fingerprint below.
  const Time began = Time::fromUnix(now.unix() - 2 * 3600, 250000000).utc();
  for (const char* thread : {"g-shop", "silent"})
    exec(fmt::format("INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) "
                     "VALUES('acc-1', '{}', 1, '{}', '{}')",
                     thread, formatFixed9(began), formatFixed9(began)));
  store::ZaloInboxMessage m;
  m.account_id = "acc-1";
  m.thread_id = "g-shop";
  m.msg_id = "m1";
  m.is_group = true;
  m.created_at = now.add(-3h);
  ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).has_value());
  // The message is already handled; it is enough that the conversation has one, whatever its
  // state.
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc-1", "g-shop", {"m1"}, "done"));

  // "silent" has no inbox message: never reported.
  json r = list();
  ASSERT_EQ(r["alerts"].size(), 1u) << r.dump();
  const json& a = r["alerts"][0];
  EXPECT_EQ(a["kind"], "takeover");
  EXPECT_EQ(a["id"], alertHash("takeoveracc-1/g-shop"));
  // The fingerprint holds the start time as text with trailing zeros dropped, so 250000000
  // nanoseconds read as .25. A new takeover of the same conversation would therefore count as new
  // content.
  const Time::Civil c = began.civil();
  EXPECT_EQ(a["fingerprint"], alertHash(fmt::format("takeoveracc-1/g-shop{:04}-{:02}-{:02} {:02}:{:02}:{:02}.25 +0000 UTC",
                                                    c.year, c.month, c.day, c.hour, c.minute, c.second)));
  EXPECT_EQ(a["action"], "Xem / giao lại Bot");
  // The takeover has lasted 120 minutes, which is under 180.
  EXPECT_EQ(list({{"takeover_minutes", "180"}})["alerts"].size(), 0u);
}

}  // namespace
}  // namespace tv::ops::alerts_test
