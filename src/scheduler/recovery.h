// Start-up recovery of schedule runs a previous daemon left "running": the
// processes they recorded are killed while their identity (pid and start
// time) still holds, then the runs and their jobs are closed "interrupted"
// and their operations settled. A run whose processes could not be
// confirmed gone keeps its "running" row for the next start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tv::store {
class Store;
}

namespace tv::scheduler {

struct ScheduleReapDeps {
  // A live process's start; nullopt when it is gone or cannot be examined.
  std::function<std::optional<Time>(pid_t)> start;
  std::function<Error(pid_t, std::string_view label, Logger&)> kill_tree;
  // Kills a recorded agent tree while its identity holds.
  std::function<Error(int64_t pid, const Time& started)> clean_workload;
};
// /proc starts, killPidTree and cleanupRecoveredScheduleWorkload.
ScheduleReapDeps defaultScheduleReapDeps();

struct ScheduleReap {
  std::vector<std::string> ids;  // runs safe to close
  int64_t pending = 0;           // runs left running
};
Result<ScheduleReap> reapScheduleProcesses(store::Store& st, Logger& log, const ScheduleReapDeps& deps);

// Settles a recovered run's operation (the operations ledger's step).
using RecoverScheduleOperation = std::function<void(std::string_view run_id, const Time& at)>;

struct ScheduleRecovery {
  int64_t recovered = 0;
  int64_t pending = 0;
};
Result<ScheduleRecovery> recoverInterruptedSchedules(store::Store& st, Logger& log, const Time& now,
                                                     const ScheduleReapDeps& deps,
                                                     const RecoverScheduleOperation& recover_operation);

// The daemon's start-up pass: up to four attempts 250 ms apart, logged; a
// failure or nothing pending ends them.
void recoverInterruptedSchedulesAtStart(const Ctx& ctx, store::Store& st, Logger& log, const ScheduleReapDeps& deps,
                                        const RecoverScheduleOperation& recover_operation);

}  // namespace tv::scheduler
