// The daemon's database frame: one SQLite connection behind one mutex, the
// schema and its migration (run by Open), read and write transactions and the
// named locks. The tables are reached through table groups, each a class of
// its own in store/<group>.h (store::Sessions, store::Projects, ...) that holds
// a Store& and takes the connection per operation; operations that run inside
// a transaction the caller opened are free functions taking the Tx, with
// names ending in Tx.
//
// Adding a table group changes nothing here: declare `class G { public:
// explicit G(Store& st) : st_(st) {} ... private: Store& st_; };` with its rows,
// sentinels and records (namespace tv::store) in store/<group>.h, define it in
// store/<group>.cpp, and create its tables in schema.cpp. A method takes the
// connection with `auto c = st_.lock();` and keeps it for its whole run;
// inside, it may open one transaction with `c.beginWrite()` (BEGIN IMMEDIATE)
// or `c.beginRead()`, reads a cursor fully before writing (Stmt::all,
// Sql::queryAll), and never calls another store operation (that would try to
// take the lock again; the store aborts on such a call instead of
// deadlocking). The few operations that take a caller's context hold an
// Interruptible on c.db() for their run and report Interruptible::reason of a
// failure.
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
#include "store/fileguard.h"
#include "store/sqlite.h"
#include "store/timecol.h"

namespace tv::store {

// A keyed row that is not there, compared by identity through any wrapping.
// The groups' own sentinels live in their headers.
extern const Error ErrNotFound;  // "not found"

// The SQLite file name that Open hands to SQLite for `path`: ":memory:"
// unchanged, else a "file:" URI whose path is percent-escaped byte by byte
// (letters, digits and -._~$&+:=@/ stay), so that spaces, #, %, ? and
// non-ASCII letters name exactly that file. Backslashes are kept as bytes of
// the name (escaped as %5C), never turned into separators.
std::string sqliteFileName(const std::string& path);

// PRAGMA quick_check on a connection: every page and record well formed
// (indexes are not compared with their tables). The problems SQLite names
// (at most eight), joined by "; ", or empty when the file is sound.
Result<std::string> quickCheckProblems(Db& db);

// Every index of the tables outside the core (projects, sessions, settings,
// which Open checks in full) counted against its table (a partial index
// against the rows its condition admits): "wrong # of entries in index <name>
// (<entries> for <rows> rows of <table>)" for each that differs (at most
// eight), joined by "; ", or empty when all agree. Reads the index and table
// pages, not the rows: a small part of the quick check's cost.
Result<std::string> indexCountProblems(Db& db);

// indexCountProblems on a read-only connection of its own to the file at
// `path`, every count in one snapshot.
Result<std::string> indexCountProblemsOf(const std::string& path);

// The tables every route leans on. quick_check does not compare an index
// with its table, nor see a page of one table put in another's place, so
// these are checked whole, with their indexes, before the store is used:
// the rest of a large store is not read again at each start.
inline constexpr std::string_view kCoreTables[] = {"projects", "sessions", "settings"};

// Where the database stands: rows written through the store's connection
// (in any table, kept or rolled back) and commits by other connections. Two
// equal marks mean every read between them gives the same answer.
struct ChangeMark {
  int64_t own = 0;
  int64_t others = 0;
  bool operator==(const ChangeMark&) const = default;
};

class Store {
 public:
  // Opens (creating when absent) the database file at `path`, or a private
  // in-memory database for exactly ":memory:"; sets WAL (synced at checkpoints) and a 5000 ms busy
  // time-out; runs SQLite's quick check on a file, before anything is
  // written; creates every table, adds missing columns, creates the indexes
  // and repairs old rows. A failed quick check, or any step that finds the
  // file damaged (SQLite's "corrupt" or "not a database"), fails with
  // damagedStoreError. A file that held data has its core tables (projects,
  // sessions, settings) checked whole with their indexes (integrity_check),
  // which finds what the quick check does not: a page of another table in
  // one's place, an index that disagrees with its table; every other table
  // has its indexes counted against it (indexCountProblems). Given
  // `countTranscripts` (the home's session transcripts), a file that held a
  // database but no sessions table is refused with lostStoreError when the
  // count is above 0. On failure nothing stays open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                             const std::function<int64_t()>& countTranscripts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the connection; later operations fail with ErrDbClosed.
  Error Close();

  // Once a file's store finds the file replaced under it (see
  // store/fileguard.h), every later write fails with the refusal
  // (ErrStoreReplaced); `fn` is told once, with what was done with the
  // connection's log. Reads go on.
  void onReplaced(std::function<void(const Error& refusal, const std::string& log_note)> fn);
  // The refusal, once the file was found replaced; else success.
  Error replaced();
  // Told each time the file's log or shared index was found without its
  // name beside it (see store/fileguard.h), with what was found and done.
  void onLogLost(std::function<void(const std::string& note, bool kept)> fn);
  // The last such note, "" when none.
  std::string logLost();
  // Why the file has no watch, so that every commit looks at the file
  // itself; success when it has one (and for ":memory:").
  Error fileWatchError();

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

  // The connection, reachable only while the store's mutex is held.
  class Conn : public Sql {
   public:
    Conn(Store& s);
    Conn(Conn&&) = delete;
    ~Conn() override;
    Db& db() override { return store_.db_; }
    // Once the file was found replaced, the refusal: the statements of the
    // transaction could read pages of the content put over the file.
    Result<Tx> beginWrite();
    Result<Tx> beginRead() { return Tx::begin(store_.db_, Tx::Mode::Deferred); }
    // The mark of the database now, for readers that keep what they decoded.
    Result<ChangeMark> changeMark();

   private:
    Store& store_;
    std::unique_lock<std::mutex> lock_;
  };

  // Takes the connection for one operation of a table group (see the top of
  // this header); aborts when this thread already holds it.
  Conn lock() { return Conn(*this); }

 private:
  explicit Store(Db db) : db_(std::move(db)) {}
  // Open's steps; Open turns a failure that found damage into damagedStoreError.
  static Result<std::unique_ptr<Store>> openChecked(const std::string& path,
                                                    const std::function<int64_t()>& countTranscripts);

  // Repairs run by Open (repairs.cpp, shortid.cpp).
  Error backfillProjectIDs();
  Error backfillMemRecordProject();
  Error backfillMemSearchText();
  Error clearLegacyWindowsInterruptExitCodes();

  std::mutex mu_;  // guards db_ and every statement on it
  std::atomic<std::thread::id> owner_{};  // thread holding mu_, to catch re-entry
  Db db_;
  std::unique_ptr<FileGuard> guard_;  // a file's store only; used under mu_
  // Waits for the guard's watch to report and has the guard look at the
  // log's names under mu_ (FileGuard::lookAtLog); stopped before Close
  // takes mu_.
  void watchLog();
  void stopWatchingLog();
  platform::ReportWaiter log_waiter_;
  std::thread log_watcher_;

  std::mutex names_mu_;  // guards named_
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> named_;
};

}  // namespace tv::store
