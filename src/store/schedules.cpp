/*
 * Keeps scheduled jobs and the history of their runs, and takes a run from claim to finish or
 * recovery. ClaimSchedule inserts a running row and marks the job, the process setters add pids to
 * that row, and FinishScheduleRunAtRevision or RecoverScheduleRuns ends it; these later steps
 * accept only a row still marked running. Updates to a job raise its revision, except the one made
 * when a run finishes, and configuration edits quoting an old revision change nothing. Public
 * methods lock the connection themselves, while the helpers work on the connection or transaction
 * they are handed.
 */
#include "store/schedules.h"

#include "base/text.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::ipc {

using store::ScheduleJob;
using store::ScheduleRun;

template <>
const RecordDesc& describe<ScheduleJob>() {
  using J = ScheduleJob;
  // This is the order of the written keys, with the copied target fields at the end. It is
  // independent of kJobColumns, which places those fields right after target_sid.
  static const RecordDesc d(
      "ScheduleJob",
      {field<&J::id>("id"), field<&J::revision>("revision"), field<&J::name>("name"),
       field<&J::target_sid>("target_sid"), field<&J::zalo_account_id>("zalo_account_id", kOmitEmpty),
       field<&J::zalo_thread_id>("zalo_thread_id", kOmitEmpty), field<&J::enabled>("enabled"),
       field<&J::schedule_kind>("schedule_kind"), field<&J::action_mode>("action_mode"),
       field<&J::interval_sec>("interval_sec", kOmitEmpty), field<&J::once_at>("once_at", kOmitEmpty),
       field<&J::at_hour>("at_hour", kOmitEmpty), field<&J::at_minute>("at_minute", kOmitEmpty),
       field<&J::weekday>("weekday", kOmitEmpty), field<&J::timezone>("timezone"), field<&J::prompt>("prompt"),
       field<&J::next_run_at>("next_run_at", kOmitEmpty), field<&J::last_run_at>("last_run_at", kOmitEmpty),
       field<&J::last_status>("last_status", kOmitEmpty), field<&J::last_error>("last_error", kOmitEmpty),
       field<&J::created_at>("created_at"), field<&J::updated_at>("updated_at"),
       field<&J::target_name>("target_name", kOmitEmpty), field<&J::target_project>("target_project", kOmitEmpty),
       field<&J::target_agent>("target_agent", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<ScheduleRun>() {
  using R = ScheduleRun;
  // The key is "trigger" while the table column is trigger_kind; the two are matched by position
  // in scanScheduleRun, not by name.
  static const RecordDesc d(
      "ScheduleRun",
      {field<&R::id>("id"), field<&R::job_id>("job_id"), field<&R::trigger>("trigger"),
       field<&R::scheduled_for>("scheduled_for"), field<&R::status>("status"), field<&R::started_at>("started_at"),
       field<&R::finished_at>("finished_at", kOmitEmpty), field<&R::result>("result", kOmitEmpty),
       field<&R::error>("error", kOmitEmpty), field<&R::pid>("pid", kOmitEmpty),
       field<&R::process_started_at>("process_started_at", kOmitEmpty),
       field<&R::workload_pid>("workload_pid", kOmitEmpty),
       field<&R::workload_started_at>("workload_started_at", kOmitEmpty)});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// Returned by DeleteSchedule while a run of the job is in progress. Like the two below it is
// matched by identity through wrapping, so it must be wrapped and not rebuilt from its text.
const Error ErrScheduleRunning = Error::sentinel("schedule is running");
// Returned when a write quotes a revision the job no longer has, which means that the caller's
// copy of the job is stale.
const Error ErrScheduleChanged = Error::sentinel("schedule changed");
// Returned when target_sid names no row in sessions. Create and update then write nothing, while a
// claim first pauses the job.
const Error ErrScheduleTargetMissing = Error::sentinel("schedule target is missing");

namespace {

// The order is a contract: scanScheduleJob reads and insertSchedule binds these columns by
// position. A column added here needs a matching scan target, argument and placeholder.
constexpr std::string_view kJobColumns =
    "id, revision, name, target_sid, target_name, target_project, target_agent, zalo_account_id, zalo_thread_id, "
    "enabled, schedule_kind, action_mode, interval_sec, once_at, at_hour, at_minute, weekday, timezone, prompt, "
    "next_run_at, last_run_at, last_status, last_error, created_at, updated_at";

// The same positional contract ties this list to scanScheduleRun and insertScheduleRun.
constexpr std::string_view kScheduleRunColumns =
    "id, job_id, trigger_kind, scheduled_for, status, started_at, finished_at, result, error, pid, "
    "process_started_at, workload_pid, workload_started_at";

// Says that the target chat no longer exists; stored as last_error of a job that a claim pauses
// for want of its session.
constexpr std::string_view kTargetGone = "cuộc chat đích không còn tồn tại";
// Says that the previous run is still going; stored both on a skipped run and on its job.
constexpr std::string_view kStillRunning = "lượt trước vẫn đang chạy";
// Says that the daemon stopped during this run; recovery stores it on the runs and on the jobs it
// marks interrupted.
constexpr std::string_view kDaemonStopped = "daemon đã dừng khi lượt này đang chạy";

// An absent time must become NULL, not empty text: DueSchedules tests next_run_at IS NOT NULL, and
// an empty string would pass that test and compare as earlier than any stamp.
std::optional<std::string> optStamp(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return ts(*t);
}

// For nullable columns: NULL gives an empty optional and no error. On a parse failure `out` is
// left as it was and `what` names the column in the error.
Error parseInto(const std::optional<std::string>& text, std::optional<Time>& out, std::string_view what) {
  auto t = parseNullableTime(text);
  if (!t) return wrap(t.error(), "parse {}", what);
  out = *t;
  return {};
}

// For columns that must hold a time. The overload is chosen by the argument types, so changing a
// scan variable from string to optional also changes whether NULL is accepted.
Error parseInto(const std::string& text, Time& out, std::string_view what) {
  auto t = parseTime(text);
  if (!t) return wrap(t.error(), "parse {}", what);
  out = *t;
  return {};
}

// One row of the 25 job columns; the record stays empty on failure.
Result<store::ScheduleJob> scanScheduleJob(const Row& row) {
  store::ScheduleJob j;
  // Times are scanned as text and parsed afterwards, so a malformed stamp is reported with its
  // column name. These three may be NULL; created and updated are read as required.
  std::optional<std::string> once, next, last;
  std::string created, updated;
  if (auto err = row.scan(j.id, j.revision, j.name, j.target_sid, j.target_name, j.target_project, j.target_agent,
                          j.zalo_account_id, j.zalo_thread_id, j.enabled, j.schedule_kind, j.action_mode,
                          j.interval_sec, once, j.at_hour, j.at_minute, j.weekday, j.timezone, j.prompt, next, last,
                          j.last_status, j.last_error, created, updated); !err.ok()) {
    return fail(err);
  }
  if (auto err = parseInto(once, j.once_at, "once_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(next, j.next_run_at, "next_run_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(last, j.last_run_at, "last_run_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(created, j.created_at, "created_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(updated, j.updated_at, "updated_at"); !err.ok()) return fail(err);
  return j;
}

// One row of the 13 run columns; the record stays empty on failure.
Result<store::ScheduleRun> scanScheduleRun(const Row& row) {
  store::ScheduleRun r;
  std::string scheduled, started;
  // These three are NULL in a freshly claimed run: finished is filled when the run ends, the
  // others when its processes are recorded.
  std::optional<std::string> finished, process, workload;
  if (auto err = row.scan(r.id, r.job_id, r.trigger, scheduled, r.status, started, finished, r.result, r.error,
                          r.pid, process, r.workload_pid, workload); !err.ok()) {
    return fail(err);
  }
  if (auto err = parseInto(scheduled, r.scheduled_for, "scheduled_for"); !err.ok()) return fail(err);
  if (auto err = parseInto(started, r.started_at, "started_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(finished, r.finished_at, "finished_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(process, r.process_started_at, "process_started_at"); !err.ok()) return fail(err);
  if (auto err = parseInto(workload, r.workload_started_at, "workload_started_at"); !err.ok()) return fail(err);
  return r;
}

// The job `id`, or ErrNoRows.
Result<store::ScheduleJob> readJob(Sql& db, std::string_view id) {
  // ErrNoRows is passed on unwrapped so that Schedule and ClaimSchedule can turn it into
  // ErrNotFound. Given a transaction, the read sees that transaction's own uncommitted writes,
  // which the claim and update paths rely on.
  auto st = db.queryRow(fmt::format("SELECT {} FROM scheduler_job WHERE id = ?", kJobColumns), id);
  if (!st) return fail(st.error());
  return scanScheduleJob(st->row());
}

// Reads every row of a job query; `what` names the list in its errors.
Result<std::vector<store::ScheduleJob>> readJobs(Result<Stmt> st, std::string_view select_err,
                                               std::string_view scan_err) {
  // The query result is taken as it is, failed or not, so List and DueSchedules can pass the call
  // straight in and have its error worded here.
  if (!st) return fail(wrap(st.error(), "{}", select_err));
  return st->all<store::ScheduleJob>([&](const Row& row) -> Result<store::ScheduleJob> {
    auto j = scanScheduleJob(row);
    if (!j) return fail(wrap(j.error(), "{}", scan_err));
    return j;
  });
}

// The parts of the target session that a job copies.
struct Target {
  std::string name, project, agent;
};

// A missing session gets its own sentinel, distinct from the ErrNotFound used for a missing job,
// since both can occur in the same update.
Result<Target> readTarget(Sql& db, std::string_view sid) {
  auto st = db.queryRow(fmt::format("SELECT {} FROM sessions WHERE id = ?", kSessionColumns), sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) {
      return fail(wrap(ErrScheduleTargetMissing, "session {}", sid));
    }
    return fail(wrap(st.error(), "read schedule target {}", sid));
  }
  auto s = scanSession(st->row());
  if (!s) return fail(wrap(s.error(), "read schedule target {}", sid));
  // A session without a name is shown by its id: an empty name with id "abc" gives the target name
  // "abc".
  return Target{s->name.empty() ? s->id : s->name, s->project, s->agent};
}

// Replaces whatever the caller put in these fields, so the stored copy comes from the sessions row
// read in the same transaction.
void copyTarget(store::ScheduleJob& job, const Target& t) {
  job.target_name = t.name;
  job.target_project = t.project;
  job.target_agent = t.agent;
}

// The 15 placeholders on the first line and 10 on the second match the 25 names of kJobColumns.
Error insertSchedule(Sql& db, const store::ScheduleJob& j) {
  auto r = db.exec(fmt::format("INSERT INTO scheduler_job({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                               "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               kJobColumns),
                   j.id, j.revision, j.name, j.target_sid, j.target_name, j.target_project, j.target_agent,
                   j.zalo_account_id, j.zalo_thread_id, j.enabled, j.schedule_kind, j.action_mode, j.interval_sec,
                   optStamp(j.once_at), j.at_hour, j.at_minute, j.weekday, j.timezone, j.prompt,
                   optStamp(j.next_run_at), optStamp(j.last_run_at), j.last_status, j.last_error, ts(j.created_at),
                   ts(j.updated_at));
  if (!r) return wrap(r.error(), "insert schedule {}", j.id);
  return {};
}

// The revision-guarded configuration write. A new target clears the last-run
// fields in the same statement (SET expressions see the row before the update).
Result<int64_t> updateScheduleConfig(Sql& db, const store::ScheduleJob& j) {
  // Numbered parameters let ?2 serve both the assignment and the target comparisons. With revision
  // 4 quoted and stored, the row moves to 5 and the result is 1; a second writer still quoting 4
  // matches nothing and gets 0. created_at is not touched.
  auto r = db.exec(
      "UPDATE scheduler_job SET name = ?1, target_sid = ?2, target_name = ?3, target_project = ?4, "
      "target_agent = ?5, zalo_account_id = ?6, zalo_thread_id = ?7, enabled = ?8, schedule_kind = ?9, "
      "action_mode = ?10, interval_sec = ?11, once_at = ?12, at_hour = ?13, at_minute = ?14, weekday = ?15, "
      "timezone = ?16, prompt = ?17, next_run_at = ?18, updated_at = ?19, "
      "last_run_at = CASE WHEN target_sid <> ?2 THEN NULL ELSE last_run_at END, "
      "last_status = CASE WHEN target_sid <> ?2 THEN '' ELSE last_status END, "
      "last_error = CASE WHEN target_sid <> ?2 THEN '' ELSE last_error END, "
      "revision = revision + 1 WHERE id = ?20 AND revision = ?21",
      j.name, j.target_sid, j.target_name, j.target_project, j.target_agent, j.zalo_account_id, j.zalo_thread_id,
      j.enabled, j.schedule_kind, j.action_mode, j.interval_sec, optStamp(j.once_at), j.at_hour, j.at_minute,
      j.weekday, j.timezone, j.prompt, optStamp(j.next_run_at), ts(j.updated_at), j.id, j.revision);
  if (!r) return fail(wrap(r.error(), "update schedule {}", j.id));
  return r->changes;
}

// Classifies a revision-guarded write that changed no row: the job moved on
// (ErrScheduleChanged) or is gone (ErrNotFound).
Error scheduleUpdateMiss(Sql& db, std::string_view id) {
  // Must run under the same lock or transaction as the write that missed; otherwise the job could
  // appear or vanish in between and be classified wrongly.
  auto st = db.queryRow("SELECT 1 FROM scheduler_job WHERE id = ?", id);
  // The row exists, so the id matched and the revision was the part of the WHERE clause that
  // failed.
  if (st) return wrap(ErrScheduleChanged, "schedule {}", id);
  if (st.error().is(ErrNoRows)) return wrap(ErrNotFound, "schedule {}", id);
  return wrap(st.error(), "check schedule {} after update", id);
}

// Requires a transaction because a run row is stored together with the matching change to its job;
// a failure of either must undo both.
Error insertScheduleRun(Tx& tx, const store::ScheduleRun& r) {
  auto x = tx.exec(fmt::format("INSERT INTO scheduler_run({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               kScheduleRunColumns),
                   r.id, r.job_id, r.trigger, ts(r.scheduled_for), r.status, ts(r.started_at),
                   optStamp(r.finished_at), r.result, r.error, r.pid, optStamp(r.process_started_at),
                   r.workload_pid, optStamp(r.workload_started_at));
  if (!x) return wrap(x.error(), "insert schedule run {}", r.id);
  return {};
}

// Moves the job past the claimed time. enabled follows next_run_at: a claim that brings no next
// time disarms the job, and one that brings a time leaves it armed. No revision is checked here
// because ClaimSchedule has already compared the job inside the same transaction.
Error advanceScheduleJob(Tx& tx, std::string_view status, std::string_view error, const ScheduleClaim& c) {
  auto r = tx.exec(
      "UPDATE scheduler_job SET enabled = ?, next_run_at = ?, last_run_at = ?, last_status = ?, last_error = ?, "
      "updated_at = ?, revision = revision + 1 WHERE id = ?",
      c.next_run_at.has_value(), optStamp(c.next_run_at), ts(c.now), status, error, ts(c.now), c.job_id);
  if (!r) return wrap(r.error(), "advance schedule {}", c.job_id);
  return {};
}

// Keeps the kScheduleRunsKept newest finished runs of the job; the running
// run is neither counted nor deleted.
Error pruneScheduleRuns(Tx& tx, std::string_view job_id) {
  // Both status filters are needed. Without the inner one a running run would use up one of the
  // kept places; without the outer one a running run, being missing from the kept list, would be
  // deleted. The id settles ties between equal start times.
  auto r = tx.exec(
      "DELETE FROM scheduler_run WHERE job_id = ?1 AND status <> 'running' AND id NOT IN ("
      "SELECT id FROM scheduler_run WHERE job_id = ?1 AND status <> 'running' "
      "ORDER BY started_at DESC, id DESC LIMIT ?2)",
      job_id, kScheduleRunsKept);
  if (!r) return wrap(r.error(), "prune schedule runs for {}", job_id);
  return {};
}

Result<bool> hasRunningRun(Tx& tx, std::string_view job_id) {
  // EXISTS yields one row holding 0 or 1, so "none running" arrives as a value and a missing row
  // would be a real error.
  auto st = tx.queryRow("SELECT EXISTS(SELECT 1 FROM scheduler_run WHERE job_id = ? AND status = 'running')", job_id);
  if (!st) return fail(st.error());
  bool running = false;
  if (auto err = st->scan(running); !err.ok()) return fail(err);
  return running;
}

// For 3 this gives "?, ?, ?", and for 0 an empty string. Only the number of ids shapes the SQL
// text; the ids themselves are bound.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// Parameter positions count from 1. With `first` = 3, two ids go to positions 3 and 4, after the
// time and the message.
Error bindIDs(Stmt& st, const std::vector<std::string>& ids, int first = 1) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto err = st.bindText(first + static_cast<int>(i), ids[i]); !err.ok()) return err;
  }
  return {};
}

// Runs a statement whose ?1 is the time, ?2 the message and ?3.. the ids.
Result<int64_t> execOverIDs(Tx& tx, const std::string& sql, const std::vector<std::string>& ids,
                            const std::string& at, std::string_view message) {
  auto st = tx.db().prepare(sql);
  if (!st) return fail(st.error());
  if (auto err = st->bindAll(at, message); !err.ok()) return fail(err);
  // SQLite numbers a bare ? one above the highest number used so far in the text. The statements
  // must therefore mention ?1 and ?2 before the id list, which makes the list start at 3.
  if (auto err = bindIDs(*st, ids, 3); !err.ok()) return fail(err);
  // An UPDATE returns no rows, so a single step carries it out completely.
  auto more = st->next();
  if (!more) return fail(more.error());
  // Read at once, because the next write on this connection replaces the count.
  return tx.db().lastExec().changes;
}

// The callback builds the error text for a row that fails to decode, so each listing can name its
// own context.
Result<std::vector<store::ScheduleRun>> readRuns(Stmt& st, const std::function<Error(const Error&)>& scan_err) {
  return st.all<store::ScheduleRun>([&](const Row& row) -> Result<store::ScheduleRun> {
    auto r = scanScheduleRun(row);
    if (!r) return fail(scan_err(r.error()));
    return r;
  });
}

}  // namespace

// ---- jobs

Result<store::ScheduleJob> Schedules::CreateScheduleForSession(store::ScheduleJob job) {
  auto c = st_.lock();
  // Target check and insert share one write transaction, so the session cannot be removed between
  // being found and being named by the new job.
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin create schedule {}", job.id));
  auto target = readTarget(*tx, job.target_sid);
  if (!target) return fail(target.error());
  copyTarget(job, *target);
  // Revisions start at 1 because 0 is taken to mean "none quoted" by both the claim and the
  // finish.
  if (job.revision <= 0) job.revision = 1;
  if (auto err = insertSchedule(*tx, job); !err.ok()) return fail(err);
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit create schedule {}", job.id));
  // This is the caller's record with target and revision filled in, not a fresh read of the row.
  return job;
}

Result<store::ScheduleJob> Schedules::UpdateScheduleForSession(store::ScheduleJob job) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin update schedule {}", job.id));
  auto target = readTarget(*tx, job.target_sid);
  if (!target) return fail(target.error());
  // Done on every update, even when target_sid is unchanged, so saving a job also refreshes its
  // copied name, project and agent.
  copyTarget(job, *target);
  auto changed = updateScheduleConfig(*tx, job);
  if (!changed) return fail(changed.error());
  // Returns without a commit; nothing was written, and the miss is classified inside the same
  // transaction.
  if (*changed == 0) return fail(scheduleUpdateMiss(*tx, job.id));
  // `job` still holds the old revision and perhaps last-run values that the UPDATE cleared, so the
  // row is read back. Reading before the commit ensures that the result is this update's and not a
  // later one's.
  auto stored = readJob(*tx, job.id);
  if (!stored) return fail(wrap(stored.error(), "read updated schedule {}", job.id));
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit update schedule {}", job.id));
  return stored;
}

Result<store::ScheduleJob> Schedules::Schedule(std::string_view id) {
  auto c = st_.lock();
  auto j = readJob(c, id);
  if (!j) {
    // A missing row is reported as ErrNotFound; any other failure keeps its own error.
    if (j.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "schedule {}", id));
    return fail(wrap(j.error(), "select schedule {}", id));
  }
  return j;
}

Result<std::vector<store::ScheduleJob>> Schedules::List() {
  auto c = st_.lock();
  // Oldest job first, with the id fixing the order of jobs created at the same time.
  return readJobs(c.query(fmt::format("SELECT {} FROM scheduler_job ORDER BY created_at, id", kJobColumns)),
                  "select schedules", "scan schedule");
}

Result<std::vector<store::ScheduleJob>> Schedules::DueSchedules(const Time& now, int64_t limit) {
  // A limit outside 1 to 100 falls back to 20 and is not clamped: 500 gives 20, not 100.
  if (limit < 1 || limit > 100) limit = 20;
  auto c = st_.lock();
  // Only a read: two callers may get the same due job, and ClaimSchedule decides which of them
  // runs it. The longest overdue come first, so the limit cuts off the most recently due.
  return readJobs(c.query(fmt::format("SELECT {} FROM scheduler_job WHERE enabled = 1 AND next_run_at IS NOT NULL "
                                      "AND next_run_at <= ? ORDER BY next_run_at, id LIMIT ?",
                                      kJobColumns),
                          ts(now), limit),
                  "select due schedules", "scan due schedule");
}

Error Schedules::DeleteSchedule(std::string_view id) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin delete schedule {}", id);
  // Both answers come from one row, and the block closes that read before the deletes begin.
  bool exists = false, running = false;
  {
    auto st = tx->queryRow(
        "SELECT EXISTS(SELECT 1 FROM scheduler_job WHERE id = ?1), "
        "EXISTS(SELECT 1 FROM scheduler_run WHERE job_id = ?1 AND status = 'running')",
        id);
    Error err = st ? st->scan(exists, running) : st.error();
    if (!err.ok()) return wrap(err, "check schedule {} before delete", id);
  }
  if (!exists) return wrap(ErrNotFound, "schedule {}", id);
  // FinishScheduleRunAtRevision looks the run up by id and would fail if its row were deleted
  // while the work was still going on.
  if (running) return wrap(ErrScheduleRunning, "schedule {}", id);
  // The history goes with the job in one transaction, so a failure further down brings the runs
  // back.
  if (auto r = tx->exec("DELETE FROM scheduler_run WHERE job_id = ?", id); !r) {
    return wrap(r.error(), "delete runs of schedule {}", id);
  }
  auto r = tx->exec("DELETE FROM scheduler_job WHERE id = ?", id);
  if (!r) return wrap(r.error(), "delete schedule {}", id);
  if (r->changes == 0) return wrap(ErrNotFound, "schedule {} disappeared during delete", id);
  return tx->commit();
}

Error Schedules::PauseScheduleIfRevision(std::string_view id, int64_t revision, std::string_view message,
                                     const Time& now) {
  auto c = st_.lock();
  // Clearing both enabled and next_run_at takes the job out of DueSchedules. The raised revision
  // also makes any edit or scheduled claim that quotes the old one miss.
  auto r = c.exec(
      "UPDATE scheduler_job SET enabled = 0, next_run_at = NULL, last_status = 'failed', last_error = ?, "
      "updated_at = ?, revision = revision + 1 WHERE id = ? AND revision = ?",
      message, ts(now), id, revision);
  if (!r) return wrap(r.error(), "pause schedule {}", id);
  if (r->changes == 0) return scheduleUpdateMiss(c, id);
  return {};
}

Error Schedules::RetryScheduleAfterBusy(std::string_view id, int64_t revision, const Time& retry_at,
                                    std::string_view message, const Time& now) {
  auto c = st_.lock();
  // Unlike a pause this leaves the job armed, with retry_at as its next time. last_run_at stays as
  // it was, since no run took place.
  auto r = c.exec(
      "UPDATE scheduler_job SET enabled = 1, next_run_at = ?, last_status = 'failed', last_error = ?, "
      "updated_at = ?, revision = revision + 1 WHERE id = ? AND revision = ?",
      ts(retry_at), message, ts(now), id, revision);
  if (!r) return wrap(r.error(), "retry schedule {}", id);
  // No second query is made here, so a deleted job is reported as changed too.
  if (r->changes == 0) return ErrScheduleChanged;
  return {};
}

// ---- claims and runs

Result<ScheduleClaimResult> Schedules::ClaimSchedule(const ScheduleClaim& claim) {
  const std::string& id = claim.job_id;
  // Four endings are not errors: an empty result for an outdated scheduled claim, already_running
  // alone for a manual claim on a busy job, already_running with a skipped run for a scheduled
  // one, and claimed with a running run. The lock and transaction cover all checks and writes, so
  // two claims cannot both find the job idle.
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin schedule claim"));
  auto job = readJob(*tx, id);
  if (!job) {
    if (job.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "schedule {}", id));
    return fail(wrap(job.error(), "read schedule {} for claim", id));
  }
  bool target_exists = false;
  {
    // The session may have been deleted since the job was saved, so its existence is checked again
    // at each claim.
    auto st = tx->queryRow("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?)", job->target_sid);
    Error err = st ? st->scan(target_exists) : st.error();
    if (!err.ok()) return fail(wrap(err, "check schedule {} target", id));
  }
  if (!target_exists) {
    // The one write a failing claim keeps: an orphaned job is paused, and the
    // pause is committed before the claim reports the missing target.
    auto r = tx->exec(
        "UPDATE scheduler_job SET enabled = 0, next_run_at = NULL, last_status = 'failed', last_error = ?, "
        "updated_at = ?, revision = revision + 1 WHERE id = ? AND revision = ?",
        kTargetGone, ts(claim.now), id, job->revision);
    if (!r) return fail(wrap(r.error(), "pause orphaned schedule {}", id));
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit orphaned schedule {}", id));
    return fail(wrap(ErrScheduleTargetMissing, "schedule {}", id));
  }
  if (claim.scheduled) {
    // An expected revision of 0 skips this comparison. Quoting 7 against a stored 8 gives the
    // empty result: the job was edited or claimed after the caller read it.
    if (claim.expected_revision > 0 && claim.expected_revision != job->revision) return ScheduleClaimResult{};
    // Keeps one due time from being claimed twice. The first claim moves next_run_at, so a second
    // one still quoting the old time no longer matches. A time absent on either side counts as a
    // mismatch.
    if (!claim.expected_next_run_at || !job->next_run_at || *claim.expected_next_run_at != *job->next_run_at) {
      return ScheduleClaimResult{};
    }
    // Manual claims bypass these three checks, so a paused job can still be run by hand.
    if (!job->enabled) return ScheduleClaimResult{};
  }
  auto running = hasRunningRun(*tx, id);
  if (!running) return fail(wrap(running.error(), "check active schedule {}", id));

  // started_at equals the claim time, which also becomes the job's last_run_at; finish and
  // recovery compare the two to recognise the job's latest run.
  ScheduleClaimResult out;
  store::ScheduleRun run;
  run.id = claim.run_id;
  run.job_id = id;
  run.trigger = claim.trigger;
  run.scheduled_for = claim.scheduled_for;
  run.started_at = claim.now;
  if (*running) {
    // A busy job refuses a manual claim without leaving a trace: nothing has been written, so
    // returning without a commit loses nothing.
    if (!claim.scheduled) {
      out.already_running = true;
      return out;
    }
    // A scheduled time that falls during a run is recorded as skipped, started and finished at the
    // same moment. The job still advances; otherwise the same due time would come up again at the
    // next poll.
    run.status = "skipped";
    run.finished_at = claim.now;
    run.error = std::string(kStillRunning);
    if (auto err = insertScheduleRun(*tx, run); !err.ok()) return fail(err);
    if (auto err = advanceScheduleJob(*tx, "skipped", kStillRunning, claim); !err.ok()) return fail(err);
    if (auto err = pruneScheduleRuns(*tx, id); !err.ok()) return fail(err);
    auto fresh = readJob(*tx, id);
    if (!fresh) return fail(wrap(fresh.error(), "read skipped schedule {}", id));
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit skipped schedule {}", id));
    out.run = std::move(run);
    out.job = std::move(*fresh);
    out.already_running = true;
    return out;
  }

  run.status = "running";
  if (auto err = insertScheduleRun(*tx, run); !err.ok()) return fail(err);
  if (claim.scheduled) {
    // The empty error text clears the message left by an earlier failure.
    if (auto err = advanceScheduleJob(*tx, "running", "", claim); !err.ok()) return fail(err);
  } else {
    // A manual run neither arms, disarms nor moves the job.
    auto r = tx->exec(
        "UPDATE scheduler_job SET last_run_at = ?1, last_status = 'running', last_error = '', updated_at = ?1, "
        "revision = revision + 1 WHERE id = ?2",
        ts(claim.now), id);
    if (!r) return fail(wrap(r.error(), "mark manual schedule {} running", id));
  }
  // Read after the update so that the returned job carries the raised revision, the one its run
  // can later quote when it finishes.
  auto fresh = readJob(*tx, id);
  if (!fresh) return fail(wrap(fresh.error(), "read claimed schedule {}", id));
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit schedule {} claim", id));
  // Filled in only after the commit succeeded, so a caller never starts work for a claim that was
  // not stored.
  out.run = std::move(run);
  out.job = std::move(*fresh);
  out.claimed = true;
  return out;
}

Result<std::vector<store::ScheduleRun>> Schedules::ScheduleRuns(std::string_view job_id, int64_t limit) {
  // An out-of-range limit becomes 20, not the nearest bound. A job without runs gives an empty
  // list, and so does an unknown job id.
  if (limit < 1 || limit > kScheduleRunsKept) limit = 20;
  auto c = st_.lock();
  auto st = c.query(fmt::format("SELECT {} FROM scheduler_run WHERE job_id = ? ORDER BY started_at DESC, id DESC "
                                "LIMIT ?",
                                kScheduleRunColumns),
                    job_id, limit);
  if (!st) return fail(wrap(st.error(), "select runs for schedule {}", job_id));
  return readRuns(*st, [&](const Error& e) { return wrap(e, "scan run for schedule {}", job_id); });
}

// ---- run processes, finish and recovery

Error Schedules::SetScheduleRunProcess(std::string_view run_id, int64_t pid, const Time& started) {
  // Zero is how the queries below recognise a run without a recorded process, so it must not be
  // stored as a real pid.
  if (pid <= 0) return errorf("schedule run {} has invalid pid {}", run_id, pid);
  auto c = st_.lock();
  auto r = c.exec(
      "UPDATE scheduler_run SET pid = ?, process_started_at = ? WHERE id = ? AND status = 'running'", pid,
      ts(started), run_id);
  if (!r) return wrap(r.error(), "record schedule run {} process", run_id);
  // The status is part of the WHERE clause, so this covers a run that has already ended as well as
  // an unknown id. A late report cannot attach a process to a finished run.
  if (r->changes == 0) return wrap(ErrNotFound, "running schedule run {}", run_id);
  return {};
}

Error Schedules::SetScheduleRunWorkload(std::string_view run_id, int64_t pid, const Time& started) {
  if (pid <= 0) return errorf("schedule run {} has invalid workload pid {}", run_id, pid);
  auto c = st_.lock();
  // The workload has its own pair of columns, so it and the other process can be recorded in
  // either order without overwriting each other.
  auto r = c.exec(
      "UPDATE scheduler_run SET workload_pid = ?, workload_started_at = ? WHERE id = ? AND status = 'running'", pid,
      ts(started), run_id);
  if (!r) return wrap(r.error(), "record schedule run {} workload", run_id);
  if (r->changes == 0) return wrap(ErrNotFound, "running schedule run {}", run_id);
  return {};
}

Result<std::vector<store::ScheduleRun>> Schedules::RunningScheduleProcesses() {
  auto c = st_.lock();
  // One complete pair is enough. A pid counts only together with its start time, because the
  // system reuses pids and the number alone does not identify a process.
  auto st = c.query(fmt::format(
      "SELECT {} FROM scheduler_run WHERE status = 'running' AND ((pid > 0 AND process_started_at IS NOT NULL) OR "
      "(workload_pid > 0 AND workload_started_at IS NOT NULL)) ORDER BY started_at, id",
      kScheduleRunColumns));
  if (!st) return fail(wrap(st.error(), "select running schedule processes"));
  return readRuns(*st, [](const Error& e) { return wrap(e, "scan running schedule process"); });
}

Result<std::vector<std::string>> Schedules::RunningScheduleRunIDsWithoutProcess() {
  auto c = st_.lock();
  // Both pids must be 0: a run with just one of them recorded has a process to look for. The
  // setters write a pid and its start time together, so the runs they touched belong to
  // RunningScheduleProcesses.
  auto st = c.query(
      "SELECT id FROM scheduler_run WHERE status = 'running' AND pid = 0 AND workload_pid = 0 ORDER BY started_at, id");
  if (!st) return fail(wrap(st.error(), "select running schedules without process"));
  return st->all<std::string>([](const Row& row) -> Result<std::string> {
    auto id = scanColumn<std::string>(row);
    if (!id) return fail(wrap(id.error(), "scan running schedule without process"));
    return id;
  });
}

Error Schedules::FinishScheduleRunAtRevision(std::string_view run_id, int64_t revision, std::string_view target_sid,
                                         std::string_view status, std::string_view result, std::string_view error,
                                         const Time& finished) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin finish schedule run {}", run_id);
  std::string job_id, started_text, current;
  {
    // The job id comes from the run row and not from the caller, so the outcome cannot be written
    // to another job.
    auto st = tx->queryRow("SELECT job_id, started_at, status FROM scheduler_run WHERE id = ?", run_id);
    if (!st) {
      if (st.error().is(ErrNoRows)) return wrap(ErrNotFound, "schedule run {}", run_id);
      return wrap(st.error(), "read schedule run {}", run_id);
    }
    if (auto err = st->scan(job_id, started_text, current); !err.ok()) {
      return wrap(err, "read schedule run {}", run_id);
    }
  }
  // The first ending stands: a finish that arrives after recovery marked the run interrupted is
  // refused. The check and the update share a transaction, so the UPDATE below can go by id alone.
  if (current != "running") return errorf("schedule run {} is not running", run_id);
  // The start time decides whether this is still the job's latest run. A run started at 10:00 on a
  // job last claimed at 10:00 updates it; if a claim at 10:05 followed, the job keeps the newer
  // state. Parsing and stamping it again puts the value in the same form as last_run_at.
  auto started = parseTime(started_text);
  if (!started) return wrap(started.error(), "parse schedule run {} start", run_id);
  const std::string at = ts(finished);
  auto r = tx->exec("UPDATE scheduler_run SET status = ?, finished_at = ?, result = ?, error = ? WHERE id = ?",
                    status, at, result, error, run_id);
  if (!r) return wrap(r.error(), "finish schedule run {}", run_id);
  // The job shows this outcome only while no later claim happened and, with a
  // quoted revision, while the job is unchanged or still aims at an existing
  // session that is the run's own target. The revision stays as it is.
  std::string sql =
      "UPDATE scheduler_job SET last_status = ?1, last_error = ?2, updated_at = ?3 "
      "WHERE id = ?4 AND (last_run_at IS NULL OR last_run_at <= ?5)";
  // The clause and its two arguments are added together, because the shorter statement has no ?6
  // or ?7 to bind. A revision of 0 or less means that the caller quoted none, and then the time
  // test alone decides.
  if (revision > 0) {
    sql += " AND (revision = ?6 OR (target_sid = ?7 AND EXISTS(SELECT 1 FROM sessions WHERE id = ?7)))";
    r = tx->exec(sql, status, error, at, job_id, ts(*started), revision, target_sid);
  } else {
    r = tx->exec(sql, status, error, at, job_id, ts(*started));
  }
  // Zero changed rows is not an error: the run itself is finished even when the job has moved on
  // and keeps its own status.
  if (!r) return wrap(r.error(), "finish schedule {}", job_id);
  // Runs after the status change, so the run just finished is counted among those kept.
  if (auto err = pruneScheduleRuns(*tx, job_id); !err.ok()) return err;
  return tx->commit();
}

Result<int64_t> Schedules::RecoverScheduleRuns(const std::vector<std::string>& run_ids, const Time& now) {
  // With nothing to recover no transaction is opened, and no statement with an empty IN list is
  // built.
  if (run_ids.empty()) return 0;
  const std::string in = placeholders(run_ids.size());
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin schedule recovery"));
  // The job ids are collected while the runs are still marked running. After the updates this
  // filter would find none, and the pruning at the end would have no jobs to work on.
  std::vector<std::string> jobs;
  {
    auto st = tx->db().prepare(
        fmt::format("SELECT DISTINCT job_id FROM scheduler_run WHERE id IN ({}) AND status = 'running'", in));
    if (st) {
      // A bind failure is folded into `st`, so the check below reports it with the same text as a
      // failed prepare.
      if (auto err = bindIDs(*st, run_ids); !err.ok()) st = fail(err);
    }
    if (!st) return fail(wrap(st.error(), "find schedule jobs to recover"));
    auto found = st->all<std::string>(
        [](const Row& row) -> Result<std::string> {
          auto job = scanColumn<std::string>(row);
          if (!job) return fail(wrap(job.error(), "scan schedule job to recover"));
          return job;
        },
        "read schedule jobs to recover");
    if (!found) return fail(found.error());
    jobs = std::move(*found);
  }
  // One stamp serves jobs and runs. A job is marked only if the run is its latest: a run started
  // at 09:00 leaves a job with last_run_at 09:30 alone. enabled and next_run_at are not changed,
  // so an armed job keeps its next time.
  const std::string at = ts(now);
  // Jobs first: they are found through the runs that are still running.
  auto jobs_changed = execOverIDs(
      *tx,
      fmt::format("UPDATE scheduler_job SET last_status = 'interrupted', last_error = ?2, updated_at = ?1, "
                  "revision = revision + 1 WHERE id IN (SELECT r.job_id FROM scheduler_run r WHERE r.id IN ({}) AND "
                  "r.status = 'running' AND (scheduler_job.last_run_at IS NULL OR "
                  "r.started_at >= scheduler_job.last_run_at))",
                  in),
      run_ids, at, kDaemonStopped);
  if (!jobs_changed) return fail(wrap(jobs_changed.error(), "recover schedule jobs"));
  // The status test is repeated, so an id in the list whose run has already ended keeps its
  // outcome and finish time.
  auto runs_changed = execOverIDs(
      *tx,
      fmt::format("UPDATE scheduler_run SET status = 'interrupted', finished_at = ?1, error = ?2 "
                  "WHERE id IN ({}) AND status = 'running'",
                  in),
      run_ids, at, kDaemonStopped);
  if (!runs_changed) return fail(wrap(runs_changed.error(), "recover schedule runs"));
  // The interrupted runs now count as finished, which can push a job over the number kept. Each
  // job was collected once through DISTINCT, however many of its runs were recovered.
  for (const auto& job : jobs) {
    if (auto err = pruneScheduleRuns(*tx, job); !err.ok()) return fail(err);
  }
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit schedule recovery"));
  // Counts runs, not jobs, and only those that were still running: of three ids with one already
  // finished, the result is 2.
  return *runs_changed;
}

}  // namespace tv::store
