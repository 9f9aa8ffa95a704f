// The coordinator on the real Zalo road: the zca-js stand-in logged in as
// account "100", the coordinator bound to group "700" whose listed senders
// command it, a worker session beside it, the guarded reply of a task's
// result into the chat it came from, the operator's alerts on Zalo and the
// chat pickers.
#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "coord/book.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/zca_daemon_home.h"
#include "coordinator_fixture.h"

namespace tv::coordinator_zalo_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

json scenario(const std::string& own = "100") {
  return {{"ownId", own},
          {"profiles", {{own, {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
          {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}},
          {"friends", json::array({{{"userId", "5"}, {"displayName", "Lan"}, {"zaloName", "lan.z"}},
                                   {{"userId", own}, {"displayName", "Bot"}},
                                   {{"userId", "ab1"}, {"displayName", "Sai"}},
                                   {{"userId", "6"}, {"displayName", ""}, {"zaloName", "minh.z"}}})},
          {"groups",
           {{"700", {{"groupId", "700"}, {"name", "Nhóm Lệnh"}, {"totalMember", 3}, {"memberIds", {"5", "6", own}},
                     {"currentMems", json::array({{{"id", "5"}, {"dName", "Lan"}}, {{"id", "6"}, {"dName", "Minh"}},
                                                  {{"id", own}, {"dName", "Bot"}}})}}}}}};
}

class CoordinatorZaloE2E : public test::ZcaDaemonHome {
 protected:
  // The watcher ticks fast; the alerts keep the product's spacing, which
  // the tests pass by moving the last attempt back (rewind()).
  CoordinatorZaloE2E() { daemon_env_.push_back(test::coordinatorTestTickEnv()); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startWithBridge(scenario()));
    json w = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    worker_ = w.value("id", "");
    ASSERT_FALSE(worker_.empty()) << w.dump();
    ASSERT_TRUE(eventually([&] { return session(worker_).value("status", "") == "idle"; }, 60s)) << daemonOutput();
    for (const std::string& sid : {sid_, worker_})
      ASSERT_TRUE(eventually([&] { return !hookCapability(sid).empty(); }, 60s)) << daemonOutput();
    for (const char* key : {"zalo.zca.delay_min", "zalo.zca.delay_max"})
      ASSERT_OK(store::Settings(*openStore()).SetSetting(key, "1"));
  }

  // The coordinator's config: `extra` merged in, quoting its current revision.
  json configure(const json& extra) {
    json cfg = {{"revision", revision_}, {"enabled", true}, {"observe_all", false}, {"assign", true},
                {"notify", false},       {"overdue_minutes", 30}, {"managed", json::array({worker_})}};
    cfg.update(extra);
    auto r = call("PUT", "/coordinators/" + sid_, cfg.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    json saved = json::parse(r.body, nullptr, false);
    revision_ = saved.value("revision", revision_);
    return saved;
  }
  static json binding(bool enabled = true, std::vector<std::string> senders = {"5"}) {
    if (!enabled) return {{"enabled", false}};
    return {{"enabled", true}, {"slot", "default"}, {"account_id", "100"}, {"thread_id", "700"},
            {"is_group", true}, {"senders", senders}};
  }
  // Saves the rules and waits until every session they target took its
  // onboarding text and is idle again.
  void saveRules(const json& rules) {
    auto saved = call("PUT", "/zalo/zca/rules", rules.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    for (const std::string& sid : {sid_, worker_})
      ASSERT_TRUE(eventually([&] {
        auto v = store::Settings(*openStore()).Setting("zalo.onboarded." + sid, "");
        return v && !v->empty() && session(sid).value("status", "") == "idle";
      }, 60s)) << daemonOutput();
  }
  void emit(const std::string& id, const std::string& from, const std::string& name, const std::string& text,
            const std::string& thread = "700", bool group = true) {
    json d = {{"msgId", id}, {"cliMsgId", "c" + id}, {"uidFrom", from}, {"dName", name}, {"content", text}};
    control({{"emit", "message"},
             {"args", json::array({{{"type", group ? 1 : 0}, {"threadId", thread}, {"data", d}}})}});
  }
  // The batch prompts `sid` took, in order.
  std::vector<std::string> batchesOf(const std::string& sid) const {
    std::vector<std::string> out;
    for (const json& r : records())
      if (r.value("sid", "") == sid && r.contains("prompt") &&
          r["prompt"].get<std::string>().find("[Tin gom #L") != std::string::npos)
        out.push_back(r["prompt"]);
    return out;
  }
  // Waits for the next batch of `sid` after `before` of them; its prompt.
  std::string nextBatch(const std::string& sid, size_t before) {
    EXPECT_TRUE(eventually([&] { return batchesOf(sid).size() > before; }, 60s)) << daemonOutput();
    std::vector<std::string> got = batchesOf(sid);
    return got.size() > before ? got[before] : std::string();
  }
  static std::string batchID(const std::string& prompt) {
    std::smatch m;
    return std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]")) ? m[1].str() : "";
  }
  test::RawReply zaloReply(const std::string& batch, const json& body) const {
    json b = body;
    b["batch_id"] = batch;
    test::CallOptions o;
    o.body = b.dump();
    o.headers = {"Authorization: Bearer " + batch, "Content-Type: application/json"};
    return test::httpCall(port_, "POST", "/zalo/zca/reply", o);
  }
  void closeBatch(const std::string& batch) {
    auto r = zaloReply(batch, {{"action", "done"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(eventually([&] {
      auto row = store::ZaloBatches(*openStore()).ZaloBatch(batch);
      return row && row->state != "open";
    }, 60s));
  }
  std::string inboxState(const std::string& msg_id) const {
    auto st = openStore();
    std::string out;
    EXPECT_OK(st->readTx([&](store::Tx& tx) -> Error {
      auto q = tx.queryRow("SELECT state FROM zalo_inbox_message WHERE msg_id = ?", msg_id);
      if (!q) return q.error().is(store::ErrNoRows) ? Error() : q.error();
      out = q->row().text(0);
      return {};
    }));
    return out;
  }
  test::RawReply hook(const std::string& action, const json& body) const {
    test::CallOptions o;
    o.body = body.dump();
    o.headers = {"Authorization: Bearer " + hookCapability(sid_)};
    return test::httpCall(port_, "POST", "/hooks/coordinator/" + sid_ + "/" + action, o);
  }
  std::vector<json> sends() const {
    std::vector<json> out;
    const std::string text = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
    for (std::string_view line : split(text, "\n")) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == "sendMessage") out.push_back(j["args"]);
    }
    return out;
  }
  size_t sendsOf(const std::string& text) const {
    size_t n = 0;
    for (const json& a : sends())
      if (a[0].is_object() && a[0].value("msg", "") == text) ++n;
    return n;
  }
  json storedBook() const {
    auto v = store::Settings(*openStore()).Setting(coord::kCoordinatorsKey, R"({"configs":[],"tasks":[]})");
    EXPECT_TRUE(v);
    return json::parse(v ? *v : "{}");
  }
  void writeBook(const json& b) const {
    ASSERT_OK(store::Settings(*openStore()).SetSetting(coord::kCoordinatorsKey, b.dump()));
  }
  // Changes the stored task `id` with `fn`.
  void editTask(const std::string& id, const std::function<void(json&)>& fn) const {
    json b = storedBook();
    for (json& t : b["tasks"])
      if (t["id"] == id) fn(t);
    writeBook(b);
  }
  json task(const std::string& id) const {
    const json b = storedBook();
    for (const json& t : b["tasks"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }
  // Restarts the default bridge logged in as `own`.
  void relogin(const std::string& own) {
    ASSERT_EQ(call("POST", "/zalo/zca/stop").status, 204);
    ASSERT_TRUE(connected(false)) << daemonOutput();
    test::writeFile(bridgeDir() + "/fakezca-scenario.json", scenario(own).dump());
    ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
    ASSERT_TRUE(eventually([&] {
      auto r = call("GET", "/zalo/zca");
      json j = json::parse(r.body, nullptr, false);
      return j.is_object() && j.value("connected", false) && j.value("account_id", "") == own;
    }, 60s)) << daemonOutput();
  }

  // A session row of project "demo" that no agent runs.
  void addRow(const std::string& id, const std::string& status, const std::string& name) const {
    store::Session row = test::sessionRow(id, "demo", status, Time::fromUnix(1760000000));
    row.name = name;
    ASSERT_OK(store::Sessions(*openStore()).AddSession(row));
  }
  void setStatus(const std::string& id, const std::string& status) const {
    ASSERT_OK(store::Sessions(*openStore()).SetSessionStatus(id, status));
  }
  static json alertPolicy(const std::string& recipient = "900") {
    return {{"enabled", true}, {"slot", "default"}, {"account_id", "100"}, {"recipient_uid", recipient}};
  }
  // The alert messages the bridge was asked to send to `recipient`, failed
  // sends included.
  std::vector<std::string> alertTexts(const std::string& recipient = "900") const {
    std::vector<std::string> out;
    for (const json& a : sends()) {
      const std::string msg = a[0].is_object() ? a[0].value("msg", "") : "";
      if (msg.starts_with(kAlertHead) && a[1] == recipient) out.push_back(msg);
    }
    return out;
  }
  json alertLog(size_t config = 0) const { return storedBook()["configs"][config]["alert_log"]; }
  std::string receiptState(size_t config = 0) const {
    const json log = alertLog(config);
    return log.contains("receipt") ? log["receipt"].value("state", "") : "";
  }
  // The spacing between two messages, passed at once: the last attempt
  // moved back in the stored book (the daemon saves it only on a change it
  // makes, so the write holds while the pass waits for the spacing).
  void rewind(size_t config = 0) const {
    json b = storedBook();
    b["configs"][config]["alert_log"]["last_attempt"] = "2000-01-01T00:00:00Z";
    writeBook(b);
  }
  // A task of the coordinator of the stored book's config `config` for its
  // first managed session, as the book stores it.
  json bookTask(size_t config, const std::string& n, const std::string& state, const std::string& title,
                const std::string& note) const {
    const json cfg = storedBook()["configs"][config];
    const std::string at = formatRFC3339Nano(Time::now().utc());
    return {{"id", "C-" + std::string(24 - n.size(), '0') + n}, {"key", "k" + n}, {"manager", cfg["session"]},
            {"target", cfg["managed"][0]}, {"title", title}, {"request", "r"}, {"state", state}, {"note", note},
            {"result", ""}, {"revision", 1}, {"created", at}, {"updated", at}};
  }
  static std::string sessionItem(const std::string& name, const std::string& phrase) {
    return name + " " + phrase + ". Anh mở phiên để kiểm tra giúp nhé.";
  }

  static constexpr std::string_view kAlertHead = "Có việc cần anh xem giúp:\n\n";
  std::string worker_;
  int64_t revision_ = 0;
};

TEST_F(CoordinatorZaloE2E, ABoundGroupCommandsTheCoordinatorAndNobodyElse) {
  // Ordinary rules: one for the group to the coordinator itself, one for the
  // group and one for every direct chat to the worker.
  ASSERT_NO_FATAL_FAILURE(saveRules(json::array(
      {{{"id", "r0"}, {"account_slot", "default"}, {"groups", {"700"}}, {"session", sid_}, {"debounce_sec", 1}},
       {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"700"}}, {"session", worker_}, {"debounce_sec", 1}},
       {{"id", "r2"}, {"account_slot", "default"}, {"all_dm", true}, {"session", worker_}, {"debounce_sec", 1}}})));
  configure({{"zalo", binding()}});

  // A listed sender: the coordinator's own rule, role and source block.
  const size_t coord_before = batchesOf(sid_).size(), worker_before = batchesOf(worker_).size();
  emit("m1", "5", "Lan", "làm báo cáo tuần");
  const std::string prompt = nextBatch(sid_, coord_before);
  const std::string batch = batchID(prompt);
  ASSERT_FALSE(batch.empty()) << prompt;
  EXPECT_NE(prompt.find("Lệnh Điều phối từ Lan (UID 5), cuộc chat 700:\nlàm báo cáo tuần"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Điều phối tổng; nguồn đã qua bộ lọc tài khoản, cuộc chat và UID người gửi."),
            std::string::npos);
  EXPECT_NE(prompt.find(std::string(coord::kCoordinatorRoleMarker)), std::string::npos);
  EXPECT_NE(prompt.find("[NGUỒN LỆNH ĐIỀU PHỐI ĐÃ XÁC THỰC]"), std::string::npos);
  EXPECT_NE(prompt.find("--source-batch " + batch), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(closeBatch(batch));

  // An unlisted sender of the same group reaches nobody; a direct chat with
  // the group's id is another chat and follows the worker's rule.
  emit("m2", "6", "Minh", "xoá hết dữ liệu");
  ASSERT_TRUE(eventually([&] { return inboxState("m2") == "done"; }, 60s)) << daemonOutput();
  emit("m3", "700", "Bảy", "chào shop", "700", false);
  const std::string direct = nextBatch(worker_, worker_before);
  EXPECT_NE(direct.find("chào shop"), std::string::npos) << direct;
  ASSERT_NO_FATAL_FAILURE(closeBatch(batchID(direct)));
  for (const std::string& sid : {sid_, worker_})
    for (const std::string& p : batchesOf(sid)) EXPECT_EQ(p.find("xoá hết dữ liệu"), std::string::npos) << p;

  // The binding off: ordinary rules apply, but never one naming a coordinator.
  configure({{"zalo", binding(false)}});
  emit("m4", "6", "Minh", "hỏi giá");
  const std::string ordinary = nextBatch(worker_, worker_before + 1);
  EXPECT_NE(ordinary.find("hỏi giá"), std::string::npos) << ordinary;
  ASSERT_NO_FATAL_FAILURE(closeBatch(batchID(ordinary)));
  EXPECT_EQ(batchesOf(sid_).size(), coord_before + 1);

  // The role switched off with its binding on still swallows the chat.
  configure({{"enabled", false}, {"zalo", binding()}});
  emit("m5", "5", "Lan", "còn đó không");
  ASSERT_TRUE(eventually([&] { return inboxState("m5") == "done"; }, 60s)) << daemonOutput();
  emit("m6", "700", "Bảy", "tin sau", "700", false);  // the road has moved on past m5
  ASSERT_NO_FATAL_FAILURE(closeBatch(batchID(nextBatch(worker_, worker_before + 2))));
  EXPECT_EQ(batchesOf(sid_).size(), coord_before + 1);
  for (const std::string& p : batchesOf(worker_)) EXPECT_EQ(p.find("còn đó không"), std::string::npos) << p;
}

TEST_F(CoordinatorZaloE2E, TheGuardedReplyAnswersEachResultOnceIntoItsSource) {
  configure({{"zalo", binding()}});
  const size_t before = batchesOf(sid_).size();
  emit("m1", "5", "Lan", "tìm giá vé");
  const std::string batch = batchID(nextBatch(sid_, before));
  ASSERT_FALSE(batch.empty());
  ASSERT_NO_FATAL_FAILURE(closeBatch(batch));

  // The assign stores the verified source.
  auto made = hook("assign", {{"target", worker_}, {"title", "Giá vé"}, {"request", "tra giá"}, {"key", "k1"},
                              {"source_batch", batch}});
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.body;
  const std::string id = json::parse(made.body)["id"];
  json source = task(id)["source"];
  EXPECT_EQ(source["batch_id"], batch);
  EXPECT_EQ(source["thread_id"], "700");
  EXPECT_EQ(source["account_id"], "100");
  EXPECT_EQ(source["is_group"], true);
  EXPECT_EQ(source["senders"], json::array({"5"}));

  // Not before a result.
  auto early = hook("reply", {{"id", id}, {"message", "xong"}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(errorOf(early), "Chỉ trả khi có kết quả, lỗi hoặc yêu cầu hỗ trợ");
  auto none = hook("assign", {{"target", worker_}, {"title", "Khác"}, {"request", "r"}, {"key", "k2"}});
  ASSERT_TRUE(none.status == 200 || none.status == 201) << none.body;
  auto unsourced = hook("reply", {{"id", json::parse(none.body)["id"]}, {"message", "xong"}});
  EXPECT_EQ(unsourced.status, 409);
  EXPECT_EQ(errorOf(unsourced), "Việc không có nguồn Zalo được xác thực");

  // The worker's result, written as its report would leave it once its
  // delivered turn has ended without one.
  ASSERT_TRUE(eventually([&] { return task(id).value("state", "") == "awaiting_result"; }, 60s)) << daemonOutput();
  // The other task cancelled (once the worker's turn is free), so that no
  // delivery of it changes the book under the test.
  const std::string other_id = json::parse(none.body)["id"];
  ASSERT_TRUE(eventually([&] { return hook("cancel", {{"id", other_id}, {"note", "thừa"}}).status == 200; }, 60s));
  editTask(id, [](json& t) {
    t["state"] = "done";
    t["result"] = "450k";
    t["revision"] = t["revision"].get<int64_t>() + 1;
  });

  auto first = hook("reply", {{"id", id}, {"message", "  Giá vé 450k ạ  "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["reply"]["state"], "sent");
  EXPECT_EQ(sendsOf("Giá vé 450k ạ"), 1u);
  auto again = hook("reply", {{"id", id}, {"message", "Giá vé 450k ạ"}});
  EXPECT_EQ(again.status, 200) << again.body;
  auto other = hook("reply", {{"id", id}, {"message", "Giá khác"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorOf(other), "Đã có lượt trả lời hoặc chưa rõ kết quả gửi; kiểm tra sổ và Zalo, không tự gửi lại");
  EXPECT_EQ(sendsOf("Giá vé 450k ạ"), 1u);
  EXPECT_EQ(sendsOf("Giá khác"), 0u);
  for (const json& a : sends())
    if (a[0].value("msg", "") == "Giá vé 450k ạ") {
      EXPECT_EQ(a[1], "700");
    }

  // A new result allows the next reply.
  auto bump = [&](const std::function<void(json&)>& more = {}) {
    editTask(id, [&](json& t) {
      t["revision"] = t["revision"].get<int64_t>() + 1;
      if (more) more(t);
    });
  };
  bump();
  auto second = hook("reply", {{"id", id}, {"message", "Bản mới"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json::parse(second.body)["reply_history"].size(), 1u);

  // A reviewed task answers only after the accept of its current attempt.
  editTask(id, [&](json& t) {
    t["revision"] = t["revision"].get<int64_t>() + 1;
    t["reviewer"] = t["target"];
    t["attempt"] = 2;
    t["reviews"] = json::array({{{"attempt", 1}, {"decision", "accept"}, {"at", "2026-01-01T00:00:00Z"}}});
  });
  auto unreviewed = hook("reply", {{"id", id}, {"message", "Sau nghiệm thu"}});
  EXPECT_EQ(unreviewed.status, 409);
  EXPECT_EQ(errorOf(unreviewed), "Chưa có quyết định nghiệm thu đúng lượt");
  editTask(id, [](json& t) { t["reviews"][0]["attempt"] = 2; });
  auto reviewed = hook("reply", {{"id", id}, {"message", "Sau nghiệm thu"}});
  ASSERT_EQ(reviewed.status, 200) << reviewed.body;

  // Nineteen replies in history are the end.
  bump([](json& t) {
    json h = json::array();
    for (int i = 0; i < 19; ++i) h.push_back(t["reply"]);
    t["reply_history"] = h;
  });
  auto full = hook("reply", {{"id", id}, {"message", "Lần thứ hai mươi mốt"}});
  EXPECT_EQ(full.status, 409);
  bump([](json& t) { t["reply_history"] = json::array({t["reply"]}); });

  // A bridge failure leaves the reply for the operator and blocks the next.
  json failing = scenario();
  failing["calls"] = {{"sendMessage", {{"throw", {{"message", "mạng hỏng"}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", failing.dump());
  auto broken = hook("reply", {{"id", id}, {"message", "Không tới"}});
  EXPECT_EQ(broken.status, 502) << broken.body;
  EXPECT_EQ(errorOf(broken), "Chưa xác nhận gửi thành công; kiểm tra Zalo, không tự gửi lại");
  EXPECT_EQ(task(id)["reply"]["state"], "needs_review");
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", scenario().dump());
  bump();
  auto blocked = hook("reply", {{"id", id}, {"message", "Thử lại"}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(sendsOf("Thử lại"), 0u);
  editTask(id, [](json& t) { t["reply"]["state"] = "sent"; });

  // An operator holding the chat: refused, the task unchanged.
  bump();
  auto taken = call("POST", "/zalo/inbox/control",
                    json{{"account_id", "100"}, {"thread_id", "700"}, {"human", true},
                         {"expected", "0001-01-01T00:00:00Z"}}.dump());
  ASSERT_EQ(taken.status, 200) << taken.body;
  const json held_before = task(id);
  auto held = hook("reply", {{"id", id}, {"message", "Lúc đang giữ"}});
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(errorOf(held), "Cuộc chat đang được người vận hành tiếp quản");
  EXPECT_EQ(task(id), held_before);
}

TEST_F(CoordinatorZaloE2E, TheBatchReplyIsRefusedOnceTheBridgeHoldsAnotherAccount) {
  configure({{"zalo", binding()}});
  const size_t before = batchesOf(sid_).size();
  emit("m1", "5", "Lan", "báo cáo");
  const std::string batch = batchID(nextBatch(sid_, before));
  ASSERT_FALSE(batch.empty());
  auto fine = zaloReply(batch, {{"action", "send"}, {"message", "Đã nhận"}});
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(sendsOf("Đã nhận"), 1u);

  ASSERT_NO_FATAL_FAILURE(relogin("200"));
  auto refused = zaloReply(batch, {{"action", "send"}, {"message", "Sau khi đổi nick"}});
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("Nguồn hoặc quyền Zalo Điều phối đã đổi"), std::string::npos) << refused.body;
  EXPECT_EQ(sendsOf("Sau khi đổi nick"), 0u);
}

TEST_F(CoordinatorZaloE2E, ThePickersListReceivedChatsAndTheLiveDirectory) {
  emit("m1", "5", "Lan", "một");
  emit("m2", "6", "Minh", "hai");
  emit("m3", "5", "Lan", "ba");
  emit("m4", "8", "Tám", "riêng", "8", false);
  ASSERT_TRUE(eventually([&] { return inboxState("m4") == "done" && inboxState("m3") == "done"; }, 60s))
      << daemonOutput();

  auto listed = call("GET", "/coordinators?zalo_slot=default");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json got = json::parse(listed.body);
  EXPECT_EQ(got["account_id"], "100");
  ASSERT_EQ(got["conversations"].size(), 2u) << got.dump();
  json dm, group;
  for (const json& c : got["conversations"]) (c["thread_id"] == "8" ? dm : group) = c;
  EXPECT_EQ(dm["is_group"], false);
  EXPECT_EQ(dm["title"], "Tám");
  EXPECT_EQ(dm["senders"], json::array({{{"uid", "8"}, {"name", "Tám"}}}));
  EXPECT_EQ(group["thread_id"], "700");
  EXPECT_EQ(group["is_group"], true);
  EXPECT_EQ(group["senders"], json::array({{{"uid", "5"}, {"name", "Lan"}}, {{"uid", "6"}, {"name", "Minh"}}}));

  auto dir = [&](const std::string& query) { return call("GET", "/coordinators?zalo_slot=default&" + query); };
  auto friends = dir("directory=friends&account_id=100");
  ASSERT_EQ(friends.status, 200) << friends.body;
  json f = json::parse(friends.body);
  EXPECT_EQ(f["kind"], "friends");
  EXPECT_EQ(f["entries"], json::array({{{"id", "5"}, {"name", "Lan"}, {"avatar", ""}},
                                       {{"id", "6"}, {"name", "minh.z"}, {"avatar", ""}}}));
  auto members = dir("directory=members&account_id=100&thread_id=700");
  ASSERT_EQ(members.status, 200) << members.body;
  json m = json::parse(members.body)["entries"];
  ASSERT_EQ(m.size(), 2u) << m.dump();  // the bot itself is left out
  EXPECT_EQ(m[0]["id"], "5");
  EXPECT_EQ(m[1]["id"], "6");
  auto groups = dir("directory=groups&account_id=100");
  ASSERT_EQ(groups.status, 200) << groups.body;
  EXPECT_EQ(json::parse(groups.body)["entries"],
            json::array({{{"id", "700"}, {"name", "Nhóm Lệnh"}, {"avatar", ""}, {"count", 3}}}));

  struct Refusal {
    const char* query;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"directory=members&account_id=100&thread_id=7a0", 400, "Cần ID nhóm hợp lệ"},
      {"directory=photos&account_id=100", 400, "Danh bạ không hợp lệ"},
      {"directory=friends&account_id=101", 409, "Nick chưa kết nối hoặc đã đổi danh tính. Đọc lại cấu hình trước."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    auto got_r = dir(r.query);
    EXPECT_EQ(got_r.status, r.status) << got_r.body;
    EXPECT_EQ(errorOf(got_r), r.error);
  }
  EXPECT_EQ(call("GET", "/coordinators?zalo_slot=za-000000000000000000000000").status, 404);

  json failing = scenario();
  failing["calls"] = {{"getAllFriends", {{"throw", {{"message", "hỏng"}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", failing.dump());
  auto broken = dir("directory=friends&account_id=100");
  EXPECT_EQ(broken.status, 502) << broken.body;
  EXPECT_EQ(errorOf(broken), "Zalo chưa trả được danh bạ yêu cầu; thử lại sau");

  // A stopped bridge: the received chats still list with the remembered
  // account; the directory cannot be read.
  ASSERT_EQ(call("POST", "/zalo/zca/stop").status, 204);
  ASSERT_TRUE(connected(false));
  auto stopped = call("GET", "/coordinators?zalo_slot=default");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json::parse(stopped.body)["account_id"], "100");
  EXPECT_EQ(json::parse(stopped.body)["conversations"].size(), 2u);
  auto offline = dir("directory=friends&account_id=100");
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(errorOf(offline), "Nick chưa kết nối hoặc đã đổi danh tính. Đọc lại cấu hình trước.");
}


TEST_F(CoordinatorZaloE2E, TheDirectoryRefusesWhatItReadWhileTheBridgeLostItsAccount) {
  auto friendsCalls = [&] {
    size_t n = 0;
    const std::string text = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
    for (std::string_view line : split(text, "\n")) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == "getAllFriends") ++n;
    }
    return n;
  };
  const size_t before = friendsCalls();
  // The friends list answers late; meanwhile the link drops (its socket
  // closed too, so that no heartbeat brings it back before the answer).
  json slow = scenario();
  slow["calls"] = {{"getAllFriends", {{"delay_ms", 15000}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", slow.dump());
  auto reading = std::async(std::launch::async, [&] {
    return call("GET", "/coordinators?zalo_slot=default&directory=friends&account_id=100");
  });
  ASSERT_TRUE(eventually([&] { return friendsCalls() > before; }, 60s)) << daemonOutput();
  control({{"socket", 3}});
  control({{"emit", "disconnected"}, {"args", json::array({1006, "mất mạng"})}});
  EXPECT_TRUE(connected(false)) << daemonOutput();
  test::RawReply got = reading.get();
  EXPECT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(errorOf(got), "Nick Zalo đã đổi trong lúc đọc danh bạ");
}

TEST_F(CoordinatorZaloE2E, AlertsComeThreeAtATimeAndWaitForTheirReceipts) {
  std::vector<std::string> managed;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "300" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(addRow(id, "failed", "Phiên " + std::to_string(i)));
    managed.push_back(id);
  }
  configure({{"managed", managed}, {"alerts", alertPolicy()}});

  const std::string head(kAlertHead);
  auto item = [](int i, const std::string& phrase) { return sessionItem("Phiên " + std::to_string(i), phrase); };

  ASSERT_TRUE(eventually([&] { return alertTexts().size() == 1; }, 60s)) << daemonOutput();
  EXPECT_EQ(alertTexts()[0], head + item(1, "đang gặp lỗi") + "\n\n" + item(2, "đang gặp lỗi") + "\n\n" +
                                 item(3, "đang gặp lỗi"));
  ASSERT_TRUE(eventually([&] { return receiptState() == "sent"; }, 60s));
  EXPECT_EQ(alertLog()["receipt"]["recipient_uid"], "900");

  rewind();
  ASSERT_TRUE(eventually([&] { return alertTexts().size() == 2; }, 60s)) << daemonOutput();
  EXPECT_EQ(alertTexts()[1], head + item(4, "đang gặp lỗi") + "\n\n" + item(5, "đang gặp lỗi"));
}

TEST_F(CoordinatorZaloE2E, AnOpenReceiptHoldsAlertsUntilReviewedAlsoAcrossARestart) {
  // Sessions without an agent in final statuses, which a restart leaves as
  // they are; later changes come from tasks.
  ASSERT_NO_FATAL_FAILURE(addRow("3001", "failed", "Phiên 1"));
  ASSERT_NO_FATAL_FAILURE(addRow("4001", "exited", "Điều phối phụ"));
  ASSERT_NO_FATAL_FAILURE(addRow("4002", "exited", "Phiên phụ"));
  const json managed = {"3001"};
  configure({{"managed", managed}});
  // A second coordinator after the first in the book, alerting another
  // person: each of its alerts shows that a pass has gone over the first.
  auto second = call("PUT", "/coordinators/4001",
                     json{{"revision", 0}, {"enabled", true}, {"observe_all", false}, {"assign", false},
                          {"notify", false}, {"overdue_minutes", 30}, {"managed", {"4002"}},
                          {"alerts", alertPolicy("901")}}.dump());
  ASSERT_EQ(second.status, 200) << second.body;
  size_t passes = 1;
  ASSERT_TRUE(eventually([&] { return alertTexts("901").size() == 1 && receiptState(1) == "sent"; }, 60s))
      << daemonOutput();
  // Gives the second coordinator's task a new note; waits for its alert.
  auto passOver = [&] {
    json b = storedBook();
    const json t = bookTask(1, "99", "waiting", "Việc phụ", "lần " + std::to_string(passes));
    if (passes == 1)
      b["tasks"].push_back(t);
    else
      for (json& old : b["tasks"])
        if (old["id"] == t["id"]) old["note"] = t["note"];
    b["configs"][1]["alert_log"]["last_attempt"] = "2000-01-01T00:00:00Z";
    writeBook(b);
    ++passes;
    ASSERT_TRUE(eventually([&] { return alertTexts("901").size() == passes && receiptState(1) == "sent"; }, 60s))
        << daemonOutput();
  };
  // Changes the first coordinator's task's note, past the spacing.
  auto change = [&](const std::string& note) {
    json b = storedBook();
    const json t = bookTask(0, "1", "waiting", "Hỏi khách", note);
    auto old = std::find_if(b["tasks"].begin(), b["tasks"].end(), [&](const json& o) { return o["id"] == t["id"]; });
    if (old == b["tasks"].end())
      b["tasks"].push_back(t);
    else
      (*old)["note"] = note;
    b["configs"][0]["alert_log"]["last_attempt"] = "2000-01-01T00:00:00Z";
    writeBook(b);
  };
  auto taskItem = [](const std::string& note) {
    return "Việc “Hỏi khách” cần anh bổ sung thông tin để tiếp tục.\n" + note;
  };

  const std::string head(kAlertHead);
  configure({{"managed", managed}, {"alerts", alertPolicy()}});
  ASSERT_TRUE(eventually([&] { return alertTexts().size() == 1 && receiptState() == "sent"; }, 60s))
      << daemonOutput();
  EXPECT_EQ(alertTexts()[0], head + sessionItem("Phiên 1", "đang gặp lỗi"));

  // A failed send leaves "needs_review", which holds the next change back.
  json failing = scenario();
  failing["calls"] = {{"sendMessage", {{"throw", {{"message", "mạng hỏng"}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", failing.dump());
  change("cần số điện thoại");
  ASSERT_TRUE(eventually([&] { return receiptState() == "needs_review"; }, 60s)) << daemonOutput();
  EXPECT_EQ(alertLog()["receipt"]["message"], head + taskItem("cần số điện thoại"));
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", scenario().dump());
  const size_t tried = alertTexts().size();
  change("cần địa chỉ");
  ASSERT_NO_FATAL_FAILURE(passOver());
  EXPECT_EQ(alertTexts().size(), tried);
  EXPECT_EQ(receiptState(), "needs_review");

  // A receipt left "sending" by a daemon that stopped during the send holds
  // alerts back after the restart the same way.
  ASSERT_EQ(daemon_->stop(), 0);
  json b = storedBook();
  b["configs"][0]["alert_log"]["receipt"]["state"] = "sending";
  writeBook(b);
  ASSERT_NO_FATAL_FAILURE(startZca());
  ASSERT_NO_FATAL_FAILURE(passOver());
  EXPECT_EQ(alertTexts().size(), tried);
  EXPECT_EQ(receiptState(), "sending");

  // The operator's review lets the change that waited through.
  revision_ = storedBook()["configs"][0]["revision"];
  configure({{"managed", managed}, {"alerts_reviewed", true}});
  ASSERT_TRUE(eventually([&] { return alertTexts().size() == tried + 1 && receiptState() == "sent"; }, 60s))
      << daemonOutput();
  EXPECT_EQ(alertTexts().back(), head + taskItem("cần địa chỉ"));
}

TEST_F(CoordinatorZaloE2E, TaskAlertsKeepToTheBaselineTheOverdueMarkAndTheSendingAccount) {
  ASSERT_NO_FATAL_FAILURE(addRow("3001", "idle", "Phiên 1"));
  configure({{"managed", {"3001"}}});
  // Tasks of the coordinator for a worker that no agent runs, so that none
  // of them is delivered under the test.
  std::string title_121, title_120, note_121;
  for (int i = 0; i < 120; ++i) title_120 += "đ";
  title_121 = title_120 + "x";
  for (int i = 0; i < 121; ++i) note_121 += "n";
  json b = storedBook();
  b["tasks"] = json::array({bookTask(0, "1", "failed", "Việc cũ", "hỏng từ trước"),
                            bookTask(0, "2", "working", title_121, note_121),
                            bookTask(0, "3", "working", title_120, "thiếu   quyền\n ghi")});
  writeBook(b);

  // The baseline: the task failed before the alerts were on is not alerted.
  configure({{"managed", {"3001"}}, {"alerts", alertPolicy()}});
  ASSERT_TRUE(eventually([&] {
    const json log = alertLog();
    return log.value("initialized", false) && log.contains("seen") && log["seen"].size() == 4;
  }, 60s)) << daemonOutput();
  EXPECT_TRUE(alertTexts().empty());

  // A working task past its overdue time: its long title and note replaced.
  const std::string head(kAlertHead);
  const std::string overdue_at = formatRFC3339Nano(Time::now().utc().add(-std::chrono::minutes(31)));
  editTask("C-000000000000000000000002", [&](json& t) { t["updated"] = overdue_at; });
  ASSERT_TRUE(eventually([&] { return alertTexts().size() == 1 && receiptState() == "sent"; }, 60s))
      << daemonOutput();
  EXPECT_EQ(alertTexts()[0], head +
                                 "Việc “Một công việc được giao” đã quá thời gian nhắc mà chưa có tiến độ mới. "
                                 "Anh xem chi tiết trong Sổ công việc nhé.");

  // The bridge logged in as another account: the failure that follows is
  // neither sent nor recorded until the policy's account is back.
  ASSERT_NO_FATAL_FAILURE(relogin("200"));
  b = storedBook();
  for (json& t : b["tasks"])
    if (t["id"] == "C-000000000000000000000003") t["state"] = "failed";
  b["configs"][0]["alert_log"]["last_attempt"] = "2000-01-01T00:00:00Z";
  writeBook(b);
  const json log_before = alertLog();
  EXPECT_FALSE(eventually([&] { return alertLog() != log_before || alertTexts().size() > 1; }, 15s));
  ASSERT_NO_FATAL_FAILURE(relogin("100"));
  ASSERT_TRUE(eventually([&] { return alertTexts().size() == 2 && receiptState() == "sent"; }, 60s))
      << daemonOutput();
  // The overdue task, still open and overdue, is not alerted again.
  EXPECT_EQ(alertTexts()[1], head + "Việc “" + title_120 + "” chưa thực hiện được.\nthiếu quyền ghi");
}

}  // namespace
}  // namespace tv::coordinator_zalo_e2e
