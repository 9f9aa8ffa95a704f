// The hand-off guard of the Zalo send road over a real store: only the bound
// sentence passes, once, with the version's ZIP when promised; the bridge's
// answer becomes a receipt only when it proves the send; reconciliation
// settles the task from the receipt and leaves older or foreign ones alone.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
#include "base/text.h"
#include "coord/handoff_send.h"
#include "store/operations.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "zalo/chat_text.h"

namespace tv::coord {
namespace handoff_send_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kSentence = "Chào anh, giá **450k**";

class HandoffSendTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    project_ = dir_.join("project");
    ASSERT_OK(store::Projects(*store_).AddProject({"001", "demo", project_, Time::now().utc(), {}, {}}));
    fs::create_directories(project_ + "/out");
    std::ofstream(project_ + "/out/bao-gia.txt", std::ios::binary) << "450k";
    for (const char* id : {"1001", "1002"}) {
      store::Session s = test::sessionRow(id, "demo", "exited", Time::fromUnix(1760000000));
      s.agent = "claude-code";
      s.cwd = project_;
      ASSERT_OK(store::Sessions(*store_).AddSession(s));
    }
    store::ZaloBatch b;
    b.id = "rb";
    b.sid = "1001";
    b.slot_id = "slot";
    b.account_id = "acc";
    b.thread_id = "t1";
    b.msg_ids = {"m1"};
    b.state = "open";
    b.created_at = Time::now();
    ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));
    ASSERT_OK(store::Operations(*store_).StartOperation(store::OperationID("zalo_batch", "rb"), Time::now()));
    ledger_ = std::make_shared<HandoffLedger>(*store_);
    reports_ = std::make_shared<HandoffReports>(
        ledger_, dir_.path(), [](std::string_view t) { return zalo::normalizeZaloMarkdown(t); }, nullptr);
  }
  // A resolved task from 1002 reported by 1001, bound to batch "rb".
  HandoffTask boundTask(bool send_files, bool versioned = true) {
    HandoffTask t;
    t.id = "H-0123456789abcdef01234567";
    t.revision = 5;
    t.project = "demo";
    auto row = [&](const char* id) {
      auto s = store::Sessions(*store_).Session(id);
      EXPECT_TRUE(s);
      return HandoffSession{s->id, s->name, s->agent, s->cwd, s->created_at};
    };
    t.source = row("1001");
    t.reporter = row("1001");
    t.target = row("1002");
    t.state = "resolved";
    t.result = "Giá 450k";
    t.history.push_back({"", Time::now().utc(), "queued", "tạo", "1002", "operator"});
    HandoffReport r;
    r.operation = "zalo_batch:rb";
    r.account = "acc";
    r.thread = "t1";
    r.sender = "u1";
    r.message_hash = handoffMessageHash(kSentence, zalo::normalizeZaloMarkdown);
    r.bound_at = Time::now().utc();
    if (versioned) {
      HandoffArtifacts artifacts(*store_, dir_.path());
      auto v = artifacts.snapshotHandoffResult("Giá 450k", {"out/bao-gia.txt"}, "session:1002", t);
      EXPECT_TRUE(v) << v.error().message();
      t.versions.push_back(*v);
      r.version = v->id;
      r.version_hash = v->hash;
      r.send_files = send_files;
    }
    t.report = r;
    return t;
  }
  void save(const std::vector<HandoffTask>& tasks) {
    std::lock_guard lock(ledger_->mu());
    ASSERT_OK(ledger_->saveHandoffs(tasks));
  }
  HandoffTask stored() {
    std::lock_guard lock(ledger_->mu());
    auto tasks = ledger_->readHandoffs();
    EXPECT_TRUE(tasks);
    return tasks->at(0);
  }
  std::vector<store::OperationEvent> events(const std::string& kind) {
    auto all = store::Operations(*store_).OperationEvents("zalo_batch:rb");
    EXPECT_TRUE(all);
    std::vector<store::OperationEvent> out;
    for (auto& e : *all)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  static HandoffTurnView turn(std::vector<std::string> senders = {"u1"}) {
    return {"rb", "acc", "t1", false, std::move(senders), "1001"};
  }
  std::string project_;
  std::shared_ptr<HandoffLedger> ledger_;
  std::shared_ptr<HandoffReports> reports_;
};

TEST_F(HandoffSendTest, OnlyTheBoundSentenceGoesOnceWithItsZip) {
  const HandoffTask bound = boundTask(true);
  save({bound});
  struct Case {
    const char* name;
    HandoffTurnView turn;
    std::string text;
    std::string error;
  } refused[] = {
      {"another sentence", turn(), "Chào anh", "Câu trả lời sau filter khác câu đã liên kết; không gửi phiên bản này"},
      {"a signature appended", turn(), zalo::normalizeZaloMarkdown(kSentence) + "\n-- Shop",
       "Câu trả lời sau filter khác câu đã liên kết; không gửi phiên bản này"},
      {"another thread", {"rb", "acc", "t2", false, {"u1"}, "1001"}, zalo::normalizeZaloMarkdown(kSentence),
       "Đích báo khách hoặc danh tính phiên đã thay đổi"},
      {"another session", {"rb", "acc", "t1", false, {"u1"}, "1002"}, zalo::normalizeZaloMarkdown(kSentence),
       "Đích báo khách hoặc danh tính phiên đã thay đổi"},
      {"another sender", turn({"u1", "u2"}), zalo::normalizeZaloMarkdown(kSentence),
       "Người gửi lô khác người nhận kết quả"},
  };
  for (const Case& c : refused) {
    auto r = reports_->prepareHandoffReply(c.turn, c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(stored().report->attempted_at) << "a refusal is no attempt";
  EXPECT_TRUE(events("handoff_report_attempt").empty());

  auto sent = reports_->prepareHandoffReply(turn(), zalo::normalizeZaloMarkdown(kSentence));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(sent->has_value());
  const json& bundle = **sent;
  EXPECT_EQ(bundle["filename"], "TellVane-H-0123456789abcdef01234567-v1.zip");
  auto zip = decodeBase64(bundle["data"].get<std::string>());
  ASSERT_TRUE(zip);
  EXPECT_EQ(bundle["sha256"], agentsetup::sha256Hex(*zip));
  HandoffTask after = stored();
  EXPECT_TRUE(after.report->attempted_at);
  EXPECT_EQ(after.report->bundle_hash, bundle["sha256"]);
  EXPECT_EQ(after.revision, bound.revision + 1);
  EXPECT_EQ(after.history.size(), bound.history.size());
  auto attempts = events("handoff_report_attempt");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].detail, json({{"bundle_hash", after.report->bundle_hash},
                                      {"task", bound.id},
                                      {"version", bound.report->version},
                                      {"version_hash", bound.report->version_hash}})
                                    .dump());

  // Once attempted, nothing of the batch goes again, not even the bound sentence.
  for (const std::string& text : {zalo::normalizeZaloMarkdown(kSentence), std::string("Dạ vâng")}) {
    auto again = reports_->prepareHandoffReply(turn(), text);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "Việc H-0123456789abcdef01234567 đã thử gửi hoặc đã khép; đối soát trước, không gửi lại");
  }

  // Two attachment ids prove nothing; one does.
  const std::string bundle_hash = after.report->bundle_hash;
  json two = {{"t", "sent"}, {"msg_id", "z1"}, {"bundle_sha256", bundle_hash}, {"attachment_msg_ids", {"a1", "a2"}}};
  reports_->recordHandoffReply(turn(), zalo::normalizeZaloMarkdown(kSentence), two.dump());
  EXPECT_TRUE(events("handoff_reply_sent").empty());
  EXPECT_EQ(stored().state, "resolved");
  json one = {{"t", "sent"}, {"msg_id", "z1"}, {"bundle_sha256", bundle_hash}, {"attachment_msg_ids", {"a1"}}};
  reports_->recordHandoffReply(turn(), zalo::normalizeZaloMarkdown(kSentence), one.dump());
  auto receipts = events("handoff_reply_sent");
  ASSERT_EQ(receipts.size(), 1u);
  HandoffTask reported = stored();
  EXPECT_EQ(reported.state, "reported");
  EXPECT_EQ(reported.evidence_kind, "zalo_bridge");
  EXPECT_EQ(reported.reported_version, bound.report->version);
  EXPECT_EQ(reported.report->event_id, receipts[0].id);
  EXPECT_EQ(reported.report->message_id, "z1");
  EXPECT_EQ(reported.evidence, "Bridge xác nhận gửi đúng câu · operation zalo_batch:rb · event " +
                                   std::to_string(receipts[0].id) + " · account acc · thread t1 · phiên bản " +
                                   bound.report->version + " · message z1 · ZIP SHA-256 " + bundle_hash +
                                   " · attachment a1");
  EXPECT_EQ(reported.history.back().actor, "zalo_bridge");
  EXPECT_EQ(reported.history.back().note, reported.evidence);
}

TEST_F(HandoffSendTest, AReplyOfABatchWithoutVersionedBindingPasses) {
  save({boundTask(false, false)});
  auto r = reports_->prepareHandoffReply(turn(), "bất kỳ câu nào");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(events("handoff_report_attempt").empty());
}

TEST_F(HandoffSendTest, ReconciliationTakesOnlyAReceiptThatFits) {
  HandoffTask t = boundTask(false);
  t.report->attempted_at = Time::now().utc();
  json receipt = {{"task", t.id},
                  {"hash", t.report->message_hash},
                  {"version", t.report->version},
                  {"version_hash", t.report->version_hash},
                  {"message_id", "z1"}};
  auto add = [&](const Time& at) {
    ASSERT_OK(store::Operations(*store_).AddOperationEvent("zalo_batch:rb", "handoff_reply_sent", receipt.dump(), at));
  };
  struct Case {
    const char* name;
    std::string state;
    bool older;
    std::string want_state;
    bool settled;
  } cases[] = {
      {"older than the binding", "resolved", true, "resolved", false},
      {"fits", "resolved", false, "reported", true},
      {"cancelled meanwhile", "cancelled", false, "cancelled", true},
      {"reported by hand", "reported", false, "reported", false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM operation_event");
    HandoffTask task = t;
    task.state = c.state;
    add(c.older ? task.report->bound_at.add(-std::chrono::minutes(5)) : task.report->bound_at.add(std::chrono::seconds(1)));
    std::vector<HandoffTask> tasks{task};
    EXPECT_EQ(reports_->reconcileHandoffTasks(tasks), c.settled) << c.name;
    EXPECT_EQ(tasks[0].state, c.want_state) << c.name;
    EXPECT_EQ(tasks[0].evidence_kind == "zalo_bridge", c.settled) << c.name;
    EXPECT_EQ(tasks[0].report->event_id != 0, c.settled) << c.name;
  }
}

}  // namespace handoff_send_test
}  // namespace tv::coord
