// The reply capability: only "Bearer " and the batch id itself, byte for
// byte; and a paced sentence of a batch the operator closed meanwhile.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "support/zca_rig.h"
#include "zalo/feature.h"
#include "zalo/reply.h"

namespace tv::zalo {
namespace {

TEST(ZaloReplyBearer, OnlyTheExactForm) {
  const std::string id = "L0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"exact", "Bearer " + id, true},
      {"missing", "", false},
      {"lower-case scheme", "bearer " + id, false},
      {"two blanks", "Bearer  " + id, false},
      {"trailing blank", "Bearer " + id + " ", false},
      {"shorter id", "Bearer " + id.substr(1), false},
      {"other id", "Bearer L0123456789abcdef0123456789abcdee", false},
      {"scheme only", "Bearer ", false},
      {"no scheme", id, false},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaReplyBearerValid(c.header, id), c.want) << c.name;
  EXPECT_FALSE(zcaReplyBearerValid("Bearer ", ""));
}

// The reply path of the Zalo feature over the real bridge script and the
// zca-js stand-in, with the pacing's clock through its seam: the pause of
// a later sentence is where the operator's skip lands.
class ZaloReplyPaced : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("web", dir_.join("web"))));
    ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("s1", "web", "running")));
    // A pause of exactly 5 s before every later sentence, told apart from
    // the 3-second typing waits.
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.delay_min", "5"));
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.delay_max", "5"));
    ZaloDeps d;
    d.store = store_.get();
    d.home = dir_.join("zhome");
    d.log = log_.logger;
    d.base_ctx = background();
    d.pace_wait = [this](const Ctx& ctx, const Event& done, Clock::duration pause) {
      // The typing pulses wait for the batch's end or their stop; the pause
      // between sentences is where the operator acts.
      if (pause == std::chrono::seconds(5) && during_pause_) during_pause_();
      return done.waitFor(ctx, std::chrono::seconds(30)) || ctx->done();
    };
    feature_ = std::make_unique<ZaloFeature>(std::move(d));
    rig_ = std::make_unique<test::ZcaRunnerRig>(R"({"ownId":"100"})", "100", feature_->bridges().runnerOf("default"));
  }

  std::shared_ptr<ZcaTurn> openBatch() {
    return test::beginLanBatch(*feature_->turnBook());
  }
  // The texts the stand-in sent to Zalo.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const nlohmann::json& args : rig_->calls("sendMessage")) out.push_back(args[0].value("msg", ""));
    return out;
  }
  // The operator's "Bỏ qua" on the session queue.
  int operatorSkips(const std::shared_ptr<ZcaTurn>& batch) {
    test::FakeExchange ex;
    ex.path["sid"] = "s1";
    ex.body = nlohmann::json{{"batch_id", batch->id}, {"action", "skip"}}.dump();
    EXPECT_OK(feature_->handleZcaSessionQueueAction(ex));
    return ex.status;
  }

  test::CapturedLog log_;
  std::function<void()> during_pause_;
  std::unique_ptr<ZaloFeature> feature_;
  std::unique_ptr<test::ZcaRunnerRig> rig_;  // ends before the feature
};

TEST_F(ZaloReplyPaced, ASentenceWaitingInItsPauseIsNotSentOnceTheOperatorSkips) {
  for (const char* action : {"send", "done"}) {
    SCOPED_TRACE(action);
    std::shared_ptr<ZcaTurn> batch = openBatch();
    ZcaReplyRequest first{batch->id, "send", "Dạ chào chị", {}, "", "", ""};
    ZcaReplyResult one = feature_->applyZcaReply(batch, first);
    ASSERT_TRUE(one.err.ok()) << one.err.message() << log_.text();
    EXPECT_EQ(one.sent, 1);

    int skip_status = 0;
    during_pause_ = [&] { skip_status = operatorSkips(batch); };
    ZcaReplyRequest second{batch->id, action, "Giá là 50k", {}, "", "", ""};
    ZcaReplyResult two = feature_->applyZcaReply(batch, second);
    during_pause_ = nullptr;
    ASSERT_TRUE(two.err.ok()) << two.err.message();
    EXPECT_EQ(skip_status, 200);
    EXPECT_EQ(two.sent, 0);
    EXPECT_TRUE(two.closed);
    EXPECT_EQ(batch->sent, 1);
    EXPECT_EQ(feature_->turnBook()->get(batch->id), nullptr);
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{"Dạ chào chị", "Dạ chào chị"}));
}

}  // namespace
}  // namespace tv::zalo
