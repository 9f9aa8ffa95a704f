// Schedule jobs (scheduler_job) and their runs (scheduler_run). No lock in
// memory guards a job: the store's single connection, one transaction per
// claim, finish and recovery, and the job's revision and next_run_at are the
// only guards between the operator's edits, the scheduler's tick and its run
// executors. Every time column is written in the fixed form (ts), so the text
// comparisons of the statements order instants correctly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::ipc {

// A scheduled prompt, as store, scheduler, portal and command line exchange it.
struct ScheduleJob {
  std::string id;
  int64_t revision = 0;
  std::string name;
  std::string target_sid;
  std::string zalo_account_id;
  std::string zalo_thread_id;
  bool enabled = false;
  std::string schedule_kind;  // "once", "daily", "weekly", "interval"
  std::string action_mode;    // "inject" or "isolated"
  int64_t interval_sec = 0;
  std::optional<Time> once_at;
  int64_t at_hour = 0;
  int64_t at_minute = 0;
  int64_t weekday = 0;  // 0 Sunday .. 6 Saturday
  std::string timezone;
  std::string prompt;
  std::optional<Time> next_run_at;
  std::optional<Time> last_run_at;
  std::string last_status;
  std::string last_error;
  Time created_at;
  Time updated_at;
  std::string target_name;
  std::string target_project;
  std::string target_agent;
};

// One run of a scheduled prompt.
struct ScheduleRun {
  std::string id;
  std::string job_id;
  std::string trigger;  // "scheduled" or "manual" (column trigger_kind)
  Time scheduled_for;
  std::string status;  // "running", "skipped", "completed", "failed", "interrupted"
  Time started_at;
  std::optional<Time> finished_at;
  std::string result;
  std::string error;
  int64_t pid = 0;
  std::optional<Time> process_started_at;
  int64_t workload_pid = 0;
  std::optional<Time> workload_started_at;
};

template <>
const RecordDesc& describe<ScheduleJob>();
template <>
const RecordDesc& describe<ScheduleRun>();

}  // namespace tv::ipc

namespace tv::store {

// The request of a claim.
struct ScheduleClaim {
  std::string job_id;
  std::string run_id;         // id of the run row to write
  std::string trigger;        // "scheduled" or "manual"; copied into the run
  Time scheduled_for;         // the due instant the tick read, or the claim time
  Time now;                   // the claim time
  // Scheduled claims only (manual ones ignore them):
  std::optional<Time> expected_next_run_at;  // the job's next_run_at as the tick read it
  int64_t expected_revision = 0;             // the job's revision as read; 0 or less: not compared
  std::optional<Time> next_run_at;           // the following due instant; absent for a once job
  bool scheduled = false;                    // true for the tick's claims
};

// The outcome of a claim that reported no error. Both flags false: the job
// was stale (scheduled claims only) and nothing was written.
struct ScheduleClaimResult {
  ipc::ScheduleRun run;  // the run written (running or skipped), else empty
  ipc::ScheduleJob job;  // the job as read at the end of the claim, else empty
  bool claimed = false;  // a running run was written: execute and finish it
  bool already_running = false;  // another run was running
};

// How many finished runs a job keeps besides its running one.
inline constexpr int kScheduleRunsKept = 50;

}  // namespace tv::store
