// The clean-up of a fan-out run against a continue of one of its members:
// the clean-up holds each member from its stop to the deletion of its row,
// so a continue that comes in between waits and then finds the row gone,
// and no agent is left running without a row.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "runs/setup.h"
#include "session_registry_fixture.h"
#include "store/runs.h"
#include "store/sessions.h"

namespace tv::runs {
namespace {

using session::testing::RegistryWithAgent;
using namespace std::chrono_literals;

class RunCleanupHold : public RegistryWithAgent {};

TEST_F(RunCleanupHold, AContinueDuringTheCleanUpFindsTheMemberGone) {
  // The continue starts the conversation afresh: the race is about the
  // session's row, not about the agent's own store.
  reg_->continueFreshness = [](const agent::Profile&, const std::string&, const std::string&,
                               const std::string&) -> session::FreshReason { return "empty"; };
  std::map<std::string, agent::Profile> profiles = agent::BuiltIn();
  profiles["claude-code"] = profile_;
  const store::Session s = spawnIdle();
  ASSERT_FALSE(s.id.empty());
  ASSERT_OK(reg_->Stop(s.id, true));

  store::Run run;
  run.id = "0a1b2c3d";
  run.project = "p";
  run.prompt = "p";
  run.n = 1;
  run.created_at = Time::now();
  ASSERT_OK(store::Runs(*st_).AddRun(run));
  store::RunMember m;
  m.run_id = run.id;
  m.idx = 1;
  m.sid = s.id;
  m.worktree = dir_ + "/worktrees/" + run.id + "/1";
  m.branch = "tellvane/0a1b2c3d/1";
  m.outcome = "pending";
  ASSERT_OK(store::Runs(*st_).AddRunMember(m));
  run.members = {m};

  RunWorkshop shop(*st_, reg_, dir_, Logger::discard());
  std::future<Result<session::ContinueResult>> relaunch;
  shop.beforeMemberRowsDeleted = [&] {
    relaunch = std::async(std::launch::async, [&] { return reg_->Continue(profiles, s.id); });
    // Long enough for a continue that nothing holds back to relaunch the
    // agent (a tenth of a second here).
    relaunch.wait_for(2s);
  };
  ASSERT_OK(shop.cleanupRun(run, ""));
  ASSERT_TRUE(relaunch.valid());
  const auto r = relaunch.get();
  EXPECT_TRUE(!r && r.error().is(store::ErrNotFound)) << (r ? "the continue relaunched the member" : r.error().message());
  EXPECT_EQ(reg_->Get(s.id), nullptr) << "an agent runs for a member whose row is gone";
  EXPECT_FALSE(store::Sessions(*st_).Session(s.id));
}

}  // namespace
}  // namespace tv::runs
