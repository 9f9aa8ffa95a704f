// The stale sweep of the Zalo feature over a real store with the operations
// ledger's real tracker: batches the store holds open for more than an hour
// that this daemon no longer tracks are closed, their messages settled
// "done" when something was sent and handed back for replay otherwise; a
// batch still in the turn book and a young one are left alone; the watcher
// runs the pass with its clock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/timefmt.h"
#include "ops/tracking.h"
#include "store/operations.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"
#include "zalo/feature.h"

namespace tv::zalo::stale_batches_test {
namespace {

using namespace std::chrono_literals;

class ZcaStaleBatches : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    std::filesystem::create_directories(dir_.join("home"));
    ZaloDeps d;
    d.store = store_.get();
    d.home = dir_.join("home");
    d.log = log_.logger;
    d.base_ctx = background();
    feature_ = std::make_unique<ZaloFeature>(std::move(d));
    tracker_ = std::make_unique<ops::OperationTracker>(*store_, log_.logger, [](std::string_view) {});
    ZcaDeliveryDoors doors;
    doors.settle_operation = [this](std::string_view b, std::string_view s, std::string_view o, std::string_view dt) {
      tracker_->settleZaloOperation(b, s, o, dt);
    };
    feature_->setDeliveryDoors(std::move(doors));
  }
  void TearDown() override { feature_.reset(); }

  ZcaMessage message(const std::string& id) {
    ZcaMessage m;
    m.msg_id = id;
    m.from_uid = "5";
    m.thread_id = "g1";
    m.is_group = true;
    m.d_name = "Lan";
    m.text = "chào";
    m.slot_id = "default";
    m.account_id = "100";
    m.received_at = Time::now();
    return m;
  }
  // An open stored batch of `ids` (each an in-flight inbox row), created
  // `age` ago, with `sent` replies counted.
  void seed(const std::string& batch, const std::vector<std::string>& ids, std::chrono::minutes age, int sent) {
    for (const std::string& id : ids) ASSERT_TRUE(feature_->inbox().admit(message(id)));
    store::ZaloBatch row;
    row.id = batch;
    row.sid = "s1";
    row.slot_id = "default";
    row.account_id = "100";
    row.thread_id = "g1";
    row.msg_ids = ids;
    ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(row));
    for (int i = 0; i < sent; ++i) ASSERT_OK(store::ZaloBatches(*store_).MarkZaloBatchSent(batch));
    exec("UPDATE zalo_batch SET created_at = '" + formatFixed9(Time::now().utc().add(-age)) + "' WHERE id = '" +
         batch + "'");
  }
  std::string state(const std::string& msg_id) {
    auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("100", "g1", msg_id);
    return row && *row ? (*row)->state : "<none>";
  }
  std::string batchState(const std::string& id) {
    auto row = store::ZaloBatches(*store_).ZaloBatch(id);
    return row ? row->state : "<none>";
  }
  store::Operation operation(const std::string& batch) {
    auto op = store::Operations(*store_).Operation(store::OperationID("zalo_batch", batch));
    return op ? *op : store::Operation{};
  }
  // The operation's events' details, oldest first.
  std::string events(const std::string& batch) {
    auto evs = store::Operations(*store_).OperationEvents(store::OperationID("zalo_batch", batch));
    std::string out;
    if (evs)
      for (const store::OperationEvent& e : *evs) out += e.detail + "\n";
    return out;
  }
  int logCount(const std::string& msg) {
    const std::string text = log_.text();
    int n = 0;
    for (size_t at = text.find(msg); at != std::string::npos; at = text.find(msg, at + 1)) ++n;
    return n;
  }

  test::CapturedLog log_;
  std::unique_ptr<ZaloFeature> feature_;
  std::unique_ptr<ops::OperationTracker> tracker_;
};

TEST_F(ZcaStaleBatches, OldBatchesSettleByWhatTheySentAndLiveOnesStay) {
  ASSERT_NO_FATAL_FAILURE(seed("Lquiet", {"q1", "q2"}, 70min, 0));
  ASSERT_NO_FATAL_FAILURE(seed("Lsent", {"s1"}, 70min, 1));
  ASSERT_NO_FATAL_FAILURE(seed("Lyoung", {"y1"}, 30min, 0));
  ZcaRule rule;
  rule.id = "r1";
  rule.session = "s1";
  std::shared_ptr<ZcaTurn> live = feature_->turnBook()->begin({message("l1")}, rule);
  ASSERT_TRUE(feature_->inbox().admit(message("l1")));
  store::ZaloBatch row;
  row.id = live->id;
  row.sid = "s1";
  row.account_id = "100";
  row.thread_id = "g1";
  row.msg_ids = {"l1"};
  ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(row));
  exec("UPDATE zalo_batch SET created_at = '" + formatFixed9(Time::now().utc().add(-3h)) + "' WHERE id = '" + live->id +
       "'");

  feature_->sweepStaleZcaBatches(Time::now());

  // Nothing was sent: the rows stay pending and may be routed again.
  EXPECT_EQ(batchState("Lquiet"), "done");
  EXPECT_EQ(state("q1"), "pending");
  EXPECT_EQ(state("q2"), "pending");
  EXPECT_TRUE(feature_->inbox().admit(message("q1"))) << "released from the in-flight set";
  store::Operation quiet = operation("Lquiet");
  EXPECT_EQ(quiet.state, "interrupted");
  EXPECT_EQ(quiet.outcome, "no_reply");
  EXPECT_NE(events("Lquiet").find("lô còn mở quá lâu; đưa tin nguồn về hàng chờ"), std::string::npos)
      << events("Lquiet");

  // A reply went out: the rows are settled so nobody answers them twice.
  EXPECT_EQ(batchState("Lsent"), "done");
  EXPECT_EQ(state("s1"), "done");
  store::Operation sent = operation("Lsent");
  EXPECT_EQ(sent.state, "interrupted");
  EXPECT_EQ(sent.outcome, "sent");
  EXPECT_NE(events("Lsent").find("lô còn mở quá lâu sau khi đã gửi; chốt inbox để không trả lời trùng"),
            std::string::npos)
      << events("Lsent");

  EXPECT_EQ(batchState("Lyoung"), "open");
  EXPECT_EQ(batchState(live->id), "open") << "a batch of the turn book ends by its own time-out";
  EXPECT_FALSE(feature_->inbox().admit(message("l1"))) << "still in flight";
  EXPECT_EQ(logCount("zca: dọn xác lô còn mở quá lâu"), 2) << log_.text();
}

TEST_F(ZcaStaleBatches, TheWatcherSweepsWithItsClock) {
  ASSERT_NO_FATAL_FAILURE(seed("Lold", {"o1"}, 30min, 0));
  // The watcher's clock is an hour ahead: the half-hour-old batch is stale to it.
  feature_->setStaleClock([] { return Time::now().add(1h); });
  auto [ctx, cancel] = withCancel(background());
  std::thread watcher([&, ctx = ctx] { feature_->watchStaleZcaBatches(ctx, 20ms); });
  EXPECT_TRUE(test::eventually([&] { return batchState("Lold") == "done"; }, 30s)) << log_.text();
  cancel();
  watcher.join();
}

}  // namespace
}  // namespace tv::zalo::stale_batches_test
