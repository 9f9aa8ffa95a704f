// What a compaction or "/clear" changes for the Zalo pipeline, on a real
// store: the description marks dropped through the registry's hook and the
// onboarding flag emptied only when it was set.
#include <string>

#include <gtest/gtest.h>

#include "session/context_loss.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"

namespace tv::session {
namespace {

class ContextLossOnboarding : public test::StoreFixture {};

TEST_F(ContextLossOnboarding, ForgetsMarksAndASetFlag) {
  test::CapturedLog log;
  std::string asked;
  int64_t marks = 3;
  ContextLossHooks hooks;
  hooks.forgetChatDescriptions = [&](const std::string& sid) {
    asked = sid;
    return std::exchange(marks, 0);
  };
  ASSERT_OK(store::Settings(*store_).SetSetting("zalo.onboarded.1234", "1"));
  ASSERT_OK(store::Settings(*store_).SetSetting("zalo.onboarded.5678", "1"));

  forgetZcaOnboardingAfterContextLoss(*store_, hooks, *log.logger, "1234", "cú nén");
  EXPECT_EQ(asked, "1234");
  EXPECT_EQ(store::Settings(*store_).Setting("zalo.onboarded.1234", "?").value_or("!"), "");
  EXPECT_EQ(store::Settings(*store_).Setting("zalo.onboarded.5678", "?").value_or("!"), "1");
  std::string out = log.text();
  EXPECT_NE(out.find("so_hoi_thoai=3"), std::string::npos) << out;
  EXPECT_NE(out.find("sẽ gửi lại hướng dẫn trước lô kế"), std::string::npos) << out;

  // Nothing left to forget: nothing said, the empty flag left as it is.
  test::CapturedLog quiet;
  forgetZcaOnboardingAfterContextLoss(*store_, hooks, *quiet.logger, "1234", "/clear");
  forgetZcaOnboardingAfterContextLoss(*store_, ContextLossHooks{}, *quiet.logger, "9999", "/clear");
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(store::Settings(*store_).Setting("zalo.onboarded.9999", "?").value_or("!"), "?");
}

}  // namespace
}  // namespace tv::session
