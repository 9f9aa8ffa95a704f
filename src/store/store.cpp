#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "base/check.h"
#include "base/text.h"
#include "store/dbfiles.h"
#include "store/schema.h"

namespace tv::store {

const Error ErrNotFound = Error::sentinel("not found");

namespace {

// SQLite's own word that the file is not a sound database.
bool foundDamaged(const Error& err) {
  int code = sqliteExtendedCode(err) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

constexpr std::string_view kMemory = ":memory:";

bool keptInURI(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string sqliteFileName(const std::string& path) {
  if (path == kMemory) return path;
  // "file://" + an absolute path gives an empty authority; a relative path
  // must not start with "//", which would read as one.
  std::string out = !path.empty() && path[0] == '/' ? "file://" : "file:";
  return out + percentEncode(path, keptInURI);
}

// ---- connection lock

Store::Conn::Conn(Store& s) : store_(s) {
  // A store operation called from inside another one on the same thread
  // would wait forever for the connection it already holds.
  TV_CHECK_MSG(s.owner_.load() != std::this_thread::get_id(), "store operation re-entered while its connection is held");
  lock_ = std::unique_lock<std::mutex>(s.mu_);
  s.owner_.store(std::this_thread::get_id());
  if (s.guard_) s.guard_->retryLog(s.db_);
}

Store::Conn::~Conn() {
  if (store_.guard_) store_.guard_->settle(store_.db_);
  store_.owner_.store(std::thread::id());
}

Result<Tx> Store::Conn::beginWrite() {
  if (store_.guard_ && !store_.guard_->refusal().ok()) return fail(store_.guard_->refusal());
  return Tx::begin(store_.db_, Tx::Mode::Immediate);
}

Result<ChangeMark> Store::Conn::changeMark() {
  ChangeMark m;
  // data_version moves only for other connections' commits; this
  // connection's own writes are counted by total_changes.
  m.own = sqlite3_total_changes64(store_.db_.handle());
  auto st = queryRow("PRAGMA data_version");
  if (!st) return fail(wrap(st.error(), "read data version"));
  m.others = st->row().int64(0);
  return m;
}

namespace {

// The problems a check pragma names ("ok" for none), at most eight, joined
// by "; ".
Result<std::string> checkProblems(Db& db, const std::string& pragma) {
  auto st = db.prepare(pragma);
  if (!st) return fail(st.error());
  std::vector<std::string> problems;
  if (Error e = st->each([&](const Row& row) {
        std::string line = row.text(0);
        if (line != "ok" && problems.size() < 8) problems.push_back(std::move(line));
        return Error();
      });
      !e.ok()) {
    return fail(e);
  }
  return joinStrings(problems, "; ");
}

// The names of the file's own tables (SQLite's left out), in name order.
Result<std::vector<std::string>> tableNames(Db& db) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  if (!st) return fail(st.error());
  std::vector<std::string> names;
  if (Error e = st->each([&](const Row& row) {
        names.push_back(row.text(0));
        return Error();
      });
      !e.ok()) {
    return fail(e);
  }
  return names;
}

// "no tables", or "tables: a, b" (the first eight, then "…").
std::string tablesSaid(const std::vector<std::string>& names) {
  if (names.empty()) return "no tables";
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(names.size(), 8)));
  if (names.size() > shown.size()) shown.push_back("…");
  return "tables: " + joinStrings(shown, ", ");
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A file that held a database but no sessions table, in a home whose
// sessions left transcripts, is not this home's store (an emptied file, a
// restore of the wrong one): refused like an empty file, before anything
// of ours is created in it.
Error refuseForeignStore(const std::string& path, const std::vector<std::string>& tables,
                         const std::function<int64_t()>& countTranscripts) {
  if (!countTranscripts || holds(tables, "sessions")) return Error();
  const int64_t transcripts = countTranscripts();
  if (transcripts <= 0) return Error();
  return lostStoreError(path, fmt::format("has no sessions table ({})", tablesSaid(tables)), transcripts);
}


}  // namespace

Result<std::string> quickCheckProblems(Db& db) { return checkProblems(db, "PRAGMA quick_check(8)"); }

// ---- open and close

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const std::function<int64_t()>& countTranscripts) {
  auto s = openChecked(path, countTranscripts);
  // Whatever step met the damage, the operator gets the one message that
  // says what it is and what to do, not the step's own words.
  if (!s && path != kMemory && foundDamaged(s.error()) && !s.error().is(ErrStoreDamaged))
    return fail(damagedStoreError(path, s.error().message()));
  return s;
}

Result<std::unique_ptr<Store>> Store::openChecked(const std::string& path,
                                                 const std::function<int64_t()>& countTranscripts) {
  if (path.empty()) return fail(Error("open database : the path is empty"));
  bool memory = path == kMemory;
  // A file without a byte is a new store; one with bytes held a database.
  struct stat before {};
  const bool had_data = !memory && ::stat(path.c_str(), &before) == 0 && before.st_size > 0;
  std::vector<std::string> tables;  // the file's own, when it held data
  if (!memory)
    if (Error e = prepareDatabaseFiles(path); !e.ok()) return fail(wrap(e, "open database {}", path));
  auto db = Db::open(sqliteFileName(path), !memory);
  if (!db) return fail(wrap(db.error(), "open database {}", path));
  if (auto err = registerTimeFunctions(*db); !err.ok()) return fail(wrap(err, "open sqlite {}", path));
  if (!memory) {
    // The busy time-out first, so that switching the journal waits for a
    // writer of another process instead of failing. In WAL mode NORMAL syncs
    // the log at checkpoints, not at every commit: a commit still survives
    // the daemon's own crash or kill (it is in the log, which the next open
    // replays), and only a power cut or a crash of the system can take back
    // the last few; the file is never left inconsistent. With a sync per
    // commit every write waited for the disk under the connection's mutex,
    // and a launch makes several: 500 sessions continued after a restart
    // took three times as long.
    if (auto err = db->execScript("PRAGMA busy_timeout=5000;"); !err.ok()) return fail(wrap(err, "open database {}", path));
    // Read before the journal is switched, which writes the file's header:
    // a file refused here stays exactly as it was.
    if (had_data) {
      auto names = tableNames(*db);
      if (!names) return fail(wrap(names.error(), "check database {}", path));
      if (Error e = refuseForeignStore(path, *names, countTranscripts); !e.ok()) return fail(e);
      tables = std::move(*names);
    }
    if (auto err = db->execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !err.ok())
      return fail(wrap(err, "open database {}", path));
    // Every other table's indexes against their tables: an index that lost
    // or kept rows (a log replayed onto another file, a copy taken
    // mid-write) gives routes wrong answers and takes writes that damage it
    // further. Counted on a connection of its own beside the quick check,
    // which reads every page anyway: the open waits for the longer of the
    // two, not for both.
    Result<std::string> counted = std::string();
    std::optional<std::jthread> counter;
    if (had_data) counter.emplace([&] { counted = indexCountProblemsOf(path); });
    // Before the first write: a damaged file must not take new rows (which
    // could land on the damaged pages) nor look like a working store.
    auto problems = quickCheckProblems(*db);
    if (!problems) return fail(wrap(problems.error(), "check database {}", path));
    if (!problems->empty()) return fail(damagedStoreError(path, "quick check: " + *problems));
    if (had_data) {
      for (std::string_view table : kCoreTables) {
        if (!holds(tables, table)) continue;
        // A page so far gone that the check cannot step past fails it with
        // SQLite's "corrupt", which Open turns into the same message.
        auto found = checkProblems(*db, fmt::format("PRAGMA integrity_check(\"{}\")", table));
        if (!found) return fail(wrap(found.error(), "check database {} table {}", path, table));
        if (!found->empty()) return fail(damagedStoreError(path, fmt::format("integrity check of {}: {}", table, *found)));
      }
      counter->join();
      if (!counted) return fail(wrap(counted.error(), "check database {} indexes", path));
      if (!counted->empty()) return fail(damagedStoreError(path, "index check: " + *counted));
    }
  }
  {
    // One transaction for the whole schema: in autocommit every CREATE and
    // ALTER would be a commit of its own, and each commit waits for the disk,
    // which made creating a database take about a second. A failure rolls
    // back to what was there, so a half-made schema is never left behind.
    auto tx = Tx::begin(*db, Tx::Mode::Immediate);
    if (!tx) return fail(wrap(tx.error(), "open database {}", path));
    if (auto err = db->execScript(kCreateScript); !err.ok()) return fail(wrap(err, "open database {}", path));
    if (auto err = migrate(*tx); !err.ok()) return fail(wrap(err, "migrate database {}", path));
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "open database {}", path));
  }

  std::unique_ptr<Store> s(new Store(std::move(*db)));
  // Each failure below drops `s`, whose destructor closes the connection.
  if (auto err = s->backfillProjectIDs(); !err.ok()) return fail(wrap(err, "cấp id cho dự án cũ trong {}", path));
  if (auto err = s->backfillMemRecordProject(); !err.ok()) {
    return fail(wrap(err, "gán dự án cho bản ghi bộ nhớ cũ trong {}", path));
  }
  if (auto err = s->backfillMemSearchText(); !err.ok()) {
    return fail(wrap(err, "lấp chuỗi tra cứu cho bản ghi cũ trong {}", path));
  }
  if (auto err = s->clearLegacyWindowsInterruptExitCodes(); !err.ok()) {
    return fail(wrap(err, "dọn mã dừng Windows cũ trong {}", path));
  }
  if (!memory) {
    // From here every write is checked against the file as it stands now.
    auto guard = FileGuard::open(path);
    if (!guard) return fail(wrap(guard.error(), "open database {}", path));
    s->guard_ = std::move(*guard);
    if (Error e = s->guard_->install(s->db_); !e.ok()) return fail(wrap(e, "open database {}", path));
    s->watchLog();
  }
  return s;
}

void Store::watchLog() {
  const int fd = guard_->watchPollFd();
  if (fd < 0) return;  // without a watch every commit looks
  log_watcher_ = std::thread([this, fd] {
    while (log_waiter_.wait(fd)) {
      auto c = lock();
      // The operation's settle (Conn's destructor) writes a lost log back.
      guard_->lookAtLog();
    }
  });
}

void Store::stopWatchingLog() {
  if (!log_watcher_.joinable()) return;
  log_waiter_.stop();
  log_watcher_.join();
}

// A destructor has no one to report to; callers that care call Close() first.
Store::~Store() { (void)Close(); }

Error Store::Close() {
  stopWatchingLog();
  auto c = lock();
  if (guard_ && db_.isOpen()) {
    guard_->settle(db_);
    guard_->uninstall(db_.handle());
  }
  Error closed = db_.close();
  // The guard's descriptor of the shared index goes only after the
  // connection, whose locks its closing would drop.
  if (closed.ok()) guard_.reset();
  return closed;
}

void Store::onReplaced(std::function<void(const Error&, const std::string&)> fn) {
  auto c = lock();
  if (guard_) guard_->onReplaced = std::move(fn);
}

Error Store::replaced() {
  auto c = lock();
  return guard_ ? guard_->refusal() : Error();
}

void Store::onLogLost(std::function<void(const std::string&, bool)> fn) {
  auto c = lock();
  if (guard_) guard_->onLogLost = std::move(fn);
}

std::string Store::logLost() {
  auto c = lock();
  return guard_ ? guard_->logNote() : std::string();
}

Error Store::fileWatchError() {
  auto c = lock();
  return guard_ ? guard_->watchError() : Error();
}

// ---- transactions and named locks

namespace {

Error runTx(Result<Tx> tx, const std::function<Error(Tx&)>& fn) {
  if (!tx) return tx.error();
  if (auto err = fn(*tx); !err.ok()) return err;  // the Tx destructor rolls back
  return tx->commit();
}

}  // namespace

Error Store::writeTx(const std::function<Error(Tx&)>& fn) {
  auto c = lock();
  return runTx(c.beginWrite(), fn);
}

Error Store::readTx(const std::function<Error(Tx&)>& fn) {
  auto c = lock();
  return runTx(c.beginRead(), fn);
}

std::mutex& Store::namedLock(std::string_view name) {
  std::lock_guard g(names_mu_);
  auto it = named_.find(name);
  if (it == named_.end()) it = named_.emplace(std::string(name), std::make_unique<std::mutex>()).first;
  return *it->second;
}

}  // namespace tv::store
