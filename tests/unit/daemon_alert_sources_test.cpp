// The alerts read the Zalo inbox sweeper's try counters: a pending message
// still in flight is charged by each sweep of a logged-in slot, and the
// alerts' source reports every charge.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/insight_sources.h"
#include "store/zalo_inbox.h"
#include "support/store_fixture.h"
#include "zalo/feature.h"

namespace tv::daemon::alert_sources_test {
namespace {

class AlertSourcesTest : public test::StoreFixture {};

TEST_F(AlertSourcesTest, EverySweepChargeIsTheAlertsTryCount) {
  std::filesystem::create_directories(dir_.join("home"));
  zalo::ZaloDeps d;
  d.store = store_.get();
  d.home = dir_.join("home");
  d.base_ctx = background();
  auto feature = std::make_unique<zalo::ZaloFeature>(std::move(d));
  feature->bridges().runnerOf("default")->line(R"({"t":"login","account_id":"acc","account_name":"Bot"})",
                                               *Logger::discard());
  ops::AlertSources src = alertSources(
      *store_, nullptr, [](std::string_view) -> Result<store::Project> { return fail(Error("none")); },
      [] { return ops::OperationsHealth{}; }, feature.get());

  zalo::ZcaMessage m;
  m.account_id = "acc";
  m.thread_id = "t1";
  m.msg_id = "m1";
  m.text = "chào";
  ASSERT_TRUE(feature->inbox().admit(m));  // in flight: every replay is refused
  EXPECT_EQ(src.retry_count("acc", "m1"), 0);
  for (int i = 1; i <= 6; ++i) {
    feature->inbox().sweep();
    EXPECT_EQ(src.retry_count("acc", "m1"), std::min(i, 5)) << "sweep " << i;
  }
  EXPECT_EQ(text("SELECT state FROM zalo_inbox_message WHERE msg_id = 'm1'"), "pending");
  feature.reset();
}

}  // namespace
}  // namespace tv::daemon::alert_sources_test
