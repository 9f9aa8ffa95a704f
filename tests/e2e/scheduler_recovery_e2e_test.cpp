// A restarted daemon and the schedule runs its predecessor left "running":
// recorded helpers and agents that are still the same processes are killed
// (an agent whose root is gone loses what is left of its session), a pid
// that now carries another start is left alone, and the runs and jobs are
// closed "interrupted" with their operations settled; a live helper that
// never announced its agent keeps its run "running" after four attempts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/proc.h"
#include "platform/process.h"
#include "platform/tree.h"
#include "store/operations.h"
#include "store/schedules.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view kInterrupted = "daemon đã dừng khi lượt này đang chạy";

class SchedulerRecoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    std::filesystem::create_directories(home_);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
    ASSERT_OK(store::Sessions(*st_).AddSession(test::sessionRow("4101", "shop", "exited")));
  }

  // A job on the session with one running run `run`, its operation started.
  void runningRun(const std::string& job, const std::string& run) {
    store::ScheduleJob j;
    j.id = job;
    j.name = "báo cáo " + job;
    j.target_sid = "4101";
    j.enabled = true;
    j.schedule_kind = "interval";
    j.action_mode = "isolated";
    j.interval_sec = 3600;
    j.timezone = "UTC";
    j.prompt = "tóm tắt";
    j.next_run_at = Time::now().add(1h);
    j.created_at = Time::now();
    j.updated_at = j.created_at;
    ASSERT_OK(store::Schedules(*st_).CreateScheduleForSession(j));
    store::ScheduleClaim c;
    c.job_id = job;
    c.run_id = run;
    c.trigger = "manual";
    c.scheduled_for = Time::now();
    c.now = c.scheduled_for;
    auto claimed = store::Schedules(*st_).ClaimSchedule(c);
    ASSERT_OK(claimed);
    ASSERT_TRUE(claimed->claimed);
    store::Operation op;
    op.id = store::OperationID("schedule_run", run);
    op.source_kind = "schedule_run";
    op.source_id = run;
    op.title = "Lịch: " + j.name;
    ASSERT_OK(store::Operations(*st_).EnsureOperation(op));
    ASSERT_OK(store::Operations(*st_).StartOperation(op.id, Time::now()));
  }

  std::unique_ptr<platform::ProcessTree> tree(const std::string& script) {
    platform::SpawnSpec s;
    s.argv = {"/bin/sh", "-c", script};
    s.env = {"PATH=/usr/bin:/bin"};
    auto t = platform::ProcessTree::start(s);
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : nullptr;
  }

  pid_t pidIn(const std::string& path) {
    pid_t p = 0;
    eventually([&] {
      std::ifstream f(path);
      return static_cast<bool>(f >> p);
    });
    return p;
  }

  store::ScheduleRun runRow(const std::string& job) {
    auto runs = store::Schedules(*st_).ScheduleRuns(job, 5);
    EXPECT_TRUE(runs && runs->size() == 1);
    return runs && !runs->empty() ? runs->front() : store::ScheduleRun{};
  }

  test::TempDir tmp_;
  std::string home_;
  std::unique_ptr<store::Store> st_;
};

TEST_F(SchedulerRecoveryE2E, RestartKillsWhatStillMatchesAndClosesTheRuns) {
  // j1: a helper and its agent (with a child), both still the recorded processes.
  runningRun("j1", "r1");
  auto helper1 = tree("sleep 300");
  auto agent1 = tree("sleep 300 & echo $! >" + tmp_.join("child1") + "; wait");
  const pid_t child1 = pidIn(tmp_.join("child1"));
  ASSERT_OK(store::Schedules(*st_).SetScheduleRunProcess("r1", helper1->pid(), helper1->started()));
  ASSERT_OK(store::Schedules(*st_).SetScheduleRunWorkload("r1", agent1->pid(), agent1->started()));
  // j2: the recorded agent's pid now names a process with another start.
  runningRun("j2", "r2");
  auto stranger = tree("sleep 300");
  ASSERT_OK(store::Schedules(*st_).SetScheduleRunWorkload("r2", stranger->pid(), stranger->started().add(-1h)));
  // j3: a live helper that never announced its agent.
  runningRun("j3", "r3");
  auto helper3 = tree("sleep 300");
  ASSERT_OK(store::Schedules(*st_).SetScheduleRunProcess("r3", helper3->pid(), helper3->started()));
  // j4: nothing recorded.
  runningRun("j4", "r4");
  // j5: the agent's root is gone; its session still holds its child.
  runningRun("j5", "r5");
  platform::SpawnSpec lone;
  lone.argv = {"/bin/sh", "-c", "sleep 300 & echo $! >" + tmp_.join("child5")};
  lone.env = {"PATH=/usr/bin:/bin"};
  auto root5 = platform::spawnProcess(lone);
  ASSERT_OK(root5);
  auto root5_start = platform::processStartTime(*root5);
  ASSERT_OK(root5_start);
  const pid_t child5 = pidIn(tmp_.join("child5"));
  ASSERT_OK(platform::waitPid(*root5));
  ASSERT_OK(store::Schedules(*st_).SetScheduleRunWorkload("r5", *root5, *root5_start));
  ASSERT_TRUE(platform::pidAlive(child5));

  test::DaemonOptions opt;
  opt.home = home_;
  test::Daemon daemon(opt);
  ASSERT_TRUE(daemon.ready()) << daemon.startError() << daemon.output();

  for (pid_t p : {helper1->pid(), agent1->pid(), child1, child5})
    EXPECT_TRUE(eventually([&] { return !platform::pidAlive(p); }, 10s)) << p;
  EXPECT_TRUE(platform::pidAlive(stranger->pid())) << "another start: not the recorded process";
  EXPECT_TRUE(platform::pidAlive(helper3->pid())) << "a helper without a workload is left alone";

  for (const char* job : {"j1", "j2", "j4", "j5"}) {
    store::ScheduleRun run = runRow(job);
    EXPECT_EQ(run.status, "interrupted") << job;
    EXPECT_EQ(run.error, kInterrupted) << job;
    EXPECT_TRUE(run.finished_at.has_value()) << job;
    auto j = store::Schedules(*st_).Schedule(job);
    ASSERT_OK(j);
    EXPECT_EQ(j->last_status, "interrupted") << job;
    EXPECT_EQ(j->last_error, kInterrupted) << job;
    const std::string op_id = store::OperationID("schedule_run", run.id);
    auto op = store::Operations(*st_).Operation(op_id);
    ASSERT_OK(op);
    EXPECT_EQ(op->state, "interrupted") << job;
    EXPECT_EQ(op->last_error, kInterrupted) << job;
    auto events = store::Operations(*st_).OperationEvents(op_id);
    ASSERT_OK(events);
    ASSERT_GE(events->size(), 2u);
    EXPECT_EQ((*events)[events->size() - 2].kind, "recovered") << job;
    EXPECT_EQ((*events)[events->size() - 2].detail, kInterrupted) << job;
    EXPECT_EQ(events->back().kind, "interrupted") << job;
  }
  store::ScheduleRun pending = runRow("j3");
  EXPECT_EQ(pending.status, "running");
  auto op3 = store::Operations(*st_).Operation(store::OperationID("schedule_run", "r3"));
  ASSERT_OK(op3);
  EXPECT_EQ(op3->state, "running");

  std::string log = daemon.log();
  EXPECT_NE(log.find("scheduler: recovered interrupted runs"), std::string::npos) << log;
  EXPECT_NE(log.find("scheduler: cleanup vẫn chưa xác nhận; giữ run để retry lần sau"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"process trees\""), std::string::npos) << log;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST_F(SchedulerRecoveryE2E, NothingRunningStartsQuietly) {
  test::DaemonOptions opt;
  opt.home = home_;
  test::Daemon daemon(opt);
  ASSERT_TRUE(daemon.ready()) << daemon.startError() << daemon.output();
  std::string log = daemon.log();
  EXPECT_EQ(log.find("scheduler:"), std::string::npos) << log;
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace tv
