#include "store/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <list>
#include <unordered_map>

#include "base/text.h"
#include "store/fileguard.h"
#include "store/shm_fence.h"

namespace tv::store {

static_assert(kSqliteBusy == SQLITE_BUSY);
static_assert(kSqliteConstraint == SQLITE_CONSTRAINT);
static_assert(kSqliteConstraintPrimaryKey == SQLITE_CONSTRAINT_PRIMARYKEY);
static_assert(kSqliteConstraintUnique == SQLITE_CONSTRAINT_UNIQUE);

const Error ErrNoRows = Error::sentinel("sql: no rows in result set");
const Error ErrDbClosed = Error::sentinel("sql: database is closed");

namespace {

// "<code text>: <connection message> (<extended code>)", the message SQLite
// gives for the failing call and the code that identifies it.
Error sqliteError(sqlite3* db, int rc) {
  int ext = rc;
  std::string msg;
  if (db != nullptr) {
    ext = sqlite3_extended_errcode(db);
    if ((ext & 0xff) != (rc & 0xff)) ext = rc;  // the connection's last error is another call's
    msg = sqlite3_errmsg(db);
  }
  // A commit or a write the store's file guard turned back: its reason, not
  // SQLite's bare "constraint failed" or "not authorized".
  if (ext == SQLITE_CONSTRAINT_COMMITHOOK || ext == SQLITE_AUTH)
    if (Error refusal = takeCommitRefusal(); !refusal.ok()) return refusal;
  std::string codeText = sqlite3_errstr(ext);
  std::string text = msg.empty() || msg == codeText ? fmt::format("{} ({})", codeText, ext)
                                                    : fmt::format("{}: {} ({})", codeText, msg, ext);
  // The guard of the connection's file looks at it when SQLite could not
  // read it as a database: a file replaced under it gets the guard's words.
  return explainStoreFault(db, Error::withPayload(std::move(text), SqliteError{ext & 0xff, ext}));
}

bool onlySpace(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

int sqliteExtendedCode(const Error& err) {
  const auto* p = err.as<SqliteError>();
  return p ? p->extended : 0;
}

bool isStoreFault(const Error& err) {
  switch (sqliteExtendedCode(err) & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

bool isUniqueViolation(const Error& err) {
  int ext = sqliteExtendedCode(err);
  return ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// ---- Row

int Row::columnCount() const { return sqlite3_column_count(st_); }
bool Row::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Row::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Row::real(int col) const { return sqlite3_column_double(st_, col); }

std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

namespace {

Error scanError(int col, std::string_view what) {
  return errorf("sql: Scan error on column index {}: {}", col, what);
}

Result<int64_t> integerOf(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, col);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, col);
      auto i = static_cast<int64_t>(d);
      if (static_cast<double>(i) != d) return fail(scanError(col, fmt::format("converting {} to integer", d)));
      return i;
    }
    case SQLITE_NULL:
      return fail(scanError(col, "converting NULL to integer is unsupported"));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      int n = sqlite3_column_bytes(st, col);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(p, p + n, v);
      if (ec != std::errc() || end != p + n || n == 0) {
        return fail(scanError(col, fmt::format("converting {} to integer", quote(std::string_view(p ? p : "", static_cast<size_t>(n))))));
      }
      return v;
    }
  }
}

}  // namespace

Error Row::noColumn(int col) { return scanError(col, "no such column"); }

Error Row::scanOne(int col, std::string& out) const {
  if (col >= columnCount()) return noColumn(col);
  if (isNull(col)) return scanError(col, "converting NULL to string is unsupported");
  out = text(col);
  return {};
}

Error Row::scanOne(int col, int64_t& out) const {
  if (col >= columnCount()) return noColumn(col);
  auto v = integerOf(st_, col);
  if (!v) return v.error();
  out = *v;
  return {};
}

Error Row::scanOne(int col, int& out) const {
  int64_t v = 0;
  if (auto err = scanOne(col, v); !err.ok()) return err;
  if (v < INT32_MIN || v > INT32_MAX) return scanError(col, fmt::format("value {} out of range for int", v));
  out = static_cast<int>(v);
  return {};
}

Error Row::scanOne(int col, bool& out) const {
  int64_t v = 0;
  if (auto err = scanOne(col, v); !err.ok()) return err;
  out = v != 0;
  return {};
}

Error Row::scanOne(int col, double& out) const {
  if (col >= columnCount()) return noColumn(col);
  if (isNull(col)) return scanError(col, "converting NULL to float is unsupported");
  out = real(col);
  return {};
}

// ---- StmtCache

// The idle statements of one connection, by text, the most recently returned
// first. Only idle statements are held: one handed out belongs to its Stmt
// until it comes back, so it cannot be handed out twice.
class StmtCache {
 public:
  explicit StmtCache(size_t capacity) : capacity_(capacity) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { close(); }

  // An idle statement for `sql`, its text moved into `key`; null when none.
  sqlite3_stmt* take(std::string_view sql, std::string& key) {
    auto found = by_sql_.find(sql);
    if (found == by_sql_.end()) return nullptr;
    auto entry = found->second;
    by_sql_.erase(found);
    sqlite3_stmt* st = entry->st;
    key = std::move(entry->sql);
    lru_.erase(entry);
    ++stats_.reused;
    return st;
  }

  // Takes a statement back, ready for its next use, or finalizes it once the
  // connection is closed. Evicts the least recently used beyond the bound.
  void put(std::string key, sqlite3_stmt* st) {
    if (closed_) {
      sqlite3_finalize(st);
      return;
    }
    // Reset ends the statement's read of the database (an idle statement
    // holds no snapshot or table lock) and makes it bindable again, also
    // after a step that failed; its code is that failure, already reported.
    (void)sqlite3_reset(st);
    (void)sqlite3_clear_bindings(st);
    lru_.push_front(Entry{std::move(key), st});
    by_sql_.emplace(lru_.front().sql, lru_.begin());
    while (lru_.size() > capacity_) evictOldest();
  }

  void notePrepared() { ++stats_.prepared; }

  StmtCacheStats stats() const {
    StmtCacheStats s = stats_;
    s.idle = lru_.size();
    return s;
  }

  // Finalizes every idle statement; those still in use are finalized as
  // they come back.
  void close() {
    closed_ = true;
    while (!lru_.empty()) evictOldest();
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* st;
  };

  void evictOldest() {
    auto last = std::prev(lru_.end());
    auto [from, to] = by_sql_.equal_range(last->sql);
    for (auto it = from; it != to; ++it) {
      if (it->second == last) {
        by_sql_.erase(it);
        break;
      }
    }
    sqlite3_finalize(last->st);
    lru_.pop_back();
  }

  size_t capacity_;
  bool closed_ = false;
  std::list<Entry> lru_;
  // Keys view the texts in lru_, whose nodes never move.
  std::unordered_multimap<std::string_view, std::list<Entry>::iterator> by_sql_;
  StmtCacheStats stats_;
};

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), st_(o.st_), cache_(std::move(o.cache_)), sql_(std::move(o.sql_)) {
  o.db_ = nullptr;
  o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    st_ = o.st_;
    cache_ = std::move(o.cache_);
    sql_ = std::move(o.sql_);
    o.db_ = nullptr;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (st_) {
    if (cache_) {
      cache_->put(std::move(sql_), st_);
    } else {
      sqlite3_finalize(st_);
    }
  }
  st_ = nullptr;
  db_ = nullptr;
  cache_.reset();
  sql_.clear();
}

Error Stmt::fromCode(int rc) const { return rc == SQLITE_OK ? Error() : sqliteError(db_, rc); }

Error Stmt::bindNull(int idx) { return st_ ? fromCode(sqlite3_bind_null(st_, idx)) : Error(); }
Error Stmt::bindInt64(int idx, int64_t v) { return st_ ? fromCode(sqlite3_bind_int64(st_, idx, v)) : Error(); }
Error Stmt::bindDouble(int idx, double v) { return st_ ? fromCode(sqlite3_bind_double(st_, idx, v)) : Error(); }

Error Stmt::bindText(int idx, std::string_view v) {
  if (!st_) return {};
  // The text is copied: a statement may be stepped after its arguments are gone.
  return fromCode(sqlite3_bind_text64(st_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Error Stmt::bindBlob(int idx, std::string_view v) {
  if (!st_) return {};
  return fromCode(sqlite3_bind_blob64(st_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT));
}

Result<bool> Stmt::next() {
  if (!st_) return false;  // an empty statement (only comments or blanks)
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqliteError(db_, rc));
}

Error Stmt::each(const std::function<Error(const Row&)>& fn) {
  for (;;) {
    auto more = next();
    if (!more) return more.error();
    if (!*more) return {};
    if (auto err = fn(row()); !err.ok()) return err;
  }
}

// ---- Db

Result<Db> Db::open(const std::string& filename, bool uri) {
  sqlite3* h = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(filename.c_str(), &h, flags, fencedVfsName());
  if (rc != SQLITE_OK) {
    Error err = h ? sqliteError(h, rc) : sqliteError(nullptr, rc);
    sqlite3_close_v2(h);
    return fail(err);
  }
  sqlite3_extended_result_codes(h, 1);
  Db db;
  db.db_ = h;
  db.cache_ = std::make_shared<StmtCache>(kStmtCacheSize);
  return db;
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    (void)close();  // as in the destructor: the old handle goes either way
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

// A destructor has no one to report to; callers that care call close() first.
Db::~Db() { (void)close(); }

Error Db::errorFor(int rc) const { return sqliteError(db_, rc); }

Error Db::close() {
  if (!db_) return {};
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  // The cache's statements are finalized above and every other Stmt by its
  // owner before the connection goes, so a plain close succeeds; close_v2
  // still keeps a statement used past the close from leaving the handle
  // half-closed (the connection goes with the last of them).
  int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : sqliteError(nullptr, rc);
  db_ = nullptr;
  return err;
}

Error Db::execScript(std::string_view sql) {
  if (!db_) return ErrDbClosed;
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  sqlite3_free(msg);
  return sqliteError(db_, rc);
}

Result<Stmt> Db::prepare(std::string_view sql) { return prepareWith(sql, 0); }

Result<Stmt> Db::cached(std::string_view sql) {
  if (!db_) return fail(ErrDbClosed);
  Stmt out;
  if (sqlite3_stmt* st = cache_->take(sql, out.sql_)) {
    out.db_ = db_;
    out.st_ = st;
    out.cache_ = cache_;
    return out;
  }
  // A persistent statement lives past many uses: SQLite keeps it out of the
  // connection's small lookaside memory, which is meant for short ones.
  auto fresh = prepareWith(sql, SQLITE_PREPARE_PERSISTENT);
  if (!fresh) return fresh;
  cache_->notePrepared();
  if (fresh->st_ == nullptr) return fresh;  // only blanks or comments: nothing to keep
  fresh->cache_ = cache_;
  fresh->sql_ = std::string(sql);
  return fresh;
}

StmtCacheStats Db::stmtCacheStats() const { return cache_ ? cache_->stats() : StmtCacheStats{}; }

Result<Stmt> Db::prepareWith(std::string_view sql, unsigned flags) {
  if (!db_) return fail(ErrDbClosed);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, &tail);
  if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
  Stmt out(db_, st);
  // A second statement in the text would be silently skipped; refuse it.
  if (tail != nullptr && tail < sql.data() + sql.size()) {
    std::string rest(tail, sql.data() + sql.size());
    if (!onlySpace(rest.c_str())) return fail(Error("sql: more than one statement in a prepared text"));
  }
  return out;
}

ExecResult Db::lastExec() const {
  if (!db_) return {};
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

// ---- Tx

namespace {

// BEGIN, COMMIT and ROLLBACK run at every transaction: from the cache.
Error runCached(Db& db, std::string_view sql) {
  auto r = db.exec(sql);
  return r ? Error() : r.error();
}

}  // namespace

Result<Tx> Tx::begin(Db& db, Mode mode) {
  if (auto err = runCached(db, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !err.ok()) return fail(err);
  return Tx(&db);
}

Tx::Tx(Tx&& o) noexcept : db_(o.db_), open_(o.open_) { o.open_ = false; }

Tx::~Tx() { rollback(); }

Error Tx::commit() {
  if (!open_) return Error("sql: transaction has already been committed or rolled back");
  Error err = runCached(*db_, "COMMIT");
  if (!err.ok()) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); the
    // rollback of the destructor then ends it.
    return err;
  }
  open_ = false;
  return {};
}

void Tx::rollback() {
  if (!open_) return;
  open_ = false;
  // Runs from the destructor with no one to report to; should ROLLBACK fail,
  // SQLite rolls the transaction back itself when the connection closes.
  if (db_->isOpen() && sqlite3_get_autocommit(db_->handle()) == 0) (void)runCached(*db_, "ROLLBACK");
}

// ---- Interruptible

namespace {

int progressCheck(void* arg) { return static_cast<Context*>(arg)->done() ? 1 : 0; }

}  // namespace

Interruptible::Interruptible(Db& db, Ctx ctx) : db_(db), ctx_(std::move(ctx)) {
  // Checked every 1000 virtual-machine steps: cheap, and prompt enough for
  // a request whose client went away.
  if (db_.isOpen() && ctx_) sqlite3_progress_handler(db_.handle(), 1000, progressCheck, ctx_.get());
}

Interruptible::~Interruptible() {
  if (db_.isOpen()) sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
}

Error Interruptible::reason(const Error& err) const {
  if (ctx_ && ctx_->done()) return ctx_->err();
  return err;
}

}  // namespace tv::store
