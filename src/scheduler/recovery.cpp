/*
 * Clears up schedule runs still marked running from an earlier daemon. reapScheduleProcesses goes
 * through the runs that recorded a process and sorts them into ids that may be closed and a count
 * still pending. recoverInterruptedSchedules adds the runs without a recorded process, closes them
 * all in the store and then has their operations settled. The start-up function repeats that pass
 * while something is pending. The order is fixed: processes first, rows second, operations last,
 * so a row is not closed while its processes may still be working.
 */
#include "scheduler/recovery.h"

#include <chrono>

#include "platform/proc.h"
#include "platform/process.h"
#include "scheduler/isolated.h"
#include "store/schedules.h"
#include "store/store.h"

namespace tv::scheduler {

namespace {

// A root that is already gone counts as success, because the aim is that the tree no longer runs,
// not that this call ended it.
bool recoveryTreeGone(const Error& e) { return e.ok() || e.is(platform::ErrProcessTreeRootGone); }

}  // namespace

ScheduleReapDeps defaultScheduleReapDeps() {
  ScheduleReapDeps d;
  d.start = [](pid_t pid) -> std::optional<Time> {
    if (!platform::pidAlive(pid)) return std::nullopt;
    auto t = platform::processStartTime(pid);
    if (!t) return std::nullopt;
    return *t;
  };
  d.kill_tree = [](pid_t pid, std::string_view label, Logger& log) { return platform::killPidTree(pid, label, log); };
  d.clean_workload = cleanupRecoveredScheduleWorkload;
  return d;
}

Result<ScheduleReap> reapScheduleProcesses(store::Store& st, Logger& log, const ScheduleReapDeps& deps) {
  auto runs = store::Schedules(st).RunningScheduleProcesses();
  if (!runs) return fail(runs.error());
  ScheduleReap out;
  for (const store::ScheduleRun& run : *runs) {
    // A pid counts only together with its recorded start time. The system reuses pids, so the
    // number alone could point at an unrelated process.
    const bool has_workload = run.workload_pid > 0 && run.workload_started_at;
    if (has_workload) {
      // The workload goes before the supervisor. If it cannot be confirmed gone, the supervisor is
      // left untouched and the run stays pending.
      Error e = deps.clean_workload(run.workload_pid, *run.workload_started_at);
      if (!recoveryTreeGone(e)) {
        ++out.pending;
        log.warn("scheduler: workload cleanup still pending",
                 {kv("run", run.id), kv("pid", run.workload_pid), kv("err", e)});
        continue;
      }
    }
    if (run.pid > 0 && run.process_started_at) {
      const pid_t pid = static_cast<pid_t>(run.pid);
      std::optional<Time> now_start = deps.start(pid);
      // With pid 4120 recorded as started at 10:00 and the present 4120 started at 10:07, the
      // starts differ, nothing is killed and the run still goes to ids.
      if (now_start && platform::sameProcessStart(*now_start, *run.process_started_at)) {
        if (!has_workload) {
          // A live helper that never announced its agent is left alone.
          ++out.pending;
          continue;
        }
        Error e = deps.kill_tree(pid, "schedule-supervisor:" + run.id, log);
        if (!recoveryTreeGone(e)) {
          ++out.pending;
          log.warn("scheduler: supervisor cleanup failed", {kv("run", run.id), kv("pid", run.pid), kv("err", e)});
          continue;
        }
      }
    }
    out.ids.push_back(run.id);
  }
  return out;
}

Result<ScheduleRecovery> recoverInterruptedSchedules(store::Store& st, Logger& log, const Time& now,
                                                     const ScheduleReapDeps& deps,
                                                     const RecoverScheduleOperation& recover_operation) {
  // Both store reads come before the first kill, so a failed read returns with no process touched.
  auto bare = store::Schedules(st).RunningScheduleRunIDsWithoutProcess();
  if (!bare) return fail(bare.error());
  auto reaped = reapScheduleProcesses(st, log, deps);
  if (!reaped) return fail(reaped.error());
  std::vector<std::string> ids = reaped->ids;
  ids.insert(ids.end(), bare->begin(), bare->end());
  ScheduleRecovery out;
  out.pending = reaped->pending;
  auto n = store::Schedules(st).RecoverScheduleRuns(ids, now);
  if (!n) return fail(n.error());
  out.recovered = *n;
  if (out.recovered > 0 && recover_operation)
    for (const std::string& id : ids) recover_operation(id, now);
  return out;
}

void recoverInterruptedSchedulesAtStart(const Ctx& ctx, store::Store& st, Logger& log, const ScheduleReapDeps& deps,
                                        const RecoverScheduleOperation& recover_operation) {
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Each attempt reads the store again, so runs closed by an earlier attempt drop out. Four
    // attempts have at most three pauses, 750 ms in all.
    auto r = recoverInterruptedSchedules(st, log, Time::now(), deps, recover_operation);
    if (!r) {
      log.warn("scheduler: recover interrupted runs", {kv("err", r.error())});
      return;
    }
    if (r->recovered > 0) log.info("scheduler: recovered interrupted runs", {kv("count", r->recovered)});
    if (r->pending == 0) return;
    if (attempt == kAttempts) {
      log.warn("scheduler: cleanup vẫn chưa xác nhận; giữ run để retry lần sau", {kv("count", r->pending)});
      return;
    }
    if (!sleepFor(ctx, std::chrono::milliseconds(250)).ok()) return;
  }
}

}  // namespace tv::scheduler
