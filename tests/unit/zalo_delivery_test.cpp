// Batch delivery of the Zalo feature over a live fake agent and a real
// store, with the operations ledger's real tracker: the outcomes that need
// short waits (a full gate, a session that never comes alive, a dialog, a
// status that is not ready yet, a batch the agent never closes) and the
// onboarding preface of replayed batches.
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "ops/tracking.h"
#include "session/registry.h"
#include "session_attach_fixture.h"
#include "store/operations.h"
#include "store/settings.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"
#include "zalo/detail_book.h"
#include "zalo/feature.h"
#include "zalo/onboarding.h"
#include "zalo/prompt_text.h"

namespace tv::zalo::delivery_test {
namespace {

using namespace std::chrono_literals;
using session::testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// Delivers batches through a real ZaloFeature into a session run by a fake agent and checks what
// each outcome leaves behind. A test launches the session, admits messages to the inbox and runs
// deliverZcaBatch on another thread. It then takes the batch id from the log and uses it to look
// up the operation, the stored batch and the turn book, while the agent's record file shows what
// was really typed. Session 1234, account 100 and thread 5 are fixed throughout, and the helpers
// rely on them.
constexpr std::string_view kOpening = "Tao đang dùng mày làm agent xử lý tin nhắn Zalo.";

class ZcaDelivery : public session::testing::FakeLiveSession {
 protected:
  void SetUp() override {
    FakeLiveSession::SetUp();
    // The agent writes what it receives to this file, and prompts() reads it back.
    test::installFakeAgent(dir_ + "/bin", "hermes", "hermes", {"FAKEAGENT_RECORD=" + dir_ + "/record.jsonl"});
    reg_ = session::Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    ZaloDeps deps;
    deps.store = store_.get();
    deps.home = dir_;
    deps.port = 1;
    deps.log = log_.logger;
    deps.base_ctx = background();
    deps.registry = reg_;
    feature_ = std::make_unique<ZaloFeature>(std::move(deps));
    // live_ is read at each call, not captured here, so a session launched after SetUp is found.
    // Setting no_session_ makes the same session look dead without ending it.
    feature_->setZcaSessionLookup([this](const std::string& sid) {
      return sid == "1234" && !no_session_ ? live_ : nullptr;
    });
    tracker_ = std::make_unique<ops::OperationTracker>(*store_, log_.logger, [](std::string_view) {});
    ZcaDeliveryDoors doors;
    // The doors lead to the real tracker, so the tests can read the operation's final state from
    // the store instead of counting calls.
    doors.start_operation = [this](std::string_view b) { tracker_->startZaloOperation(b); };
    doors.settle_operation = [this](std::string_view b, std::string_view s, std::string_view o, std::string_view d) {
      tracker_->settleZaloOperation(b, s, o, d);
    };
    doors.record_kb_delivery = [this](std::string_view, std::string_view delivery, std::string_view,
                                      const kb::KBZcaAudit&) { kb_deliveries_.emplace_back(delivery); };
    feature_->setDeliveryDoors(std::move(doors));
    // A reference into the feature, so these values take effect at once. Two tries have one pause
    // between them, which makes the whole wait for a session 100 ms; a batch left open lapses
    // after 2 s.
    ZcaDeliveryTimings& t = feature_->deliveryTimings();
    t.session_tries = 2;
    t.session_pause = 100ms;
    t.pump_pause = 1s;
    t.life = 2s;
  }
  void TearDown() override {
    // The feature goes first, because its callbacks reach into live_, tracker_ and the other
    // members of this fixture.
    feature_.reset();
    FakeLiveSession::TearDown();
    reg_.reset();
  }

  ZcaMessage message(const std::string& id, const std::string& text, bool replayed = false) {
    ZcaMessage m;
    m.msg_id = id;
    m.from_uid = "5";
    m.thread_id = "5";
    m.d_name = "Lan";
    m.text = text;
    m.account_id = "100";
    m.received_at = Time::now();
    m.replayed = replayed;
    // Delivery expects rows to settle or release, and rowState() looks them up, so each message
    // enters the inbox before it is delivered.
    EXPECT_TRUE(feature_->inbox().admit(m));
    return m;
  }
  ZcaRule rule() const {
    ZcaRule r;
    r.id = "r1";
    r.session = "1234";
    r.all_dm = true;
    return r;
  }
  // Runs one delivery to its end.
  void deliver(std::vector<ZcaMessage> msgs) {
    // The lambda holds msgs by reference. That holds even when the assertion below returns early,
    // since the future of std::async waits for its task when it is destroyed.
    auto done = std::async(std::launch::async, [&] { feature_->deliverZcaBatch(msgs, rule()); });
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << log_.text();
  }
  std::string rowState(const std::string& id) {
    auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("100", "5", id);
    return row && *row ? (*row)->state : "<none>";
  }
  // The batch ids the log names with this message.
  std::string batchOfLine(std::string_view line) {
    std::string text = log_.text();
    // The first occurrence counts, and the id is taken from the first " lo=" after it. An empty
    // result means that the message or the id was not found; callers check for the full 33
    // characters before they use it.
    size_t at = text.find(line);
    if (at == std::string::npos) return "";
    size_t lo = text.find(" lo=", at);
    if (lo == std::string::npos) return "";
    return text.substr(lo + 4, 33);
  }
  store::Operation operation(const std::string& batch) {
    // An error gives a default Operation, so the caller's comparisons fail instead of a missing
    // value being dereferenced.
    auto op = store::Operations(*store_).Operation(store::OperationID("zalo_batch", batch));
    return op ? *op : store::Operation{};
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    const std::string text = test::readFile(dir_ + "/record.jsonl");
    for (std::string_view line : split(text, "\n")) {
      // With exceptions switched off, a blank or half-written line parses to a discarded value,
      // which is no object, and is skipped. That matters because the agent may still be writing
      // while a test polls.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("prompt")) out.push_back(j["prompt"]);
    }
    return out;
  }

  test::CapturedLog log_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<ZaloFeature> feature_;
  std::unique_ptr<ops::OperationTracker> tracker_;
  bool no_session_ = false;
  std::vector<std::string> kb_deliveries_;  // the outcomes recorded, in order
};

TEST_F(ZcaDelivery, ABatchTheAgentNeverClosesLapsesAndIsInterrupted) {
  launch(session::testing::quickProfile("hermes"));
  // Marked as seen in advance, so the prompt begins with the batch header and not with the
  // onboarding text.
  zcaMarkOnboarded(*store_, *log_.logger, "1234", zcaOnboardingFor(*store_, *log_.logger, 1, rule()));
  // Returns only once the 2 s life has passed, because the fake agent never closes the batch.
  deliver({message("m1", "chào"), message("m2", "giá?")});
  const std::string batch = batchOfLine("zca: lô quá hạn mà agent chưa chốt, mở cửa cho lô sau");
  ASSERT_EQ(batch.size(), 33u) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("han=2s"));
  ASSERT_EQ(prompts().size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(prompts()[0].rfind("[Tin gom #" + batch + "]", 0), 0u) << prompts()[0];
  // Nothing was sent: the rows go back to pending for a replay.
  EXPECT_EQ(rowState("m1"), "pending");
  EXPECT_EQ(rowState("m2"), "pending");
  store::Operation op = operation(batch);
  EXPECT_EQ(op.state, "interrupted");
  EXPECT_EQ(op.outcome, "interrupted");
  EXPECT_EQ(op.input, "Lan: chào\nLan: giá?");
  auto row = store::ZaloBatches(*store_).ZaloBatch(batch);
  ASSERT_OK(row);
  // The batch is finished although its messages are pending again: a replay does not reopen this
  // batch row.
  EXPECT_EQ(row->state, "done");
  EXPECT_EQ(row->msg_ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(feature_->turnBook()->get(batch), nullptr);
  // The place at the gate must be given back as well, or lapsed batches would in time fill it for
  // this session.
  EXPECT_EQ(feature_->turnBook()->queued("1234"), 0);
}

TEST_F(ZcaDelivery, ACoordinatorRefusalAtTheAttemptDropsTheBatchUntyped) {
  launch(session::testing::quickProfile("hermes"));
  // Admitted when the batch arrives, refused once it is about to be typed.
  int asked = 0;
  ZcaReplyDoors doors;
  // Yes to the first question, no from the second on, as if the permission were withdrawn between
  // arrival and typing.
  doors.coordinator_allowed = [&asked](std::string_view, const std::vector<ZcaMessage>&) { return ++asked == 1; };
  feature_->setReplyDoors(std::move(doors));
  ZcaRule r = rule();
  r.role = "Tư vấn bán hàng";
  // Both values are computed from the same rule that is delivered, so the checks below ask about
  // exactly the onboarding and detail this batch would have carried.
  const std::string onboarding = zcaOnboardingFor(*store_, *log_.logger, 1, r);
  ASSERT_FALSE(onboarding.empty());
  const std::string detail = zcaBlockHash("chitiet", zcaGroupDetail(r));

  // Not deliver(), which always uses the plain rule() without a role.
  auto done = std::async(std::launch::async, [&] { feature_->deliverZcaBatch({message("c1", "giao việc")}, r); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << log_.text();
  const std::string batch = batchOfLine("zca: quyền Zalo Điều phối đã đổi, bỏ lô");
  ASSERT_EQ(batch.size(), 33u) << log_.text();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(kb_deliveries_, std::vector<std::string>{"not_delivered"});
  // Neither text reached the agent, so neither may be noted as seen; otherwise a later batch would
  // leave it out.
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", onboarding));
  EXPECT_FALSE(feature_->detailBook()->entered("1234", "5", detail));
  // Settled as skipped: rows done, operation completed without a reply.
  EXPECT_EQ(rowState("c1"), "done");
  store::Operation op = operation(batch);
  EXPECT_EQ(op.state, "completed");
  EXPECT_EQ(op.outcome, "no_reply");
  EXPECT_EQ(feature_->turnBook()->get(batch), nullptr);
  EXPECT_EQ(feature_->turnBook()->queued("1234"), 0);
}

TEST_F(ZcaDelivery, OutcomesThatReleaseTheRowsBeforeOpening) {
  launch(session::testing::quickProfile("hermes"));
  // A full gate: the 21st batch is released at once.
  for (int i = 0; i < kZcaGatePlaces; ++i) ASSERT_TRUE(feature_->turnBook()->admit("1234"));
  deliver({message("g1", "a")});
  EXPECT_THAT(log_.text(), HasSubstr("zca: quá nhiều lô đang mở cho session, nhả tin về hàng chờ\" sid=1234 thread=5 "
                                     "tin=1 tran=20"));
  // Exactly as many discharges as admissions bring the count to zero, which shows that the refused
  // batch took no place.
  for (int i = 0; i < kZcaGatePlaces; ++i) feature_->turnBook()->discharge("1234");
  EXPECT_EQ(feature_->turnBook()->queued("1234"), 0);

  // A session that is not live through the wait.
  no_session_ = true;
  deliver({message("w1", "b")});
  // 100 ms is the single pause between the two tries set in SetUp.
  EXPECT_THAT(log_.text(), HasSubstr("zca: bỏ lô vì session đích không còn sống\" sid=1234 thread=5 tin=1 da_cho=100ms"));
  for (const char* id : {"g1", "w1"}) EXPECT_EQ(rowState(id), "pending") << id;
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(feature_->turnBook()->queued("1234"), 0);
}

TEST_F(ZcaDelivery, ADialogFailsAtOnceAndANotReadySessionIsTriedAgain) {
  launch(session::testing::quickProfile("hermes"));
  ASSERT_OK(setStatus("1234", "waiting-input", {}));
  deliver({message("d1", "a")});
  const std::string failed = batchOfLine("\"zca: bơm lô vào session\"");
  EXPECT_THAT(log_.text(), HasSubstr("session Zalo đang dừng ở một hộp thoại: 1234"));
  // The retry message must be absent: a dialog ends the delivery at the first attempt.
  EXPECT_THAT(log_.text(), Not(HasSubstr("zca: chưa bơm được lô")));
  EXPECT_EQ(rowState("d1"), "pending");
  store::Operation op = operation(failed);
  EXPECT_EQ(op.state, "failed") << log_.text();
  EXPECT_THAT(op.last_error, HasSubstr("hộp thoại"));

  // "exited" is retried 1 s apart; once the session is idle the batch goes in.
  ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = 'exited' WHERE id = '1234'"));
  // Runs beside the test, because the status has to change while the delivery is still retrying.
  auto done = std::async(std::launch::async, [&] { feature_->deliverZcaBatch({message("e1", "b")}, rule()); });
  // Waiting for the second attempt in the log proves that a retry took place before the session
  // turns idle.
  ASSERT_TRUE(eventually([&] { return log_.text().find("lan=2 tran=24") != std::string::npos; }, 60s)) << log_.text();
  EXPECT_THAT(log_.text(), HasSubstr("zca: chưa bơm được lô, chờ rồi thử lại\" sid=1234"));
  ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = 'idle' WHERE id = '1234'"));
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !prompts().empty(); }, 30s)) << log_.text();
  EXPECT_THAT(prompts().back(), HasSubstr("\nb\n"));
}

TEST_F(ZcaDelivery, OnlyABatchWithALiveMessageCarriesTheOnboardingPreface) {
  launch(session::testing::quickProfile("hermes"));
  const std::string text = zcaOnboardingFor(*store_, *log_.logger, 1, rule());
  // Replayed messages only: the preface is held back and must not be marked as seen, so that the
  // next live message still brings it.
  deliver({message("r1", "cũ", true)});
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, 30s));
  EXPECT_THAT(prompts()[0], Not(HasSubstr(kOpening)));
  EXPECT_FALSE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text));

  // One live message among replayed ones is enough.
  deliver({message("r2", "cũ nữa", true), message("n1", "mới")});
  ASSERT_TRUE(eventually([&] { return prompts().size() == 2; }, 30s));
  // Checks the exact order at the start of the prompt: the onboarding text, the divider, then the
  // batch header.
  EXPECT_EQ(prompts()[1].rfind(text + "\n\n--- LÔ ZALO ĐẦU TIÊN CẦN XỬ LÝ NGAY ---\n\n[Tin gom #L", 0), 0u)
      << prompts()[1].substr(0, 200);
  EXPECT_TRUE(zcaOnboardingSeen(*store_, *log_.logger, "1234", text));
}

}  // namespace
}  // namespace tv::zalo::delivery_test
