// The daemon's side of an isolated run with the real helper binary and sh
// agents: identities handed over before the agent may read its prompt, the
// output cut at 64 KiB, a cancel that returns its cause with the output so
// far and leaves no process, a supervisor that cannot be confirmed stopped,
// and the agent's argument list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "agent/profile.h"
#include "base/text.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "scheduler/isolated.h"
#include "scheduler/output.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::scheduler {
namespace {

using namespace std::chrono_literals;
using ::tv::test::eventually;

// Builds a run of script through /bin/sh -c with the real binary as helper. The environment
// carries the helper switch set to 0, an entry of the kind withoutScheduleHelperEnv removes. Tests
// that need another supervisor overwrite helper_program afterwards.
IsolatedScheduleCommand isolatedShell(const std::string& script, const std::string& prompt = "") {
  IsolatedScheduleCommand c;
  c.binary = "/bin/sh";
  c.args = {"-c", script};
  c.dir = "/tmp";
  c.env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=report_globals=0", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=0"};
  c.prompt = prompt;
  c.job_id = "job-1";
  c.helper_program = test::tellvaneBinary();
  return c;
}

// What the two record callbacks saw. A pid still at 0 means that callback never ran, which the
// tests rule out with a greater-than-zero check.
struct IsolatedIdentities {
  int64_t supervisor = 0, workload = 0;
  Time supervisor_start, workload_start;
  // Starts as a text no run writes, so a callback that never ran cannot pass for one that found
  // the prompt file empty.
  std::string prompt_at_workload = "unread";
};

TEST(IsolatedSchedule, IdentitiesAreRecordedBeforeThePromptIsGranted) {
  test::TempDir tmp;
  const std::string got = tmp.join("prompt");
  IsolatedIdentities ids;
  auto rec_process = [&](int64_t pid, const Time& t) {
    ids.supervisor = pid;
    ids.supervisor_start = t;
    return Error();
  };
  auto rec_workload = [&](int64_t pid, const Time& t) {
    ids.workload = pid;
    ids.workload_start = t;
    // The supervisor callback must already have stored its pid, since a crash between the two
    // records has to leave the outer process known.
    EXPECT_NE(ids.supervisor, 0) << "the supervisor is recorded first";
    EXPECT_TRUE(platform::processMatchesStart(static_cast<pid_t>(pid), t));
    // Read while the callback has not yet returned, so the run cannot have moved on. Anything in
    // the file here would mean the prompt was handed over too early.
    ids.prompt_at_workload = test::readFile(got);
    return Error();
  };
  // cat ends at end of input, so "xong" is printed after the whole prompt has arrived and stdin
  // has been closed. The file proves the delivery and the output proves the exit from cat.
  IsolatedScheduleOutcome r = runIsolatedScheduleCommand(
      background(), rec_process, rec_workload, *Logger::discard(),
      isolatedShell("cat >" + got + "; echo xong", "lập báo cáo"));
  EXPECT_OK(r.err);
  EXPECT_EQ(r.output, "xong\n");
  EXPECT_GT(ids.supervisor, 0);
  EXPECT_GT(ids.workload, 0);
  EXPECT_NE(ids.supervisor, ids.workload);
  EXPECT_EQ(ids.prompt_at_workload, "") << "the agent had no prompt while its identity was written";
  EXPECT_EQ(test::readFile(got), "lập báo cáo");

  // Without callbacks the same exchange runs; an agent's failure is named.
  IsolatedScheduleOutcome failed =
      runIsolatedScheduleCommand(background(), {}, {}, *Logger::discard(), isolatedShell("echo oops; exit 5"));
  // A failed agent still yields what it printed; the error comes beside the output, not in place
  // of it.
  EXPECT_EQ(failed.output, "oops\n");
  EXPECT_EQ(failed.err.message(), "agent kết thúc lỗi: exit status 5");
}

// The limit of 65536 bytes is 21845 whole three-byte characters (65535 bytes) plus one byte of the
// next. That odd byte has to go before the marker is added.
TEST(IsolatedSchedule, LongOutputIsCutOnACharacterBoundary) {
  // 30000 three-byte characters: 90000 bytes.
  IsolatedScheduleOutcome r = runIsolatedScheduleCommand(
      background(), {}, {}, *Logger::discard(),
      isolatedShell("i=0; while [ $i -lt 300 ]; do printf 'ếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếếế'; i=$((i+1)); done"));
  EXPECT_OK(r.err);
  ASSERT_GT(r.output.size(), kScheduleCutMarker.size());
  // An upper bound, not an equality: dropping the split character leaves 65535 bytes of text plus
  // the marker, one byte under the bound.
  EXPECT_LE(r.output.size(), kScheduleOutputLimit + kScheduleCutMarker.size());
  EXPECT_TRUE(validUTF8(r.output));
  EXPECT_TRUE(r.output.ends_with("ế" + std::string(kScheduleCutMarker))) << r.output.substr(r.output.size() - 40);
}

// The script leaves a sleep in the background, writes down its pid and waits, so three generations
// are alive at the deadline: supervisor, shell and sleep. Each must be gone afterwards.
TEST(IsolatedSchedule, CancelReturnsTheCauseAndLeavesNoProcess) {
  test::TempDir tmp;
  const std::string bg = tmp.join("bg");
  IsolatedIdentities ids;
  // The time has to cover starting the helper and the shell and writing the pid file, since the
  // checks below need the output and the third pid.
  auto [ctx, cancel] = withTimeout(background(), 1500ms);
  IsolatedScheduleOutcome r = runIsolatedScheduleCommand(
      ctx,
      [&](int64_t pid, const Time&) {
        ids.supervisor = pid;
        return Error();
      },
      [&](int64_t pid, const Time&) {
        ids.workload = pid;
        return Error();
      },
      *Logger::discard(), isolatedShell("echo started; sleep 300 & echo $! >" + bg + "; wait"));
  cancel();
  // The error is the context's own cause, not the exit status of a shell that was killed because
  // of it.
  EXPECT_TRUE(r.err.is(ErrDeadlineExceeded)) << r.err.message();
  EXPECT_EQ(r.output, "started\n");
  std::ifstream f(bg);
  // Stays 0 if the file is missing or empty, so the assertion in the loop fails instead of the
  // test passing over a process it never looked up.
  pid_t left = 0;
  f >> left;
  for (int64_t pid : {ids.supervisor, ids.workload, static_cast<int64_t>(left)}) {
    ASSERT_GT(pid, 0);
    // Polled, because a killed process can stay visible for a moment until it is reaped.
    EXPECT_TRUE(eventually([&] { return !platform::pidAlive(static_cast<pid_t>(pid)); }, 10s)) << pid;
  }

  // A context done before the call starts nothing.
  auto [done, stop] = withCancel(background());
  stop();
  IsolatedScheduleOutcome none = runIsolatedScheduleCommand(
      done, [&](int64_t, const Time&) -> Error { ADD_FAILURE() << "nothing may start"; return Error(); }, {},
      *Logger::discard(), isolatedShell("exit 0"));
  EXPECT_TRUE(none.err.is(ErrCanceled));
  EXPECT_EQ(none.output, "");

  // A failing record cancels the run before the agent starts.
  IsolatedScheduleOutcome refused = runIsolatedScheduleCommand(
      background(), [](int64_t, const Time&) { return Error("running schedule run r1: not found"); }, {},
      *Logger::discard(), isolatedShell("touch " + tmp.join("never")));
  // The callback's error is kept word for word behind a prefix saying which identity could not be
  // stored.
  EXPECT_EQ(refused.err.message(), "không lưu được danh tính supervisor: running schedule run r1: not found");
  // This line comes from the helper itself: it had been started, but its gate closed without a
  // request, so it had no agent to run.
  EXPECT_EQ(refused.output, "schedule helper: invalid request: request gate closed before newline: EOF\n");
  EXPECT_FALSE(std::ifstream(tmp.join("never")).good());
}

TEST(IsolatedSchedule, UnstoppableSupervisorWithoutWorkloadIsLeftPending) {
  test::TempDir tmp;
  // A supervisor that ignores its gate and never announces a workload.
  const std::string stubborn = tmp.join("stubborn");
  // exec puts sleep in the place of the shell, so the recorded pid is the sleeping process and one
  // kill ends it. The echoed line lacks the workload frame's prefix and is therefore refused as a
  // frame.
  test::writeScript(stubborn, "echo never announcing\nexec sleep 300\n");
  IsolatedScheduleCommand cmd = isolatedShell("exit 0");
  cmd.helper_program = stubborn;
  int64_t supervisor = 0;
  auto [ctx, cancel] = withTimeout(background(), 500ms);
  IsolatedScheduleOutcome r = runIsolatedScheduleCommand(
      ctx,
      [&](int64_t pid, const Time&) {
        supervisor = pid;
        return Error();
      },
      {}, *Logger::discard(), cmd);
  cancel();
  // Callers can test for the pending state by its sentinel, while the message below also carries
  // both reasons: no workload frame, and no confirmed stop.
  EXPECT_TRUE(r.err.is(errScheduleCleanupStillPending)) << r.err.message();
  EXPECT_EQ(r.err.message(),
            "schedule cleanup is still pending: helper không công bố được workload: workload control frame is "
            "missing; supervisor chưa xác nhận cleanup trong 3s");
  // The line that was refused as a frame is not lost; it counts as output.
  EXPECT_EQ(r.output, "never announcing\n");
  // Must stop the test on 0: the kill below would otherwise signal the test's own process group.
  ASSERT_GT(supervisor, 0);
  EXPECT_TRUE(platform::pidAlive(static_cast<pid_t>(supervisor))) << "an unconfirmed supervisor is not killed";
  ::kill(static_cast<pid_t>(supervisor), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(static_cast<pid_t>(supervisor)); }, 10s));
}

TEST(IsolatedSchedule, RecoveredWorkloadIsKilledOnlyWhileItsIdentityHolds) {
  test::TempDir tmp;
  const std::string bg = tmp.join("bg");
  auto tree = platform::ProcessTree::start([&] {
    platform::SpawnSpec s;
    s.argv = {"/bin/sh", "-c", "sleep 300 & echo $! >" + bg + "; sleep 300"};
    s.env = {"PATH=/usr/bin:/bin"};
    return s;
  }());
  ASSERT_OK(tree);
  const pid_t root = (*tree)->pid();
  pid_t child = 0;
  // The shell creates the file before echo fills it, so an early read can find no number; the
  // extraction then fails and is tried again.
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(bg);
    return static_cast<bool>(f >> child);
  }));
  // Same pid, but a start one hour earlier, as after a pid has been reused. The call reports
  // success because the recorded workload is already gone.
  EXPECT_OK(cleanupRecoveredScheduleWorkload(root, (*tree)->started().add(-std::chrono::hours(1))));
  EXPECT_TRUE(platform::pidAlive(root)) << "another start: a stranger, left alone";
  // Zero and negative pids name no single process; to kill(2) they mean process groups. They must
  // be accepted as nothing to clean.
  EXPECT_OK(cleanupRecoveredScheduleWorkload(0, (*tree)->started()));
  EXPECT_OK(cleanupRecoveredScheduleWorkload(-3, (*tree)->started()));
  // With pid and start both matching, the background child goes down along with the root.
  EXPECT_OK(cleanupRecoveredScheduleWorkload(root, (*tree)->started()));
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(root); }, 10s));
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(child); }, 10s));
}

TEST(IsolatedSchedule, ArgumentListFollowsSafeMode) {
  auto profiles = agent::BuiltIn();
  store::Session chat;
  const std::string sid = "0b5c2d9e-3f41-4a6b-9c7d-8e2f1a0b3c4d";
  auto claude = isolatedScheduleArgv(sid, profiles.at("claude-code"), chat);
  ASSERT_OK(claude);
  ASSERT_GE(claude->size(), 2u);
  // Outside safe mode the setting sources close the argument list, with the flag directly before
  // its value.
  EXPECT_EQ((*claude)[claude->size() - 2], "--setting-sources");
  EXPECT_EQ(claude->back(), "project,local");
  chat.safe = true;
  for (auto& [name, p] : profiles) {
    auto args = isolatedScheduleArgv(sid, p, chat);
    // A profile without confined flags is refused in safe mode rather than run unconfined, and the
    // error names the agent.
    if (p.HeadlessConfinedArgs.empty()) {
      ASSERT_FALSE(args.has_value()) << name;
      EXPECT_TRUE(args.error().is(errAgentNoConfinedFlags)) << name;
      EXPECT_NE(args.error().message().find(quote(p.Name)), std::string::npos);
    } else {
      ASSERT_OK(args);
      // The list is the headless and confined arguments together; claude-code gets two entries
      // more.
      EXPECT_EQ(args->size(), p.HeadlessArgs.size() + p.HeadlessConfinedArgs.size() + (name == "claude-code" ? 2 : 0))
          << name;
    }
  }
}

}  // namespace
}  // namespace tv::scheduler
