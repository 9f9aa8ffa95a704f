// A thin RAII layer over the sqlite3 C API: one connection (`Db`) with its
// cache of prepared statements, prepared statements (`Stmt`), a view of the
// current result row (`Row`) and transactions (`Tx`). Errors are values
// carrying SQLite's extended result code; statements take bound parameters
// only. Nothing here locks: the store serialises every use of a connection,
// its statements and their cache under its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tv::store {

class StmtCache;

// Payload of every error that SQLite reported: its primary and extended result codes.
struct SqliteError {
  int code = 0;
  int extended = 0;
};

// SQLite result codes the store tests for (same values as sqlite3.h; checked there).
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteConstraintPrimaryKey = 1555;
inline constexpr int kSqliteConstraintUnique = 2067;

// The extended result code an error carries, or 0 when SQLite did not report it.
int sqliteExtendedCode(const Error& err);
// True for a violated UNIQUE or PRIMARY KEY constraint, recognised by code only.
bool isUniqueViolation(const Error& err);
// True when SQLite could not read or write the file as a database: its
// codes CORRUPT, NOTADB, IOERR (any), CANTOPEN and FULL. A fault of the
// store's files or disk, never of what a caller asked.
bool isStoreFault(const Error& err);

// A single-row read that found no row. Distinct from the store's "not found":
// row operations turn it into their own error where their callers expect that.
extern const Error ErrNoRows;  // "sql: no rows in result set"
// A statement on a connection that was closed.
extern const Error ErrDbClosed;  // "sql: database is closed"

// A parameter bound as a BLOB instead of TEXT.
struct Blob {
  std::string_view bytes;
};

// Outcome of a statement that returns no rows.
struct ExecResult {
  int64_t changes = 0;         // rows inserted, updated or deleted by it
  int64_t last_insert_id = 0;  // rowid of the newest insert on the connection
};

// The current row of a stepped statement. Valid until the statement steps
// again or is destroyed. Column readers never fail; scan() checks types.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  int columnCount() const;
  bool isNull(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;

  // Reads the leading columns into the destinations, in order. Supported
  // destinations: std::string, int64_t, int, bool, double and std::optional
  // of std::string, int64_t or int (NULL reads as absent). NULL into a
  // non-optional destination, or text that is not a number into a number,
  // is an error naming the column.
  template <class... Out>
  Error scan(Out&... outs) const {
    Error err;
    int col = 0;
    ((!err.ok() ? void() : void(err = scanOne(col++, outs))), ...);
    return err;
  }

 private:
  Error scanOne(int col, std::string& out) const;
  Error scanOne(int col, int64_t& out) const;
  Error scanOne(int col, int& out) const;
  Error scanOne(int col, bool& out) const;
  Error scanOne(int col, double& out) const;
  template <class T>
  Error scanOne(int col, std::optional<T>& out) const {
    if (col >= columnCount()) return noColumn(col);
    if (isNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto err = scanOne(col, v); !err.ok()) return err;
    out = std::move(v);
    return {};
  }
  static Error noColumn(int col);

  sqlite3_stmt* st_;
};

// A prepared statement; finalized on destruction, or, when it came from its
// connection's cache (Db::cached), reset with its bindings cleared and handed
// back to the cache. Move-only.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Error bindNull(int idx);
  Error bindInt64(int idx, int64_t v);
  Error bindDouble(int idx, double v);
  Error bindText(int idx, std::string_view v);
  Error bindBlob(int idx, std::string_view v);

  // Binds every argument in order (see bindValue for the accepted types).
  template <class... A>
  Error bindAll(const A&... args) {
    Error err;
    int idx = 1;
    ((!err.ok() ? void() : void(err = bindValue(idx++, args))), ...);
    return err;
  }

  // Steps once: true with a row available, false when the statement is done.
  Result<bool> next();
  Row row() const { return Row(st_); }
  // Shorthand for row().scan(...).
  template <class... Out>
  Error scan(Out&... outs) const {
    return row().scan(outs...);
  }
  // Steps through every remaining row, stopping at the first error of the
  // statement or of `fn`.
  Error each(const std::function<Error(const Row&)>& fn);
  // The store's one row loop: steps through every remaining row and collects
  // scan(row) of each, stopping at the first failure. A scan error comes back
  // as `scan` returned it; a step error bare, or as "<step_phrase>: <cause>"
  // when a phrase is given.
  template <class T>
  Result<std::vector<T>> all(const std::function<Result<T>(const Row&)>& scan, std::string_view step_phrase = {});

 private:
  Error bindValue(int idx, std::nullptr_t) { return bindNull(idx); }
  Error bindValue(int idx, std::nullopt_t) { return bindNull(idx); }
  Error bindValue(int idx, std::string_view v) { return bindText(idx, v); }
  Error bindValue(int idx, const std::string& v) { return bindText(idx, v); }
  Error bindValue(int idx, const char* v) { return bindText(idx, v); }
  Error bindValue(int idx, const Blob& v) { return bindBlob(idx, v.bytes); }
  Error bindValue(int idx, double v) { return bindDouble(idx, v); }
  Error bindValue(int idx, bool v) { return bindInt64(idx, v ? 1 : 0); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Error bindValue(int idx, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) return Error("bind: unsigned value out of range");
    }
    return bindInt64(idx, static_cast<int64_t>(v));
  }
  template <class T>
  Error bindValue(int idx, const std::optional<T>& v) {
    return v ? bindValue(idx, *v) : bindNull(idx);
  }

  Error fromCode(int rc) const;
  // Finalizes the statement or hands it back to its cache; leaves this empty.
  void release();

  friend class Db;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<StmtCache> cache_;  // set when the statement goes back there
  std::string sql_;                   // its text, the cache's key
};

// A row scan for Stmt::all and Sql::queryAll over a one-column select.
template <class T>
Result<T> scanColumn(const Row& row) {
  T v{};
  if (auto err = row.scan(v); !err.ok()) return fail(err);
  return v;
}

class Db;

// What a connection's statement cache has done, for tests and benchmarks.
struct StmtCacheStats {
  int64_t prepared = 0;  // statements the cache prepared: a text not held idle
  int64_t reused = 0;    // hand-outs of an idle statement prepared before
  size_t idle = 0;       // statements held now, reset, for their next use
};

// The statement helpers shared by a connection and a transaction on it. They
// take their statements from the connection's cache (Db::cached), so `sql`
// is a text that is the same at every call; a text built from variable parts
// (a list of n placeholders, a filter of optional conditions) is prepared
// with Db::prepare and bound with Stmt::bindAll instead, so that its many
// shapes do not push the fixed texts out of the cache.
class Sql {
 public:
  virtual ~Sql() = default;
  virtual Db& db() = 0;

  // Runs one statement that returns no rows.
  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args);
  // The statement for `sql`, bound, for rows; step it with next()/each().
  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args);
  // The same, stepped once: the statement stands on its first row, or the
  // result is ErrNoRows.
  template <class... A>
  Result<Stmt> queryRow(std::string_view sql, const A&... args);
  // The statement for `sql`, bound, and every row of it collected with
  // Stmt::all; every failure comes back bare. Callers that wrap a failure to
  // prepare in their own phrase call query() and then all().
  template <class T, class... A>
  Result<std::vector<T>> queryAll(std::string_view sql, const std::function<Result<T>(const Row&)>& scan,
                                  const A&... args);
};

// One SQLite connection. Move-only; closed on destruction.
class Db : public Sql {
 public:
  // Opens `filename` (an SQLite URI file name when `uri` is set) for reading
  // and writing, creating the file when absent.
  static Result<Db> open(const std::string& filename, bool uri);

  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  ~Db() override;

  Db& db() override { return *this; }
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a text of several statements without parameters.
  Error execScript(std::string_view sql);
  // A statement of its own for `sql`, finalized when its Stmt goes.
  Result<Stmt> prepare(std::string_view sql);
  // The statement for `sql` from this connection's cache: an idle one that
  // was prepared for the same text before, else a new one (prepared as
  // persistent; SQLite prepares it again by itself after a schema change).
  // Destroying the Stmt resets it, clears its bindings and hands it back. A
  // statement in use is never handed out again: a nested use of the same
  // text gets another, and the cache then holds both. At most
  // kStmtCacheSize idle statements are kept, the least recently used
  // finalized first; close() finalizes them all, and a statement still in
  // use then is finalized when its Stmt goes.
  Result<Stmt> cached(std::string_view sql);
  static constexpr size_t kStmtCacheSize = 64;
  StmtCacheStats stmtCacheStats() const;
  ExecResult lastExec() const;
  // Closes the connection; later statements fail with ErrDbClosed.
  Error close();

  // The error SQLite reports for `rc` on this connection.
  Error errorFor(int rc) const;

 private:
  Result<Stmt> prepareWith(std::string_view sql, unsigned flags);

  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;  // shared with the statements it handed out
};

// A transaction on a connection: rolled back on destruction unless committed.
// Move-only; it must not outlive the lock under which its connection is used.
class Tx : public Sql {
 public:
  enum class Mode { Deferred, Immediate };
  // Writers begin IMMEDIATE so that the write lock is taken at BEGIN: a
  // deferred transaction that later writes fails at once with SQLITE_BUSY
  // under WAL when another connection wrote in between.
  static Result<Tx> begin(Db& db, Mode mode);

  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  Db& db() override { return *db_; }
  Error commit();
  // Explicit rollback; also what the destructor does when still open.
  void rollback();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
  bool open_ = true;
};

// While alive, the statements of `db` stop with SQLITE_INTERRUPT soon after
// `ctx` ends (also when it had ended before they began). For the few store
// operations that take a caller's context; all others run uncancelled.
class Interruptible {
 public:
  Interruptible(Db& db, Ctx ctx);
  ~Interruptible();
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;
  // The context's error once it has ended, else `err` unchanged.
  Error reason(const Error& err) const;

 private:
  Db& db_;
  Ctx ctx_;
};

template <class... A>
Result<ExecResult> Sql::exec(std::string_view sql, const A&... args) {
  auto st = db().cached(sql);
  if (!st) return fail(st.error());
  if (auto err = st->bindAll(args...); !err.ok()) return fail(err);
  auto more = st->next();
  if (!more) return fail(more.error());
  return db().lastExec();
}

template <class... A>
Result<Stmt> Sql::query(std::string_view sql, const A&... args) {
  auto st = db().cached(sql);
  if (!st) return st;
  if (auto err = st->bindAll(args...); !err.ok()) return fail(err);
  return st;
}

template <class T>
Result<std::vector<T>> Stmt::all(const std::function<Result<T>(const Row&)>& scan, std::string_view step_phrase) {
  std::vector<T> out;
  for (;;) {
    auto more = next();
    if (!more) {
      if (step_phrase.empty()) return fail(more.error());
      return fail(wrap(more.error(), "{}", step_phrase));
    }
    if (!*more) return out;
    auto v = scan(row());
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
  }
}

template <class T, class... A>
Result<std::vector<T>> Sql::queryAll(std::string_view sql, const std::function<Result<T>(const Row&)>& scan,
                                     const A&... args) {
  auto st = query(sql, args...);
  if (!st) return fail(st.error());
  return st->template all<T>(scan);
}

template <class... A>
Result<Stmt> Sql::queryRow(std::string_view sql, const A&... args) {
  auto st = query(sql, args...);
  if (!st) return st;
  auto more = st->next();
  if (!more) return fail(more.error());
  if (!*more) return fail(ErrNoRows);
  return st;
}

}  // namespace tv::store
