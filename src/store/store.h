// The daemon's database: one SQLite connection behind one mutex. Every table
// operation is a method of Store; operations that run inside a transaction the
// caller opened are free functions taking the Tx, with names ending in Tx.
//
// Adding a table group: declare its methods in a section of this class, define
// them in store/<group>.cpp, keep its records in store/<group>.h (forward
// declared here). A method takes the connection with `auto c = lock();` and
// keeps it for its whole run; inside, it may open one transaction with
// `c.beginWrite()` (BEGIN IMMEDIATE) or `c.beginRead()`, reads a cursor fully
// before writing, and never calls another public method (that would try to take
// the lock again; the store aborts on such a call instead of deadlocking).
// The few operations that take a caller's context hold an Interruptible on
// c.db() for their run and report Interruptible::reason of a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "ipc/records.h"
#include "store/kb_reads.h"
#include "store/operations.h"
#include "store/schedules.h"
#include "store/sqlite.h"
#include "store/timecol.h"

namespace tv::store {

// Sentinel errors of the store, compared by identity through any wrapping.
extern const Error ErrNotFound;                     // "not found"
extern const Error ErrProjectHasSessions;           // "project still has sessions"
extern const Error ErrProjectHasMemory;             // "project still has memory"
extern const Error ErrScheduleRunning;              // "schedule is running"
extern const Error ErrScheduleChanged;              // "schedule changed"
extern const Error ErrScheduleTargetMissing;        // "schedule target is missing"
extern const Error ErrOperationSettled;             // "operation is already settled"
extern const Error ErrInvalidMemRecord;             // "bản ghi bộ nhớ không hợp lệ"
extern const Error ErrTopicNotInTree;               // "nhánh không có trong cây chủ đề"
extern const Error ErrZaloDeletionDone;             // "tin này đã được xoá trước đó"
extern const Error ErrZaloDeletionUnsettled;        // "tin này đang có một lượt xoá chưa rõ kết quả; ..."
extern const Error ErrFacebookCollectorTransition;  // "facebook collector state transition is not allowed"

// The SQLite file name that Open hands to SQLite for `path`: ":memory:"
// unchanged, else a "file:" URI whose path is percent-escaped byte by byte
// (letters, digits and -._~$&+:=@/ stay), so that spaces, #, %, ? and
// non-ASCII letters name exactly that file. Backslashes are kept as bytes of
// the name (escaped as %5C), never turned into separators.
std::string sqliteFileName(const std::string& path);

// Records of the memory groups (store/mem_jobs.h, store/mem_records.h).
struct MemWriteJob;
struct MemMark;
struct MemCompact;
struct MemChatBatch;
struct MemQuery;
struct MemReach;

}  // namespace tv::store

namespace tv {
class Logger;
}  // namespace tv

namespace tv::store {

class Store {
 public:
  // Opens (creating when absent) the database file at `path`, or a private
  // in-memory database for exactly ":memory:"; sets WAL and a 5000 ms busy
  // time-out; creates every table, adds missing columns, creates the indexes
  // and repairs old rows. On failure nothing stays open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection; later operations fail with ErrDbClosed.
  Error Close();

  // Runs `fn` in one write transaction (BEGIN IMMEDIATE) under the connection
  // lock; commits when it returns success, else rolls back and returns its error.
  // `fn` works through the Tx (and ...Tx helpers) only, never a Store method.
  Error writeTx(const std::function<Error(Tx&)>& fn);
  // The same with a deferred (read) transaction.
  Error readTx(const std::function<Error(Tx&)>& fn);

  // A lock per name for read-modify-write sequences that span several store
  // operations (the revisioned settings documents). Take it before any store
  // operation, never while an operation of this store runs on this thread.
  std::mutex& namedLock(std::string_view name);

  // ---- Settings (settings.cpp)

  // The stored value, or `fallback` when no row has the key.
  // Error: "read setting %s: %w".
  Result<std::string> Setting(std::string_view key, std::string_view fallback);
  // Inserts or replaces the value (see SetSettingTx for the refusals).
  Error SetSetting(std::string_view key, std::string_view value);
  // Removes every key beginning with `prefix` (the key equal to it too).
  Error DeleteSettingsPrefix(std::string_view prefix);

  // ---- Short ids (shortid.cpp)

  // A free project id, 100..999.
  Result<std::string> NewProjectID();
  // A free session id, 1000..9999: neither a session nor a schedule target.
  Result<std::string> NewConvID();
  // Whether a session has the id or a schedule names it as target.
  Result<bool> convIDTaken(std::string_view id);

  // ---- Projects (projects.cpp)

  // Inserts the project; an empty id is first drawn with NewProjectID (the
  // drawn id is stored, not handed back). Error: "insert project %s: %w".
  Error AddProject(ipc::Project project);
  // The project of exactly that name; "project %s: %w" wrapping ErrNotFound.
  Result<ipc::Project> Project(std::string_view name);
  // Every project by name, byte order.
  Result<std::vector<ipc::Project>> Projects();
  // Sessions rows of the project, whatever their status.
  Result<int64_t> CountSessionsInProject(std::string_view name);
  // Live (not trashed) memory records plus live topic proposals of the project.
  Result<int64_t> CountProjectMemory(std::string_view name);

  // (end of projects)

  // ---- Sessions (sessions.cpp)
  // Status rules (sessions.h): SetSessionStatus never leaves "exited",
  // "failed" or "orphaned"; MarkOrphans and SuspendSession touch live rows
  // only; ReviveSession is the one way back from a final status. Keyed
  // updates of a missing row report ErrNotFound, wrapped with the id.

  // Inserts the row from the record (its times; exit code NULL when absent).
  Error AddSession(ipc::Session session);
  // The row with the id; "session %s: %w" wrapping ErrNotFound.
  Result<ipc::Session> Session(std::string_view id);
  // Every row, oldest first.
  Result<std::vector<ipc::Session>> Sessions();
  // Relaunch under the same id: takes conversation id, status, pid, log path
  // and updated_at from the record and clears the exit code, whatever the
  // stored status; everything else keeps its stored value.
  Error ReviveSession(ipc::Session session);
  // Sets the status (and the exit code when given; else it is kept) unless
  // the row is final or orphaned, in which case nothing changes and the call
  // succeeds. Refuses a status the store does not know.
  Error SetSessionStatus(std::string_view id, std::string_view status, std::optional<int64_t> exit_code = {});
  Error SetSessionPid(std::string_view id, int64_t pid);
  Error SetSessionAgentID(std::string_view id, std::string_view agent_session_id);
  Error SetSessionName(std::string_view id, std::string_view name);
  Error SetSessionSafe(std::string_view id, bool safe);
  Error SetSessionPromptTuning(std::string_view id, std::string_view prefix, bool prefix_on, std::string_view suffix,
                               bool suffix_on, int64_t remind_every, bool smart_remind);
  // In one transaction: pauses every schedule that targets the session, then
  // deletes its row; a missing row undoes the pause and reports ErrNotFound.
  Error DeleteSession(std::string_view id);
  // At daemon start: every live row becomes "orphaned"; returns how many.
  Result<int64_t> MarkOrphans();
  // At a shutdown that keeps sessions: a live row becomes "orphaned" with no
  // exit code; any other row, or none, is left alone without error.
  Error SuspendSession(std::string_view id);
  // The creation time of the agent process `pid` of the row (session_start.cpp),
  // stored only while the row still names that pid; otherwise ErrNotFound.
  Error SetSessionProcessStart(std::string_view id, int64_t pid, const Time& started);
  // Every recorded agent start by session id (rows without one are absent).
  Result<std::map<std::string, Time, std::less<>>> SessionProcessStarts();

  // (end of sessions)

  // ---- Fan-out runs (runs.cpp)
  // Member outcomes (runs.h): "pending" until settled, then "completed",
  // "failed", "timeout", or "interrupted" by MarkInterrupted at start.

  // Inserts the run row; its members are ignored. Error: "insert run %s: %w".
  Error AddRun(ipc::Run run);
  // Inserts one member row (finished_at NULL when absent).
  Error AddRunMember(ipc::RunMember member);
  // "run member %s/%d: %w" wrapping ErrNotFound when no such member.
  Error SetRunMemberSID(std::string_view run_id, int64_t idx, std::string_view sid);
  // Settles a member with one of the four settled outcomes at `finished_at`.
  Error SetRunMemberOutcome(std::string_view run_id, int64_t idx, std::string_view outcome, const Time& finished_at);
  // The run with its members by number; "run %s: %w" wrapping ErrNotFound.
  Result<ipc::Run> Run(std::string_view id);
  // Every run, newest first, members left empty.
  Result<std::vector<ipc::Run>> Runs();
  // The run's members by number; none gives an empty list.
  Result<std::vector<ipc::RunMember>> RunMembers(std::string_view run_id);
  // Removes the run and its members in one transaction; an absent id succeeds.
  Error DeleteRun(std::string_view id);
  // At daemon start: every pending member becomes "interrupted"; returns how many.
  Result<int64_t> MarkInterrupted();

  // (end of fan-out runs)

  // ---- Project notes (project_notes.cpp)

  // (end of project notes)

  // ---- Project update, rename and removal (project_update.cpp)

  // Both run in one transaction that every failure rolls back whole.
  // Refused with ErrProjectHasSessions / ErrProjectHasMemory (wrapped, with the
  // counts) while any session row or live memory names the project; otherwise
  // deletes the row, the project's memory versions, snapshots, read marks,
  // trashed records, conflicts, topic tree (never the shared one) and quick
  // notes; trashed proposals stay. No such project:
  // "project %s: not found" wrapping ErrNotFound.
  Error RemoveProject(std::string_view name);
  // Rewrites the row of `old_name` from the record (id and created_at kept).
  // A new name is carried through every table that names the project
  // (project_update.h lists them); refused with ErrProjectHasMemory while
  // memory is left under the new name. A blank new name is refused (its tree
  // key would be the shared tree's).
  Error UpdateProject(std::string_view old_name, const ipc::Project& project);

  // (end of project update, rename and removal)

  // ---- Project insight queries (insights.cpp)
  // (records in store/insights.h; with the operation exception queries, the
  // only operations that take a caller's context: they stop when it ends
  // and then report its error; database errors come back unwrapped)

  // The project's operations created at or after `since`, newest first (at
  // most 5000), with reply and queue times, and their uncapped count.
  Result<struct ProjectMetricSample> ProjectMetricSample(const Ctx& ctx, std::string_view project,
                                                         const Time& since);
  // Takeover events since `since` in conversations the project served.
  Result<int64_t> ProjectTakeovers(const Ctx& ctx, std::string_view project, const Time& since);
  // Messages of the project's batches whose text contains `query` (ASCII
  // case folded), newest first, at most 40.
  Result<std::vector<struct ProjectChatHit>> SearchProjectChats(const Ctx& ctx, std::string_view project,
                                                                std::string_view query);
  // Kind and time of the operation's newest 200 events, oldest first.
  Result<std::vector<ipc::OperationEvent>> OperationEventMetadata(const Ctx& ctx, std::string_view operation_id);
  // Conversations under human takeover, oldest change first, at most 500.
  Result<std::vector<struct HumanConversation>> HumanConversations(const Ctx& ctx);
  // The pending inbox messages, oldest first, at most 1000 (a snapshot of
  // exactly 1000 counts as cut short).
  Result<std::vector<struct ZaloInboxMessage>> PendingInboxSnapshot(const Ctx& ctx);

  // (end of project insight queries)

  // ---- Office events (office.cpp)
  // (records in store/office.h; `struct X` here declares them in tv::store)

  // Appends one event in its own transaction (see addOfficeEventsTx).
  Error AddOfficeEvent(struct OfficeEvent ev);
  // Writes the setting (as SetSettingTx) and appends the events in one
  // transaction: both land or neither does.
  Error SaveSettingWithOfficeEvents(std::string_view key, std::string_view value, std::vector<struct OfficeEvent> events);
  // The newest `limit` events with seq above `after` (limit outside 1..1024
  // means 64), in ascending seq, with the journal's smallest and largest seq.
  Result<struct OfficeEventPage> ListOfficeEvents(int64_t after, int64_t limit);
  // 32 lower-case hex digits, drawn once per database file.
  Result<std::string> OfficeEventEpoch();

  // (end of office events)

  // ---- Knowledge-base reads (kb_reads.cpp)
  // (limits in store/kb_reads.h; failures come back without a wrapping phrase)

  // Validates ("invalid KB read snapshot": blank sid, more than 8 excerpts),
  // fills a zero time and stores the record; for an operation that already
  // has a row it replaces only a "prepared" one. Keeps the newest 2000 rows.
  Error SaveKBRead(ipc::KBRead record);
  // The newest 20 records of one session or of one operation (exactly one of
  // the two non-empty, else "one KB history scope is required"), newest first.
  Result<std::vector<ipc::KBRead>> KBReads(std::string_view sid, std::string_view operation_id);

  // (end of knowledge-base reads)

  // ---- Schedules (schedules.cpp)
  // (records in store/schedules.h; jobs and runs are ipc::ScheduleJob, ScheduleRun)

  // Inserts the job with the target session's name (or id), project and
  // agent copied in the same transaction; ErrScheduleTargetMissing in
  // "session %s: %w" when the session has no row. A revision below 1 becomes 1.
  Result<ipc::ScheduleJob> CreateScheduleForSession(ipc::ScheduleJob job);
  // Writes the new definition where `job.revision` is still the stored one;
  // a new target clears the last-run fields. Misses: ErrScheduleChanged or
  // ErrNotFound in "schedule %s: %w". Returns the row with its new revision.
  Result<ipc::ScheduleJob> UpdateScheduleForSession(ipc::ScheduleJob job);
  Result<ipc::ScheduleJob> Schedule(std::string_view id);
  // Every job by creation time, then id.
  Result<std::vector<ipc::ScheduleJob>> Schedules();
  // Enabled jobs due at `now` by next_run_at, then id; limit outside 1..100 means 20.
  Result<std::vector<ipc::ScheduleJob>> DueSchedules(const Time& now, int64_t limit);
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
  Result<std::vector<ipc::ScheduleRun>> ScheduleRuns(std::string_view job_id, int64_t limit);

  // Record the helper (supervisor) and workload processes of a running run;
  // ErrNotFound in "running schedule run %s: %w" once it has ended.
  Error SetScheduleRunProcess(std::string_view run_id, int64_t pid, const Time& started);
  Error SetScheduleRunWorkload(std::string_view run_id, int64_t pid, const Time& started);
  // Running runs with a recorded helper or workload, by start.
  Result<std::vector<ipc::ScheduleRun>> RunningScheduleProcesses();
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

  // (end of schedules)

  // ---- Operations (operations.cpp)
  // (records and the helpers other groups call in store/operations.h)

  // Creates the operation, "queued" with a "created" event, unless one exists
  // for its source kind and source id; returns the stored row either way.
  Result<ipc::Operation> EnsureOperation(ipc::Operation op);
  // "queued" to "running" with a "started" event; a running one is left alone.
  Error StartOperation(std::string_view id, const Time& at);
  // Appends an event to an open operation.
  Error AddOperationEvent(std::string_view id, std::string_view kind, std::string_view detail, const Time& at);
  // Moves an open operation to a terminal state with its event. Start, event
  // and settle of a settled operation fail with ErrOperationSettled, unwrapped;
  // a missing one with ErrNotFound in "operation %s: %w".
  Error SettleOperation(std::string_view id, std::string_view state, std::string_view outcome,
                        std::string_view detail, const Time& at);
  Result<ipc::Operation> Operation(std::string_view id);
  // Every event of the operation, oldest first.
  Result<std::vector<ipc::OperationEvent>> OperationEvents(std::string_view id);
  // One page: running first, then queued, then settled; newest first within.
  Result<ipc::OperationList> Operations(const ipc::OperationFilter& filter);

  // Creates the trace unless the operation has one (the first begin wins).
  Error BeginOperationTrace(struct OperationTrace trace);
  // Makes a pending trace with a start offset and the same conversation exact.
  Error FinalizeOperationTrace(std::string_view operation_id, std::string_view conversation_id, int64_t end_offset);
  // Records why a trace cannot be exact ("unavailable", "unsupported"); an
  // exact trace is left unchanged.
  Error MarkOperationTrace(std::string_view operation_id, std::string_view state, std::string_view reason);
  Result<struct OperationTrace> OperationTrace(std::string_view operation_id);
  // Pending traces whose operation is settled, oldest update first.
  Result<std::vector<struct OperationTrace>> PendingTerminalOperationTraces(int64_t limit);

  // (end of operations)

  // ---- Memory write jobs, counters and chat batches (mem_jobs.cpp)

  // Write jobs. Batch and session ids are trimmed first. A refused state
  // change or a missing row gives ErrNotFound unwrapped.
  //
  // Creates a session job in "owed"; an existing batch is left unchanged and
  // an empty batch id does nothing. Error: "lập sổ đợt ghi: %w".
  Error CreateMemWriteJob(const MemWriteJob& job);
  // Creates or reopens a daemon writer's job in "run" (attempts + 1, steps,
  // error and retry time cleared, started_at kept). Error: "mở sổ đợt ghi: %w".
  Error OpenMemWriteJob(const MemWriteJob& job);
  // "owed", "lost" or "fail" to "run", attempts + 1. Error: "bắt đầu đợt ghi: %w".
  Error StartMemWriteJob(std::string_view batch);
  // "owed", "run" or "lost" to "fail" with the trimmed reason.
  // Error: "đánh dấu đợt ghi hỏng: %w".
  Error FailMemWriteJob(std::string_view batch, std::string_view reason);
  // "owed", "lost" or "fail" to "owed"; attempts and last error stay.
  // Error: "xếp lại đợt ghi: %w".
  Error QueueMemWriteJob(std::string_view batch);
  // Sets state and steps (untrimmed) whatever the current state; a missing
  // batch is no error. Error: "đóng sổ đợt ghi: %w".
  Error CloseMemWriteJob(std::string_view batch, std::string_view state, std::string_view steps);
  // In one transaction: a "run" job of this session becomes "ok", the
  // session's counter goes to 0 and its source mark to the batch's slice end;
  // true. An "ok" job: false, nothing changes. Another session's job, a
  // missing job or slice: ErrNotFound. Any other state fails.
  Result<bool> CompleteSessionMemWriteJob(std::string_view batch, std::string_view sid);
  // At start-up: every job in "run" becomes "lost"; `lost` receives them
  // (state "lost", no updated_at). When only the final update fails, `lost`
  // is filled and the error returned with it.
  Error RecoverMemWriteJobs(std::vector<MemWriteJob>& lost);
  // Session jobs in "owed" or "lost", oldest update first (on the instant), then batch id.
  Result<std::vector<MemWriteJob>> PendingSessionMemWriteJobs();
  // The session's outstanding session job: by state run, owed, lost, fail,
  // others; then the latest update; then batch id. ErrNotFound when none.
  Result<MemWriteJob> CurrentSessionMemWriteJob(std::string_view sid);
  // The job of that batch; ErrNotFound when no row has it, any other failure
  // wrapped ("đọc đợt ghi %s: %w").
  Result<MemWriteJob> MemWriteJobRow(std::string_view batch);

  // Per-session counter row (mem_counter). Each writer inserts a missing row
  // and otherwise changes only its own columns.
  //
  // 0 for an empty id or a missing row. Error: "read mem counter %s: %w".
  Result<int64_t> MemCount(std::string_view sid);
  // Adds one (a new row starts at 1) and returns the new count in the same
  // statement. An empty id fails ("mem counter: sid rỗng").
  Result<int64_t> BumpMemCount(std::string_view sid);
  // Count back to 0; an empty id does nothing. Error: "reset mem counter %s: %w".
  Error ResetMemCount(std::string_view sid);
  // The source mark; empty for an empty id or a missing row.
  Result<MemMark> MemSourceMark(std::string_view sid);
  // Moves the source mark (conversation id stored untrimmed).
  Error SetMemSourceMark(std::string_view sid, const MemMark& mark);

  // Compaction marks (mem_compact): the latest one per session.
  //
  // Inserts or replaces; a zero time means now. Error: "ghi dấu nén ngữ cảnh: %w".
  Error MarkMemCompact(const MemCompact& mark);
  // ErrNotFound for an empty id or no mark. Error: "đọc dấu nén ngữ cảnh: %w".
  Result<MemCompact> MemCompactMark(std::string_view sid);
  // Error: "xoá dấu nén ngữ cảnh: %w".
  Error ClearMemCompact(std::string_view sid);

  // Transcript slices (mem_chat_batch). A slice whose digest is stored is
  // frozen: later writes for the batch change nothing.
  // Error: "ghi khúc nhật ký của đợt chắt: %w".
  Error SetMemChatBatch(std::string_view batch, std::string_view sid, std::string_view conv, std::string_view cwd,
                        int64_t first_off, int64_t last_off, std::string_view digest);
  // ErrNotFound for an empty id or no row. Error: "đọc khúc nhật ký của đợt chắt: %w".
  Result<store::MemChatBatch> MemChatBatch(std::string_view batch);

  // Per-session memory switches, kept in the counter row.
  //
  // Whether memory capture is off; false for an empty id or no row.
  Result<bool> MemChatOff(std::string_view sid);
  Error SetMemChatOff(std::string_view sid, bool off);
  // The branch permission map; none for an empty id, no row, blank text or
  // an empty object. A stored text that is not a JSON object of texts fails
  // closed: it is logged and read as memPermsDenyAll().
  Result<std::optional<std::map<std::string, std::string>>> MemChatPerms(std::string_view sid,
                                                                         const std::shared_ptr<Logger>& log);
  // Stores the map as a JSON object with sorted keys; an empty map clears it.
  Error SetMemChatPerms(std::string_view sid, const std::map<std::string, std::string>& perms);

  // (end of memory write jobs, counters and chat batches)

  // ---- Memory records and read marks (mem_records.cpp)

  // Records (mem_record), soft-deleted through deleted_at.
  //
  // Validates and normalises the record, checks its project and each branch
  // (one per line of its topic) against the project's tree, and inserts one
  // row per branch in one transaction. Returns the ids of the new rows; a
  // branch already stored for the same non-empty batch and prompt is skipped.
  // Errors wrap ErrInvalidMemRecord, ErrTopicNotInTree or ErrNotFound (project).
  Result<std::vector<int64_t>> AddProjectMemRecord(const ipc::MemRecord& rec);
  // Matching records, newest first, at most the query's limit (200 when <= 0).
  Result<std::vector<ipc::MemRecord>> MemRecords(const MemQuery& q);
  // Matching records per branch, ignoring Topic, Before and Limit. On a
  // cursor failure `out` keeps what was counted and the error is returned.
  Error MemRecordCounts(const MemQuery& q, std::map<std::string, int64_t>& out);
  // Moves the record and its whole group to the trash, or back. An unknown
  // id changes nothing. Error: "set deleted_at for mem record %d: %w".
  Error DeleteMemRecord(int64_t id);
  Error RestoreMemRecord(int64_t id);
  // One record, live or in the trash; ErrNotFound itself when no row has it.
  Result<ipc::MemRecord> MemRecordByID(int64_t id);
  // Rows (live or in the trash) of the trimmed batch; 0 for a blank batch.
  Result<int64_t> MemBatchCount(std::string_view batch);

  // Read marks (mem_seen). Raises the marks of the query's branch (per
  // project) to its newest live record with id >= from_id; never lowers a
  // mark. Does nothing for the trash view. Error: "mark mem seen %s: %w".
  Error MarkMemSeen(int64_t from_id, const MemQuery& q);
  // Per branch, the matching records above their branch's mark. On a cursor
  // failure `out` keeps what was counted and the error is returned.
  Error MemUnreadCounts(const MemQuery& q, std::map<std::string, int64_t>& out);
  // Highest prompt counter, sessions with a counter, batches with records.
  Result<store::MemReach> MemReach();

  // (end of memory records and read marks)

  // ---- Memory snapshots, settings, proposals and conflicts (mem_snapshots.cpp)

  // Records in mem_snapshots.h and mem_proposals.h (mem_proposals.cpp).

  // Stores the branch's snapshot, filing the replaced body as a "snap"
  // version; true when the body changed. An equal body only relabels the
  // branch. A blank branch id: "snap phải có id nhánh".
  Result<bool> SaveMemSnap(std::string_view project, std::string_view topic_id, std::string_view topic_name,
                           std::string_view body);
  // Every snapshot of the trimmed project, keyed by branch id.
  Result<std::map<std::string, struct MemSnap>> MemSnaps(std::string_view project);
  // Writes the project's topic tree (the shared one for a blank project),
  // filing the tree it replaces, even an equal one.
  Error SaveMemTopics(std::string_view project, std::string_view tree_json);
  // Files `previous_bundle` as a "memcfg" version and runs `writes` in the
  // same transaction; a failing write leaves neither.
  Error SaveMemConfigBundle(std::string_view previous_bundle, const std::function<Error(Tx&)>& writes);
  // The versioned write of one settings key behind SaveMemTopics; the plain
  // settings writers' refusal of tree keys does not apply.
  Error saveVersioned(std::string_view kind, std::string_view project, std::string_view subject,
                      std::string_view key, std::string_view value);
  // The subject's versions without bodies, newest first (arguments as passed).
  Result<std::vector<struct MemVersion>> MemVersions(std::string_view kind, std::string_view project,
                                                     std::string_view subject);
  // One version's body; ErrNotFound itself unless that id is of that subject.
  Result<std::string> MemVersionBody(int64_t id, std::string_view kind, std::string_view project,
                                     std::string_view subject);
  // Live records of the trimmed project per branch name.
  Result<std::map<std::string, int64_t>> MemTopicsInUse(std::string_view project);

  // Queues a proposal; the new id, or 0 when the project already has one of
  // that name (pending or rejected). Refused (ErrInvalidMemRecord) without a
  // name or reason, or while 20 are pending; the count and the insert share
  // one transaction.
  Result<int64_t> AddMemTopicProposal(struct MemTopicProposal proposal);
  // Pending proposals of the trimmed project, oldest first.
  Result<std::vector<struct MemTopicProposal>> MemTopicProposals(std::string_view project);
  // Rejected proposals of the trimmed project, newest first.
  Result<std::vector<struct MemTopicProposal>> RejectedMemTopicProposals(std::string_view project);
  // One pending proposal; "read topic proposal %d: %w" around ErrNoRows.
  Result<struct MemTopicProposal> MemTopicProposal(int64_t id);
  // These three succeed without change for an unknown id or a row already so.
  Error RejectMemTopicProposal(int64_t id);
  Error RestoreMemTopicProposal(int64_t id);
  Error DeleteMemTopicProposal(int64_t id);
  Result<int64_t> countPendingProposals(std::string_view project);

  // Records a pending conflict; the new id.
  Result<int64_t> CreateMemConflict(std::string_view project, std::string_view topic, int64_t old_record_id,
                                    int64_t new_record_id, std::string_view old_text, std::string_view new_text,
                                    std::string_view reason);
  // Conflicts newest first, of the trimmed project and status when not blank.
  Result<std::vector<struct MemConflict>> MemConflicts(std::string_view project, std::string_view status);
  // Resolves a pending conflict with keep_old, keep_new, keep_both or merge;
  // ErrNoRows itself when the conflict is not pending (or absent).
  Error ResolveMemConflict(int64_t id, std::string_view resolution);

  // (end of memory snapshots, settings, proposals and conflicts)

  // ---- Hot memory notes (mem_hot.cpp)

  // Record and caps in mem_hot.h. Notes are keyed by the project's id and
  // creation time, so one life of a project sees only its own notes.

  // Adds an unsaved note (refused at 100 unsaved) and trims the project's
  // saved notes to the newest 100, in one transaction.
  Result<struct HotMemoryNote> AddHotMemory(struct HotMemoryNote note);
  // The project's notes, newest first, at most 200.
  Result<std::vector<struct HotMemoryNote>> HotMemory(std::string_view project_id,
                                                      std::string_view project_created_at);
  // Marks an unsaved note as saved with the records it became; any other
  // state: "ghi nhớ đã thay đổi; đọc lại danh sách".
  Error AcceptHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at,
                        const std::vector<int64_t>& record_ids);
  // Ids (ascending, at most 5) of live records equal to `record` in project,
  // batch, topic, prompt, answer and sid.
  Result<std::vector<int64_t>> HotMemoryRecordIDs(const ipc::MemRecord& record);
  // Deletes the note, saved or not; ErrNotFound itself when it is not there.
  Error DeleteHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at);

  // (end of hot memory notes)

  // ---- Zalo (zalo_*.cpp; records in zalo_*.h)

  // The records are defined in store/zalo_*.h; a `struct` at a record's first
  // mention here declares it in tv::store, so this header needs no include.

  // Inbox. Ids are trimmed; texts are cut to their limits in code points.
  // created_at is short-form text: orderings and comparisons go by instant.

  // Writes the message as "pending" unless its (account, thread, msg id) is
  // stored; a stored row is never changed. `finished` when that row is "done"
  // or "human". A stored key whose row then vanished gives ErrNotFound bare.
  Result<struct ZaloInboxEnqueued> EnqueueZaloInboxMessage(struct ZaloInboxMessage m);
  // The same insert as "history"; false when the key was already stored.
  Result<bool> RecordZaloInboxHistoryMessage(ZaloInboxMessage m);
  // Sets the media columns of a stored message; ErrNotFound bare when absent.
  Error UpdateZaloInboxMessageMedia(std::string_view account_id, std::string_view thread_id, std::string_view msg_id,
                                    const struct ZaloInboxMedia& media);
  // Sets the state of the listed messages of one thread in one transaction.
  // An empty state fails; a blank account, thread or empty list does nothing.
  Error MarkZaloInboxMessagesState(std::string_view account_id, std::string_view thread_id,
                                   const std::vector<std::string>& msg_ids, std::string_view state);
  Result<int64_t> CountZaloInboxByState(std::string_view state);
  // "pending" rows of the account by id; limit 1000 when <= 0, at most 5000.
  Result<std::vector<ZaloInboxMessage>> PendingZaloInboxMessages(std::string_view account_id, int64_t limit);
  // Newest rows of every account; limit 1..50, else 50.
  Result<std::vector<ZaloInboxMessage>> RecentZaloInboxMessages(int64_t limit);
  // The newest `limit` (at most 5000) rows of one thread, oldest first.
  Result<std::vector<ZaloInboxMessage>> ZaloInboxConversationMessages(std::string_view account_id,
                                                                      std::string_view thread_id, int64_t limit);
  // The newest row of every thread of the account, newest first.
  Result<std::vector<ZaloInboxMessage>> ZaloInboxConversationHeadsForAccount(std::string_view account_id);
  // The newest row of a thread; nothing when there is none.
  Result<std::optional<ZaloInboxMessage>> LatestZaloInboxMessage(std::string_view account_id,
                                                                 std::string_view thread_id);
  Result<std::optional<ZaloInboxMessage>> ZaloInboxMessageFor(std::string_view account_id,
                                                              std::string_view thread_id, std::string_view msg_id);

  // Batches. Batch ids are used as given (not trimmed) except where noted.

  // Writes the batch "open" with sent 0 (replacing a row of the same id),
  // then ensures its "zalo_batch" operation, with the session's project and
  // agent when the session exists; an existing operation is left as it is.
  // The two writes share no transaction. A blank id is refused.
  Error OpenZaloBatch(const struct ZaloBatch& batch);
  // Run once at daemon start, before anything else uses the store: settles
  // every batch a previous run left open. A batch that sent a reply gets its
  // inbox messages marked "done" (when that fails the batch stays open for a
  // later pass); its operation is ensured, gets "recovered" and is settled
  // "interrupted" ("sent" or "no_reply"); then the batch is closed. Open
  // operations of batches already done are settled the same way. One
  // batch's failure never stops the others; the first one is returned.
  struct ZaloBatchSettlement SettleOpenZaloBatches();

  // Counts one sent reply of an open batch; a done or missing batch is left alone.
  Error MarkZaloBatchSent(std::string_view batch_id);
  // Closes an open batch (done_at now); a done or missing batch is left alone.
  Error CloseZaloBatch(std::string_view batch_id);
  // The batch row with its id list as stored; a missing row gives ErrNoRows.
  Result<struct ZaloBatch> ZaloBatch(std::string_view batch_id);
  // The newest batch of the thread whose id list holds the message id as a
  // whole element; nothing when there is none.
  Result<std::optional<struct ZaloBatch>> ZaloBatchForInboxMessage(std::string_view account_id,
                                                                   std::string_view thread_id,
                                                                   std::string_view msg_id);
  // Open batches opened before `opened_before`, oldest first.
  Result<std::vector<struct ZaloBatch>> StaleOpenZaloBatches(const Time& opened_before);

  // Contact directory, one snapshot per account.

  // Replaces the account's users and groups in one transaction (a failure
  // keeps the old directory whole). Blank ids are skipped; a repeated uid or
  // group id keeps its first entry.
  Error ReplaceZaloContacts(std::string_view account_id, const std::vector<struct ZaloUser>& users,
                            const std::vector<struct ZaloGroup>& groups);
  Result<std::optional<ZaloUser>> ZaloContactUser(std::string_view account_id, std::string_view uid);
  // The stored users among `uids`, keyed by uid; blanks and repeats are asked once.
  Result<std::map<std::string, ZaloUser>> ZaloContactUsers(std::string_view account_id,
                                                           const std::vector<std::string>& uids);
  Result<std::optional<ZaloGroup>> ZaloContactGroup(std::string_view account_id, std::string_view group_id);
  // The account's groups by lower(name) (ASCII folding), then group id.
  Result<std::vector<ZaloGroup>> ZaloContactGroups(std::string_view account_id);

  // Operator takeover and the deletion ledger. Stamps are fixed-form text.

  // The thread's takeover state (ids used as given); the zero value without a row.
  Result<struct ZaloControl> ZaloControl(std::string_view account_id, std::string_view thread_id);
  // Switches the thread to `human` unless it is so already (then nothing is
  // written). A switch logs an event and hands the thread's "pending" inbox
  // messages stamped up to now to the operator ("human"), in one transaction.
  Result<struct ZaloControl> SetZaloControl(std::string_view account_id, std::string_view thread_id, bool human);
  // Reserves a deletion as "pending" after the guard (ErrZaloDeletionDone,
  // ErrZaloDeletionUnsettled) and the limits in list order (an error with a
  // ZaloDeletionLimitError payload), all in one transaction; the new row id.
  Result<int64_t> ReserveZaloDeletion(struct ZaloDeletion d, const std::vector<struct ZaloDeletionLimit>& limits,
                                      const Time& now);
  // ErrNotFound bare when no row has the id.
  Error AttachZaloDeletionEvidence(int64_t id, std::string_view path, std::string_view sha256, const Time& now);
  // `state` is "deleted", "failed" or "unknown"; ErrNotFound bare for a missing row.
  Error FinishZaloDeletion(int64_t id, std::string_view state, std::string_view error, const Time& now);
  // Whether a batch of the thread handed to `sid` at or after `since` (zero:
  // any time) held the message id.
  Result<bool> ZaloMessageDeliveredToSession(std::string_view account_id, std::string_view thread_id,
                                             std::string_view sid, std::string_view msg_id, const Time& since);
  // Up to 10 threads of the account whose inbox holds the message id, in text order.
  Result<std::vector<std::string>> ZaloInboxThreadsOfMessage(std::string_view account_id, std::string_view msg_id);

  // Conversation history.

  // Adds one line (a blank text adds nothing; the role must be "user" or
  // "bot"; a text over 600 code points keeps 600 and "…"), once per source
  // message id of a thread, then trims the thread to its newest 200 lines.
  Error AddZaloHistory(const struct ZaloHistory& line);
  // The newest `lines` lines of the account and thread, oldest first.
  Result<std::vector<ZaloHistory>> ZaloHistoryFor(std::string_view account_id, std::string_view thread_id,
                                                  int64_t lines);

  // Memory events and jobs. Job ids are trimmed; see ZaloMemoryEnqueued for
  // the claim window.

  // Stores the cleaned event once per source key and stream and, when the
  // event is new, the stream has no pending job and the window allows,
  // claims a window as a new pending job (returned with its events).
  Result<struct ZaloMemoryEnqueued> EnqueueZaloMemoryEvent(struct ZaloMemoryEvent ev, int64_t window);
  // Marks the job done (a done job stays as it is) and, with a positive
  // window, claims the stream's next window. ErrNotFound bare when absent.
  Result<std::optional<struct ZaloMemoryJob>> CompleteZaloMemoryJob(std::string_view job_id, int64_t window);
  // Counts a failed attempt of a pending job; ErrNotFound bare otherwise.
  Error FailZaloMemoryJob(std::string_view job_id, std::string_view failure);
  // Abandons a pending job with `reason` stored whole; anything else is left alone.
  Error AbandonZaloMemoryJob(std::string_view job_id, std::string_view reason);
  // The job with its events; ErrNotFound bare when absent.
  Result<struct ZaloMemoryJob> ZaloMemoryJob(std::string_view job_id);
  // Every pending job, oldest claim first, with its events.
  Result<std::vector<struct ZaloMemoryJob>> PendingZaloMemoryJobs();

  // (end of zalo)


 private:
  // The connection, reachable only while the store's mutex is held.
  class Conn : public Sql {
   public:
    Conn(Store& s);
    Conn(Conn&&) = delete;
    ~Conn() override;
    Db& db() override { return store_.db_; }
    Result<Tx> beginWrite() { return Tx::begin(store_.db_, Tx::Mode::Immediate); }
    Result<Tx> beginRead() { return Tx::begin(store_.db_, Tx::Mode::Deferred); }

   private:
    Store& store_;
    std::unique_lock<std::mutex> lock_;
  };

  explicit Store(Db db) : db_(std::move(db)) {}
  Conn lock() { return Conn(*this); }

  // Repairs run by Open (repairs.cpp, shortid.cpp).
  Error backfillProjectIDs();
  Error backfillMemRecordProject();
  Error backfillMemSearchText();
  Error clearLegacyWindowsInterruptExitCodes();

  // Draws on a connection the caller holds (or a transaction on it).
  static Result<std::string> newProjectIDLocked(Sql& db);
  static Result<std::string> newConvIDLocked(Sql& db);
  static Result<bool> convIDTakenLocked(Sql& db, std::string_view id);

  std::mutex mu_;  // guards db_ and every statement on it
  std::atomic<std::thread::id> owner_{};  // thread holding mu_, to catch re-entry
  Db db_;

  std::mutex names_mu_;  // guards named_
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> named_;
};

}  // namespace tv::store
