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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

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

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::ScheduleJob>();
template <>
const RecordDesc& describe<store::ScheduleRun>();

}  // namespace tv::ipc

namespace tv::store {

// Sentinel errors of the group, compared by identity through any wrapping.
extern const Error ErrScheduleRunning;  // "schedule is running"
extern const Error ErrScheduleChanged;  // "schedule changed"
extern const Error ErrScheduleTargetMissing;  // "schedule target is missing"

class Store;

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
  store::ScheduleRun run;  // the run written (running or skipped), else empty
  store::ScheduleJob job;  // the job as read at the end of the claim, else empty
  bool claimed = false;  // a running run was written: execute and finish it
  bool already_running = false;  // another run was running
};

// How many finished runs a job keeps besides its running one.
inline constexpr int kScheduleRunsKept = 50;

// The table group of the schedule jobs and their runs: a light view over a
// store's connection that holds only the store, made where it is used
// (`store::Schedules(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class Schedules {
 public:
  explicit Schedules(Store& st) : st_(st) {}

  // Inserts the job with the target session's name (or id), project and
  // agent copied in the same transaction; ErrScheduleTargetMissing in
  // "session %s: %w" when the session has no row. A revision below 1 becomes 1.
  Result<store::ScheduleJob> CreateScheduleForSession(store::ScheduleJob job);
  // Writes the new definition where `job.revision` is still the stored one;
  // a new target clears the last-run fields. Misses: ErrScheduleChanged or
  // ErrNotFound in "schedule %s: %w". Returns the row with its new revision.
  Result<store::ScheduleJob> UpdateScheduleForSession(store::ScheduleJob job);
  Result<store::ScheduleJob> Schedule(std::string_view id);
  // Every job by creation time, then id.
  Result<std::vector<store::ScheduleJob>> List();
  // Enabled jobs due at `now` by next_run_at, then id; limit outside 1..100 means 20.
  Result<std::vector<store::ScheduleJob>> DueSchedules(const Time& now, int64_t limit);
  // Removes the job and all its runs; refused with ErrScheduleRunning while one runs.
  Error DeleteSchedule(std::string_view id);
  // Disables the job at that revision (misses classified as in Update).
  Error PauseScheduleIfRevision(std::string_view id, int64_t revision, std::string_view message, const Time& now);
  // Re-arms the job at that revision for `retry_at`; a miss is ErrScheduleChanged, bare.
  Error RetryScheduleAfterBusy(std::string_view id, int64_t revision, const Time& retry_at, std::string_view message,
                               const Time& now);

  // One transaction that decides whether the job may run now, writes the run
  // and moves the job on. A job whose target session is gone is paused (and
  // that pause committed) with ErrScheduleTargetMissing in "schedule %s: %w".
  Result<struct ScheduleClaimResult> ClaimSchedule(const struct ScheduleClaim& claim);
  // The job's runs, newest first; limit outside 1..50 means 20.
  Result<std::vector<store::ScheduleRun>> ScheduleRuns(std::string_view job_id, int64_t limit);

  // Record the helper (supervisor) and workload processes of a running run;
  // ErrNotFound in "running schedule run %s: %w" once it has ended.
  Error SetScheduleRunProcess(std::string_view run_id, int64_t pid, const Time& started);
  Error SetScheduleRunWorkload(std::string_view run_id, int64_t pid, const Time& started);
  // Running runs with a recorded helper or workload, by start.
  Result<std::vector<store::ScheduleRun>> RunningScheduleProcesses();
  // Ids of running runs without any recorded process, by start.
  Result<std::vector<std::string>> RunningScheduleRunIDsWithoutProcess();
  // Closes a running run and, while no later claim happened and the job is
  // unchanged or keeps an existing target, shows its status on the job
  // (revision unchanged). "schedule run %s is not running" once it has ended.
  Error FinishScheduleRunAtRevision(std::string_view run_id, int64_t revision, std::string_view target_sid,
                                    std::string_view status, std::string_view result, std::string_view error,
                                    const Time& finished);
  // Ends the listed runs that are still running as "interrupted"; returns how many.
  Result<int64_t> RecoverScheduleRuns(const std::vector<std::string>& run_ids, const Time& now);

 private:
  Store& st_;
};

}  // namespace tv::store
