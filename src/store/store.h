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

  // (end of project update, rename and removal)

  // ---- Project insight queries (insights.cpp)

  // (end of project insight queries)

  // ---- Office events (office.cpp)

  // (end of office events)

  // ---- Knowledge-base reads (kb_reads.cpp)

  // (end of knowledge-base reads)

  // ---- Schedules (schedules.cpp)

  // (end of schedules)

  // ---- Operations (operations.cpp)

  // (end of operations)

  // ---- Memory write jobs, counters and chat batches (mem_jobs.cpp)

  // (end of memory write jobs, counters and chat batches)

  // ---- Memory records and read marks (mem_records.cpp)

  // (end of memory records and read marks)

  // ---- Memory snapshots, settings, proposals and conflicts (mem_snapshots.cpp)

  // (end of memory snapshots, settings, proposals and conflicts)

  // ---- Hot memory notes (mem_hot.cpp)

  // (end of hot memory notes)

  // ---- Zalo (zalo.cpp)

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
