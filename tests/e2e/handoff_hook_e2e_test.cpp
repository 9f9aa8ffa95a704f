// The hook door of the agents a hand-off task names, on the real daemon with
// live sessions of the fake agent: authentication, roles, revisions, the
// history's last free entry, the target's actions with their snapshots, and
// the reporter's binding refused where its store evidence is missing.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/handoffs.h"
#include "ipc/codec.h"
#include "store/operations.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace handoff_hook_e2e {

using json = nlohmann::json;

class HandoffHookE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    for (std::string* sid : {&source_, &target_, &outsider_}) {
      json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
      *sid = s.value("id", "");
      ASSERT_FALSE(sid->empty()) << s.dump();
    }
    for (const std::string& sid : {source_, target_, outsider_})
      ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid).empty(); })) << daemonOutput();
  }
  void withStore(const std::function<void(store::Store&)>& fn) {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    fn(**st);
  }
  std::vector<coord::HandoffTask> ledger() {
    std::vector<coord::HandoffTask> out;
    withStore([&](store::Store& st) {
      auto v = store::Settings(st).Setting(coord::kHandoffsKey, "[]");
      ASSERT_TRUE(v);
      auto tasks = coord::handoffsFromSetting(*v);
      ASSERT_TRUE(tasks) << tasks.error().message();
      out = *tasks;
    });
    return out;
  }
  void setLedger(const std::vector<coord::HandoffTask>& tasks) {
    withStore([&](store::Store& st) { ASSERT_OK(store::Settings(st).SetSetting(coord::kHandoffsKey, ipc::encode(tasks))); });
  }
  json created(json extra = json::object()) {
    json b = {{"title", "Báo giá"}, {"request", "Tìm giá combo"}, {"source", source_}, {"target", target_}};
    b.update(extra);
    auto r = call("POST", "/handoffs", b.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  test::RawReply hook(const std::string& method, const std::string& sid, const std::string& id, const json& body = {},
                      const std::string& auth = "") const {
    test::CallOptions o;
    if (method == "POST") o.body = body.dump();
    o.headers = {"Authorization: " + (auth.empty() ? "Bearer " + hookCapability(sid) : auth)};
    return test::httpCall(port_, method, "/hooks/tasks/" + sid + "/" + id, o);
  }
  test::RawReply act(const std::string& sid, const json& task, const std::string& action, json extra = {}) const {
    json b = {{"revision", task["revision"]}, {"action", action}};
    if (extra.is_object()) b.update(extra);
    return hook("POST", sid, task["id"], b);
  }
  json acted(const std::string& sid, const json& task, const std::string& action, json extra = {}) const {
    auto r = act(sid, task, action, std::move(extra));
    EXPECT_EQ(r.status, 200) << action << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::string error(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  std::string addOperation(const std::string& batch, const std::string& sid, bool running) {
    std::string id;
    withStore([&](store::Store& st) {
      store::Operation op;
      op.id = "zalo_batch:" + batch;
      op.source_kind = "zalo_batch";
      op.source_id = batch;
      op.sid = sid;
      op.project = "demo";
      auto made = store::Operations(st).EnsureOperation(op);
      ASSERT_TRUE(made) << made.error().message();
      if (running) {
        ASSERT_OK(store::Operations(st).StartOperation(made->id, Time::now()));
      }
      id = made->id;
    });
    return id;
  }
  void openBatch(const std::string& id, const std::string& sid, const std::string& thread) {
    withStore([&](store::Store& st) {
      store::ZaloBatch b;
      b.id = id;
      b.sid = sid;
      b.slot_id = "slot";
      b.account_id = "acc";
      b.thread_id = thread;
      b.msg_ids = {"m-" + id};
      b.state = "open";
      b.created_at = Time::now();
      ASSERT_OK(store::ZaloBatches(st).OpenZaloBatch(b));
    });
  }
  std::string source_, target_, outsider_;
};

TEST_F(HandoffHookE2E, TheDoorAndItsRoles) {
  json t = created();
  const std::string id = t["id"];
  struct Case {
    const char* name;
    test::RawReply reply;
    int status;
    std::string error;
  } cases[] = {
      {"unknown session", hook("GET", "999999", id, {}, "Bearer x"), 404, "session not found"},
      {"wrong capability", hook("GET", target_, id, {}, "Bearer nope"), 401, "invalid task hook capability"},
      {"unknown task", hook("GET", target_, "H-000000000000000000000000"), 404, "Không tìm thấy việc"},
      {"no role, GET", hook("GET", outsider_, id), 403, "Phiên không được giao vai trò trong việc này"},
      {"no role, POST", act(outsider_, t, "accept"), 403, "Phiên không được giao vai trò trong việc này"},
      {"reporter accepting", act(source_, t, "accept"), 403, "Chỉ phiên xử lý được báo tiến độ/kết quả"},
      {"stale revision", hook("POST", target_, id, {{"revision", 0}, {"action", "accept"}}), 409,
       "Revision cũ; đọc lại việc"},
      {"unknown action", act(target_, t, "finish"), 400, "Action: accept, progress, resolve hoặc bind-report"},
      {"unknown field", act(target_, t, "accept", {{"surprise", 1}}), 400, ""},
      {"long note", act(target_, t, "accept", {{"note", std::string(2049, 'a')}}), 400, "Nội dung vượt giới hạn"},
      {"progress while queued", act(target_, t, "progress", {{"note", "x"}}), 409,
       "Cần việc đang xử lý và ghi chú tiến độ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error(c.reply), c.error) << c.name;
    }
  }
  auto shown = hook("GET", target_, id);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.header("Cache-Control"), "no-store");
  EXPECT_EQ(json::parse(shown.body)["revision"], t["revision"]) << "refusals change nothing";
  ASSERT_EQ(hook("GET", source_, id).status, 200) << "the reporter reads the task too";

  // A session relaunched under the same id is another incarnation.
  auto tasks = ledger();
  tasks[0].target.agent = "codex";
  setLedger(tasks);
  EXPECT_EQ(error(hook("GET", target_, id)), "Phiên không được giao vai trò trong việc này");
  EXPECT_EQ(act(target_, t, "accept").status, 403);
}

TEST_F(HandoffHookE2E, TheTargetWorksTheTaskThroughTheCommand) {
  json t = created();
  const std::string id = t["id"];
  test::ProcOptions env;
  env.set_env = {"TELLVANE_HOST_URL=http://127.0.0.1:" + std::to_string(port_) + "/", "TELLVANE_SESSION_ID=" + target_,
                 "TELLVANE_STOP_HOOK_TOKEN=" + hookCapability(target_)};
  auto show = test::runTellvane({"task", "show", id}, env);
  ASSERT_EQ(show.exit_code, 0) << show.err;
  const int64_t rev = json::parse(show.out)["revision"];
  auto accept = test::runTellvane({"task", "accept", id, "--revision", std::to_string(rev)}, env);
  ASSERT_EQ(accept.exit_code, 0) << accept.err;
  json accepted = json::parse(accept.out);
  EXPECT_EQ(accepted["state"], "working");
  EXPECT_EQ(accepted["revision"], rev + 1);
  EXPECT_EQ(accepted["history"].back()["actor"], "session:" + target_);
  auto again = test::runTellvane({"task", "accept", id, "--revision", std::to_string(rev)}, env);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: task HTTP 409: {\"error\":\"Revision cũ; đọc lại việc\"}\n");

  json p = acted(target_, accepted, "progress", {{"note", "  chờ bảng giá  "}});
  EXPECT_EQ(p["progress"], "chờ bảng giá");
  EXPECT_EQ(p["state"], "working");

  // Nine files are refused by the snapshot and the task stays working.
  std::vector<std::string> files;
  for (int i = 1; i <= 9; ++i) {
    files.push_back("out/f" + std::to_string(i) + ".txt");
    test::writeFile(work_ + "/" + files.back(), "tệp " + std::to_string(i));
  }
  auto nine = act(target_, p, "resolve", {{"result", "Giá 450k"}, {"files", files}});
  EXPECT_EQ(nine.status, 409) << nine.body;
  EXPECT_FALSE(error(nine).empty());
  EXPECT_EQ(ledger()[0].state, "working");
  EXPECT_TRUE(ledger()[0].versions.empty());

  files.pop_back();
  json r = acted(target_, p, "resolve", {{"result", "  Giá 450k  "}, {"files", files}});
  EXPECT_EQ(r["state"], "resolved");
  EXPECT_EQ(r["result"], "Giá 450k");
  ASSERT_EQ(r["versions"].size(), 1u);
  EXPECT_EQ(r["versions"][0]["files"].size(), 8u);
  EXPECT_EQ(r["versions"][0]["actor"], "session:" + target_);
  EXPECT_EQ(act(target_, r, "resolve", {{"result", "x"}}).status, 409);
}

TEST_F(HandoffHookE2E, TheLastHistoryEntryIsKeptForTheSendEvidence) {
  json t = created();
  auto tasks = ledger();
  while (tasks[0].history.size() < 48) tasks[0].history.push_back(tasks[0].history.back());
  setLedger(tasks);
  json accepted = acted(target_, t, "accept");
  EXPECT_EQ(accepted["history"].size(), 49u);
  auto full = act(target_, accepted, "progress", {{"note", "x"}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(error(full), "Đã gần đầy lịch sử; giữ chỗ cho chứng cứ gửi");
}

TEST_F(HandoffHookE2E, BindingRefusedWithoutItsEvidence) {
  // A task without a source batch operation cannot be bound.
  json plain = created();
  plain = acted(target_, acted(target_, plain, "accept"), "resolve", {{"result", "Giá 450k"}});
  const std::string report_op = addOperation("rb", source_, true);
  openBatch("rb", source_, "t1");
  json bind = {{"operation", report_op}, {"message", "Chào anh, giá 450k"}};
  EXPECT_EQ(error(act(source_, plain, "bind-report", bind)), "Thiếu lô nguồn Zalo hợp lệ; cần người vận hành đối soát");
  EXPECT_EQ(error(act(target_, plain, "bind-report", bind)),
            "Chỉ phiên báo khách được liên kết một lần với việc có kết quả");

  const std::string source_op = addOperation("sb", source_, false);
  openBatch("sb", source_, "t1");
  json t = created({{"operation", source_op}});
  EXPECT_EQ(error(act(source_, t, "bind-report", bind)), "Chỉ phiên báo khách được liên kết một lần với việc có kết quả")
      << "a task without a result";
  t = acted(target_, acted(target_, t, "accept"), "resolve", {{"result", "Giá 450k"}});

  const std::string idle_op = addOperation("ib", source_, false);
  openBatch("ib", source_, "t1");
  const std::string other_thread_op = addOperation("ob", source_, true);
  openBatch("ob", source_, "t2");
  const std::string foreign_op = addOperation("fb", outsider_, true);
  openBatch("fb", outsider_, "t1");
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"report operation not running", {{"operation", idle_op}, {"message", "x"}}, 409,
       "Cần lô Zalo đang xử lý của phiên báo khách"},
      {"operation of another session", {{"operation", foreign_op}, {"message", "x"}}, 409,
       "Cần lô Zalo đang xử lý của phiên báo khách"},
      {"another thread", {{"operation", other_thread_op}, {"message", "x"}}, 403, "Lô báo khác account/thread nguồn"},
      // No inbox message carries the batch's sender.
      {"no sender evidence", {{"operation", report_op}, {"message", "x"}}, 403,
       "Không xác minh được cùng người gửi trong lô nguồn và lô báo"},
      {"empty message", {{"operation", report_op}, {"message", "  "}}, 409,
       "Chỉ phiên báo khách được liên kết một lần với việc có kết quả"},
  };
  for (const Case& c : cases) {
    auto r = act(source_, t, "bind-report", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error(r), c.error) << c.name;
  }
  EXPECT_FALSE(ledger()[0].report.has_value());
}

}  // namespace handoff_hook_e2e
}  // namespace tv
