// The tracking steps of Zalo batches and schedule runs over a real store:
// what each writes, that a settled or missing operation is expected and
// never logged, and that settling always queues the trace finalisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/tracking.h"
#include "store/operations.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"

namespace tv::ops {
namespace {

// Runs an OperationTracker over a real store and checks what each step leaves behind: the
// operation row, its events in order, the ids queued for trace finalisation, the delivery records
// and the log. The tracker's two callbacks only append to lists, so no trace is finalised here.
// The Zalo steps work on an operation that openBatch has put in the store, whereas starting a
// schedule run creates its own. This helper fills in only the outcome and the unreachable paths of
// an audit.
kb::KBZcaAudit trackingAudit(std::string outcome, std::vector<std::string> unreachable = {}) {
  kb::KBZcaAudit a;
  a.outcome = std::move(outcome);
  a.unreachable = std::move(unreachable);
  return a;
}

class OpsTracking : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Both callbacks receive string views and store copies, because a view may not outlast the
    // call.
    tracker_ = std::make_unique<OperationTracker>(
        *store_, log_.logger, [this](std::string_view id) { queued_.emplace_back(id); },
        [this](std::string_view batch, std::string_view delivery, std::string_view text, const kb::KBZcaAudit& a) {
          // Joins the four values into one string so that a single comparison covers them; an
          // empty text leaves two bars side by side, as in "b1|prepared||unreachable".
          delivered_.push_back(std::string(batch) + "|" + std::string(delivery) + "|" + std::string(text) + "|" +
                               a.outcome);
        });
  }
  // Takes the place of the code that opens a batch: the operation must exist before the tracker
  // can start it, and creating it writes the "created" event.
  std::string openBatch(const std::string& batch) {
    store::Operation op;
    op.id = store::OperationID("zalo_batch", batch);
    op.source_kind = "zalo_batch";
    op.source_id = batch;
    op.title = "Lô Zalo: t1";
    auto got = store::Operations(*store_).EnsureOperation(op);
    EXPECT_TRUE(got.has_value());
    return op.id;
  }
  std::vector<store::OperationEvent> events(const std::string& id) {
    auto ev = store::Operations(*store_).OperationEvents(id);
    EXPECT_TRUE(ev.has_value());
    return ev ? *ev : std::vector<store::OperationEvent>{};
  }
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events(id)) out.push_back(e.kind);
    return out;
  }
  store::Operation op(const std::string& id) {
    auto o = store::Operations(*store_).Operation(id);
    EXPECT_TRUE(o.has_value());
    return o ? *o : store::Operation{};
  }

  // The log and the two lists are declared before tracker_ and so destroyed after it, which keeps
  // them there for as long as the tracker can use them.
  test::CapturedLog log_;
  std::vector<std::string> queued_, delivered_;
  std::unique_ptr<OperationTracker> tracker_;
};

TEST_F(OpsTracking, AZaloBatchFromStartToSettle) {
  // The blanks around the batch name are dropped when the id is built, so the calls with "b1"
  // below reach the same operation.
  const std::string id = openBatch(" b1 ");
  tracker_->startZaloOperation("b1");
  tracker_->startZaloOperation("b1");  // running already: no second event
  tracker_->recordZaloKBCoverage("b1", trackingAudit("unreachable", {"/kb/a"}));
  tracker_->recordZaloOperationReply("b1", std::string(5000, 'x'));
  tracker_->settleZaloOperation("b1", "completed", "sent", "");
  // The first settle stands: this one adds no event and leaves the state "completed" and the
  // outcome "sent".
  tracker_->settleZaloOperation("b1", "interrupted", "interrupted", "lô quá hạn mà agent chưa chốt");

  // Six calls on top of the opening leave only five events, because the second start and the
  // second settle add none.
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"created", "started", "kb_novault", "reply_sent", "completed"}));
  auto ev = events(id);
  EXPECT_EQ(ev[2].detail, "Knowledge Base không truy cập được: /kb/a.");
  // The 5000 characters sent are cut to 1200 with an ellipsis after them, so a long reply does not
  // fill the event list.
  EXPECT_EQ(ev[3].detail, std::string(1200, 'x') + "…");
  EXPECT_EQ(op(id).state, "completed");
  EXPECT_EQ(op(id).outcome, "sent");
  // Both settles queued the finalisation; the second changed nothing and logged nothing.
  EXPECT_EQ(queued_, (std::vector<std::string>{id, id}));
  EXPECT_EQ(delivered_, (std::vector<std::string>{"b1|prepared||unreachable"}));
  // After the settle every step is refused quietly.
  tracker_->recordZaloOperationReply("b1", "late");
  tracker_->startZaloOperation("b1");
  tracker_->recordZaloKBCoverage("b1", trackingAudit("served"));
  // Still the five events from before the settle: the late reply, start and coverage added
  // nothing.
  EXPECT_EQ(kinds(id).size(), 5u);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(OpsTracking, KnowledgeBaseOutcomesAndBlankOrMissingBatches) {
  // An outcome the code does not know, such as "mystery", is shown as kb_novault, the same kind as
  // an unreachable vault.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dry", "kb_dry"}, {"served", "kb_served"}, {"noterms", "kb_noterms"},
      {"novault", "kb_novault"}, {"unreachable", "kb_novault"}, {"mystery", "kb_novault"}};
  for (const auto& [outcome, kind] : cases) {
    SCOPED_TRACE(outcome);
    EXPECT_EQ(kbCoverageEventKind(outcome), kind);
  }
  // A blank batch name is dropped before the delivery hook is called, unlike the unknown batch
  // below.
  tracker_->recordZaloKBCoverage("   ", trackingAudit("served"));
  EXPECT_TRUE(delivered_.empty());
  // A batch without an operation: the delivery hook still hears of it, nothing is logged.
  tracker_->recordZaloKBCoverage("nobatch", trackingAudit("dry"));
  // The finalisation is queued under the id built from the batch name, even though the store holds
  // no such operation.
  tracker_->settleZaloOperation("nobatch", "completed", "no_reply", "");
  EXPECT_EQ(queued_, (std::vector<std::string>{"zalo_batch:nobatch"}));
  EXPECT_EQ(log_.text(), "");
  // Start and reply of a missing operation are logged.
  tracker_->startZaloOperation("nobatch");
  tracker_->recordZaloOperationReply("nobatch", "hi");
  const std::string text = log_.text();
  EXPECT_NE(text.find("operations: không đánh dấu lô Zalo đang chạy"), std::string::npos) << text;
  EXPECT_NE(text.find("operations: không ghi được câu Zalo đã gửi"), std::string::npos) << text;
  EXPECT_NE(text.find("lo=nobatch"), std::string::npos) << text;
}

TEST_F(OpsTracking, ScheduleRunsSettleByTheirFinalStatus) {
  struct Case {
    std::string status, result, error;
    std::string state, last_error, detail;
  };
  // An empty status counts as completed. An error text given with a completed run is dropped, a
  // skipped run shows it as the event detail but keeps last_error empty, and a failed or
  // interrupted run carries it in both places.
  const std::vector<Case> cases = {
      {"", "đã xong", "", "completed", "", "đã xong"},
      {"completed", "ok", "ignored", "completed", "", "ok"},
      {"skipped", "", "lượt trước vẫn đang chạy", "skipped", "", "lượt trước vẫn đang chạy"},
      {"failed", "", "exit 2", "failed", "exit 2", "exit 2"},
      {"interrupted", "", "stopped", "interrupted", "stopped", "stopped"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    store::ScheduleJob job;
    job.id = "j1";
    job.name = "Báo cáo sáng";
    job.target_sid = "1234";
    job.target_project = "demo";
    job.target_agent = "claude-code";
    job.prompt = "tóm tắt";
    store::ScheduleRun run;
    // Each case gets its own run id, so a settled operation of an earlier case cannot stand in the
    // way.
    run.id = "r" + std::to_string(n++);
    run.started_at = Time::fromUnix(1700000000);
    tracker_->startScheduleOperation(job, run);
    const std::string id = "schedule_run:" + run.id;
    store::Operation started = op(id);
    EXPECT_EQ(started.state, "running");
    EXPECT_EQ(started.title, "Lịch: Báo cáo sáng");
    EXPECT_EQ(started.input, "tóm tắt");
    EXPECT_EQ(started.sid, "1234");
    EXPECT_EQ(started.agent, "claude-code");
    // The creation time is the run's start time and not the moment of the call; likewise the
    // settle time below is the one passed in, 100 seconds later.
    EXPECT_EQ(started.created_at.unix(), 1700000000);
    const Time at = Time::fromUnix(1700000100);
    tracker_->settleScheduleOperation(run.id, c.status, c.result, c.error, at);
    store::Operation settled = op(id);
    EXPECT_EQ(settled.state, c.state);
    // A schedule run has no outcome of its own, so the final state is stored there too.
    EXPECT_EQ(settled.outcome, c.state);
    EXPECT_EQ(settled.last_error, c.last_error);
    ASSERT_TRUE(settled.settled_at);
    EXPECT_EQ(settled.settled_at->unix(), 1700000100);
    auto ev = events(id);
    ASSERT_FALSE(ev.empty());
    // The last event is named after the final state, and the checks on it come after the ASSERT
    // that the list is not empty.
    EXPECT_EQ(ev.back().kind, c.state);
    EXPECT_EQ(ev.back().detail, c.detail);
    EXPECT_EQ(queued_.back(), id);
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(OpsTracking, ARecoveredRunIsInterruptedWithItsReason) {
  store::ScheduleJob job;
  job.id = "j2";
  job.name = "x";
  store::ScheduleRun run;
  run.id = "r9";
  run.started_at = Time::now();
  tracker_->startScheduleOperation(job, run);
  // The run was started and never settled, as after a stop of the daemon. Recovery writes two
  // events, "recovered" and then "interrupted", and fills in the reason itself, since the caller
  // passes only the run and a time.
  tracker_->recoverScheduleOperation("r9", Time::now());
  EXPECT_EQ(kinds("schedule_run:r9"), (std::vector<std::string>{"created", "started", "recovered", "interrupted"}));
  store::Operation o = op("schedule_run:r9");
  EXPECT_EQ(o.state, "interrupted");
  EXPECT_EQ(o.last_error, "daemon đã dừng khi lượt này đang chạy");
  // A run that never had an operation: nothing written, nothing logged.
  tracker_->recoverScheduleOperation("ghost", Time::now());
  EXPECT_EQ(log_.text(), "");
}

}  // namespace
}  // namespace tv::ops
