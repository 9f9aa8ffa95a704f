#include "store/fileguard.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ownfile.h"
#include "store/shm_fence.h"
#include "store/sqlite.h"

namespace tv::store {

const Error ErrStoreReplaced = Error::sentinel("database was replaced while in use");
const Error ErrStoreLogLost = Error::sentinel("database log was removed while in use");

namespace {

thread_local Error commit_refusal;
thread_local Error store_fault;

// The guard of each guarded connection, for the errors of its statements
// (sqlite.cpp hands them to explainStoreFault); read only on a failure.
std::mutex guards_mu;
std::unordered_map<sqlite3*, FileGuard*>& guards() {
  static std::unordered_map<sqlite3*, FileGuard*> m;
  return m;
}

// The database header: what SQLite writes there and never changes for a
// store (magic, page size, file format versions, reserved space, payload
// fractions), the change counter and the user version. (The text encoding
// is 0 in a new file until its first schema reaches it.)
constexpr size_t kFixedEnd = 24;
constexpr size_t kCounter = 24;
constexpr size_t kUserVersion = 60;

// The shared index: two copies of a 48-byte header (the frames at byte 16,
// the salts at 32), then the checkpoint information, whose first word (byte
// 96) counts the frames written back into the file. In the machine's byte
// order; the salts are the log header's bytes as they are.
constexpr size_t kIndexRead = 100;
constexpr size_t kIndexCopy = 48;

// The log: a 32-byte header (page size at 8, salts at 16), then frames of a
// 24-byte header (page number at 0, salts at 8) and a page.
constexpr size_t kLogHeader = 32;
constexpr size_t kFrameHeader = 24;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t native32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool sameFixed(const std::array<unsigned char, 100>& a, const std::array<unsigned char, 100>& b) {
  return std::memcmp(a.data(), b.data(), kFixedEnd) == 0;
}

// `base` with the first free "-<n>" suffix when `base` is taken.
std::string freeName(const std::string& base) {
  std::string name = base;
  for (int n = 2; ::access(name.c_str(), F_OK) == 0; ++n) name = fmt::format("{}-{}", base, n);
  return name;
}

std::string stampedName(const std::string& base) {
  return freeName(fmt::format("{}-{}", base, static_cast<long long>(std::time(nullptr))));
}

// The store's mark for a store without one: any positive 31-bit number.
int32_t newMark() {
  std::random_device rd;
  std::uniform_int_distribution<int32_t> pick(1, INT32_MAX);
  return pick(rd);
}

Result<int64_t> userVersion(Db& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return fail(st.error());
  auto more = st->next();
  if (!more) return fail(more.error());
  return st->row().int64(0);
}

Error setUserVersion(Db& db, int64_t v) { return db.execScript(fmt::format("PRAGMA user_version = {}", v)); }

std::string movedWayBack(const std::string& path, const std::string& kept) {
  return fmt::format("every write the daemon acknowledged is copied to {1}: to go on with them, stop the daemon, "
                     "delete {0}-wal and {0}-shm if they are there and move {1} to {0}; restarted without that, the "
                     "daemon works on the file now at that path",
                     path, kept);
}

std::string rewrittenWayBack(const std::string& path, const std::string& kept) {
  return fmt::format("the daemon's last writes are in its log as changes to the content that was overwritten, "
                     "which would damage what is there now: the log is set aside as {1}, which fits only a copy of "
                     "{0} as it stood before it was overwritten (put it back as {0}-wal beside such a copy, with "
                     "the daemon stopped); restart the daemon to work on the file now at that path",
                     path, kept);
}

std::string unexplainedWayBack(const std::string& path) {
  return fmt::format("the daemon's log {}-wal is left in place: stop the daemon; its next start checks the file and "
                     "refuses it if it is damaged",
                     path);
}

}  // namespace

void setCommitRefusal(Error refusal) { commit_refusal = std::move(refusal); }

Error explainStoreFault(sqlite3* db, Error err) {
  if (db == nullptr || !isStoreFault(err)) return err;
  FileGuard* g = nullptr;
  {
    std::lock_guard lock(guards_mu);
    auto it = guards().find(db);
    if (it != guards().end()) g = it->second;
  }
  if (g == nullptr) return err;
  Error out = g->explainFault(err);
  store_fault = out;
  return out;
}

Error takeStoreFault() { return std::exchange(store_fault, Error()); }

Error takeCommitRefusal() { return std::exchange(commit_refusal, Error()); }

Error replacedStoreError(const std::string& path, std::string_view what, std::string_view where) {
  std::string text = fmt::format(
      "database {} was replaced while the daemon had it open ({}): writes are refused, so that none is "
      "acknowledged and then lost; {}",
      path, what, where);
  return Error::withPayload(text, StoreRefusal{text}, ErrStoreReplaced);
}

Result<std::unique_ptr<FileGuard>> FileGuard::open(std::string path) {
  std::unique_ptr<FileGuard> g(new FileGuard(std::move(path)));
  auto fd = openNoFollow(g->path_, O_RDONLY);
  if (!fd) return fail(fd.error());
  g->db_fd_ = *fd;
  struct stat st {};
  if (::fstat(g->db_fd_, &st) != 0) return fail(pathError("stat", g->path_));
  g->dev_ = static_cast<uint64_t>(st.st_dev);
  g->ino_ = static_cast<uint64_t>(st.st_ino);
  if (!g->readHeader(g->fixed_)) return fail(Error(fmt::format("read the header of {}: {}", g->path_, errnoError())));
  g->accepted_ = g->fixed_;
  g->mark_ = be32(g->fixed_.data() + kUserVersion);
  g->floor_ = be32(g->fixed_.data() + kCounter);
  if (auto shm = openNoFollow(g->path_ + "-shm", O_RDONLY)) g->shm_fd_ = *shm;
  g->noteLogFiles();
  g->seen_ = g->readIndex();
  // Without a watch (no inotify) every commit looks at the file.
  if (auto w = platform::FileWatch::watch(g->db_fd_, g->path_))
    g->watch_ = std::move(*w);
  else
    g->watch_error_ = w.error();
  return g;
}

void FileGuard::noteLogFiles() {
  struct stat st {};
  wal_ = ::stat((path_ + "-wal").c_str(), &st) == 0 ? FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}
                                                    : FileID{};
  shm_ = shm_fd_ >= 0 && ::fstat(shm_fd_, &st) == 0
             ? FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}
             : FileID{};
}

std::string FileGuard::logNameLost() const {
  const struct {
    const FileID& id;
    const char* suffix;
    const char* what;
  } files[] = {{wal_, "-wal", "its log"}, {shm_, "-shm", "its shared index"}};
  std::string out;
  for (const auto& f : files) {
    if (f.id.ino == 0) continue;
    const std::string name = path_ + f.suffix;
    struct stat st {};
    std::string found;
    if (::stat(name.c_str(), &st) != 0)
      found = fmt::format("{} {} was removed", f.what, name);
    else if (static_cast<uint64_t>(st.st_dev) != f.id.dev || static_cast<uint64_t>(st.st_ino) != f.id.ino)
      found = fmt::format("{} {} was replaced by another file", f.what, name);
    if (found.empty()) continue;
    out += out.empty() ? found : "; " + found;
  }
  return out;
}

FileGuard::~FileGuard() {
  if (shm_fd_ >= 0) ::close(shm_fd_);
  if (db_fd_ >= 0) ::close(db_fd_);
}

bool FileGuard::readHeader(Header& h) const {
  return ::pread(db_fd_, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size());
}

bool FileGuard::readSettledHeader(Header& h) const {
  if (!readHeader(h)) return false;
  for (int i = 0; i < 5; ++i) {
    Header again;
    if (!readHeader(again)) return false;
    if (again == h) return true;
    h = again;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

FileGuard::Index FileGuard::readIndex() const {
  Index idx;
  unsigned char b[kIndexRead];
  for (int i = 0; i < 5 && shm_fd_ >= 0; ++i) {
    if (::pread(shm_fd_, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) break;
    // A writer updates the second copy first: two that differ are caught mid-way.
    if (std::memcmp(b, b + kIndexCopy, kIndexCopy) != 0) continue;
    std::memcpy(idx.salts.data(), b + 32, 8);
    idx.frames = native32(b + 16);
    idx.backfilled = native32(b + 96);
    break;
  }
  return idx;
}

bool FileGuard::logHasPage1(const Header& h, const Index& idx) const {
  auto fd = openNoFollow(path_ + "-wal", O_RDONLY);  // the log carries no lock to lose
  if (!fd) return false;
  bool found = false;
  unsigned char head[kLogHeader];
  if (::pread(*fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head + 16, idx.salts.data(), 8) == 0) {
    const uint32_t page = be32(head + 8) == 1 ? 65536 : be32(head + 8);
    unsigned char frame[kFrameHeader + 100];
    for (off_t at = kLogHeader; !found; at += static_cast<off_t>(kFrameHeader + page)) {
      if (::pread(*fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) break;
      // A frame of an earlier log, left past the end of this one.
      if (std::memcmp(frame + 8, idx.salts.data(), 8) != 0) break;
      found = be32(frame) == 1 && std::memcmp(frame + kFrameHeader, h.data(), h.size()) == 0;
    }
  }
  ::close(*fd);
  return found;
}

FileGuard::Found FileGuard::judge(const Header& h, bool log_restarted, std::string& what) {
  if (!sameFixed(h, fixed_)) {
    what = "another program wrote over its content: what is there now is not an SQLite database of its kind";
    return Found::Rewritten;
  }
  const uint32_t mark = be32(h.data() + kUserVersion), counter = be32(h.data() + kCounter);
  if (mark == mark_ && counter >= floor_) {
    accepted_ = h;
    return Found::Nothing;
  }
  // A VACUUM or a restore through SQLite by another connection.
  if (logHasPage1(h, readIndex())) {
    accepted_ = h;
    mark_ = mark;
    floor_ = counter;
    floor_due_ = true;
    return Found::Nothing;
  }
  if (log_restarted) {
    what = "its header changed in a way that its log does not explain";
    return Found::Unexplained;
  }
  what = mark != mark_ ? std::string("another program wrote over its content: it now holds another database")
                       : fmt::format("another program wrote over its content: it now holds an older copy of it "
                                     "(change counter {} below {})",
                                     counter, floor_);
  return Found::Rewritten;
}

FileGuard::Found FileGuard::check(bool force) {
  // Nothing written into the file, nothing renamed in its folder: nothing
  // to look at.
  if (!watch_.changed() && !force) return Found::Nothing;
  std::string what;
  Found found = Found::Nothing;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    what = "it cannot be found there any more: " + pathError("stat", path_).message();
    found = Found::Moved;
  } else if (static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_) {
    what = "another file now has its name";
    found = Found::Moved;
  } else {
    // Kept until the operation writes the log back (settle).
    if (std::string lost = logNameLost(); !lost.empty()) log_lost_ = std::move(lost);
    // The header first: a checkpoint that wrote it began before the index
    // is read, so the frames it copied are in the log that index names.
    Header h;
    const bool read = readHeader(h);
    const Index idx = readIndex();
    const bool restarted = idx.salts != seen_.salts;
    // Another connection wrote back into the file or started the log over.
    if (restarted || idx.backfilled != seen_.backfilled) floor_due_ = true;
    seen_ = idx;
    // All of it in the file: this connection's commit may start it over.
    if (idx.backfilled == idx.frames) may_restart_ = true;
    if (read && h == accepted_) return Found::Nothing;
    if (!read || !readSettledHeader(h)) {
      what = "its header cannot be read: " + errnoError().message();
      found = Found::Unexplained;
    } else if (h == accepted_) {
      return Found::Nothing;
    } else {
      found = judge(h, restarted, what);
    }
  }
  if (found == Found::Nothing) return found;
  what_ = what;
  if (found == Found::Moved) {
    kept_ = stampedName(path_ + ".rescued");
    refusal_ = replacedStoreError(path_, what, movedWayBack(path_, kept_));
  } else if (found == Found::Rewritten) {
    kept_ = stampedName(path_ + "-wal.replaced");
    refusal_ = replacedStoreError(path_, what, rewrittenWayBack(path_, kept_));
  } else {
    refusal_ = replacedStoreError(path_, what, unexplainedWayBack(path_));
  }
  return found;
}

int FileGuard::commitHook(void* self) {
  auto* g = static_cast<FileGuard*>(self);
  if (g->own_statement_) return 0;
  if (g->refusal_.ok()) g->pending_ = g->check();
  if (g->refusal_.ok()) {
    // Found at this commit, the log without a name takes it: the operation
    // writes it back into the file before it answers. Once that failed,
    // nothing more goes into it.
    if (g->log_lost_.empty() || !g->log_kept_failed_) return 0;
    setCommitRefusal(Error::withPayload(g->logRefusalText(), StoreRefusal{g->logRefusalText()}, ErrStoreLogLost));
    return 1;
  }
  // A non-zero answer turns the commit into a rollback.
  setCommitRefusal(g->refusal_);
  return 1;
}

Error FileGuard::explainFault(const Error& err) {
  if (own_statement_) return err;
  if (refusal_.ok()) {
    const Found found = check(true);
    if (found == Found::Nothing) return err;
    pending_ = found;
  }
  return refusal_;
}

int FileGuard::authorize(void* self, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_PRAGMA:
      return SQLITE_OK;
    default:
      // Refused as it is prepared, before it reads a page of the content
      // that is now under the name.
      setCommitRefusal(static_cast<FileGuard*>(self)->refusal_);
      return SQLITE_DENY;
  }
}

int FileGuard::walHook(void* self, sqlite3*, const char*, int pages) {
  auto* g = static_cast<FileGuard*>(self);
  // A commit starts the log over only when all of it was in the file as the
  // transaction began; the new salts are then this connection's doing.
  if (g->may_restart_) {
    g->seen_ = g->readIndex();
    g->may_restart_ = false;
  }
  if (pages >= kCheckpointPages) g->checkpoint_due_ = true;
  return SQLITE_OK;
}

Error FileGuard::install(Db& db) {
  sqlite3* h = db.handle();
  {
    std::lock_guard lock(guards_mu);
    guards()[h] = this;
  }
  sqlite3_commit_hook(h, &FileGuard::commitHook, this);
  // Takes the place of sqlite3_wal_autocheckpoint's hook.
  sqlite3_wal_hook(h, &FileGuard::walHook, this);
  if (mark_ == 0)
    if (Error e = setUserVersion(db, newMark()); !e.ok()) return wrap(e, "mark database {}", path_);
  // Another program's checkpoints never run beside this connection's writes,
  // nor its writes beside this connection's checkpoints.
  if (shm_fd_ >= 0)
    if (Error e = setShmFence(h, shm_fd_); !e.ok()) return wrap(e, "open database {}", path_);
  if (pending_ != Found::Nothing) return refusal_;
  checkpoint(db);
  return refusal_;
}

void FileGuard::uninstall(sqlite3* db) {
  {
    std::lock_guard lock(guards_mu);
    guards().erase(db);
  }
  (void)setShmFence(db, -1);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

void FileGuard::checkpoint(Db& db) {
  sqlite3* h = db.handle();
  auto v = userVersion(db);
  if (!page1_rewritten_ && v) {
    // Page 1 as it is now on disk, not as this connection last read it, so
    // that the re-set writes a counter above every earlier one.
    (void)sqlite3_db_release_memory(h);
    page1_rewritten_ = setUserVersion(db, *v).ok();
  }
  if (pending_ != Found::Nothing) return;
  // After the re-set, whose commit found the log as long as before.
  checkpoint_due_ = false;
  int log = 0, done = 0;
  // What SQLite's automatic checkpoint does; a busy reader only delays it.
  // The watch would be told of every page it writes; the next commit looks
  // at the file instead.
  watch_.pause();
  const int rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  watch_.resume();
  seen_ = readIndex();
  if (seen_.backfilled == seen_.frames) may_restart_ = true;
  if (rc != SQLITE_OK || !page1_rewritten_ || !v || done != log) return;
  Header now;
  if (!readHeader(now) || !sameFixed(now, fixed_) || be32(now.data() + kUserVersion) != static_cast<uint32_t>(*v) ||
      be32(now.data() + kCounter) < floor_)
    return;  // the next commit looks at it
  accepted_ = now;
  mark_ = static_cast<uint32_t>(*v);
  floor_ = be32(now.data() + kCounter);
  floor_due_ = false;
  page1_rewritten_ = false;
}

std::string FileGuard::logRefusalText() const {
  return fmt::format("database {}: {} while the daemon had it open, and writing what the log held back into the "
                     "database file and starting the log over failed: writes are refused until that is done, so "
                     "that none is acknowledged into a log that a crash would lose; close every other program that "
                     "has {} open",
                     path_, log_lost_, path_);
}

void FileGuard::keepLog(Db& db) {
  sqlite3* h = db.handle();
  const std::string found = log_lost_;
  const bool retry = log_kept_failed_;
  own_statement_ = true;
  // The guard's own writes into the file: the next commit looks at it.
  watch_.pause();
  Error failed;
  int wait_ms = 0;
  if (auto st = db.prepare("PRAGMA busy_timeout"); st && st->next().value_or(false))
    wait_ms = static_cast<int>(st->row().int64(0));
  // Tried again at every operation: then no waiting for another program.
  if (retry) sqlite3_busy_timeout(h, 0);
  // The connection still reads the log it has open: every frame of it goes
  // into the file, synced.
  int log = 0, done = 0;
  if (int rc = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_FULL, &log, &done); rc != SQLITE_OK)
    failed = db.errorFor(rc);
  else if (log != done)
    failed = Error(fmt::format("{} of the log's {} frames were written back", done, log));
  // Out of WAL mode SQLite closes its log and index (and deletes what has
  // their names); back in it, the next read opens new ones under the names.
  // Another program that has the store open keeps it from switching.
  auto journal = [&](std::string_view mode) -> Error {
    auto st = db.prepare(fmt::format("PRAGMA journal_mode={}", mode));
    if (!st) return st.error();
    auto row = st->next();
    if (!row) return row.error();
    if (std::string now = *row ? st->row().text(0) : ""; now != mode)
      return Error(fmt::format("the journal stayed in {} mode", now));
    return Error();
  };
  sqlite3_busy_timeout(h, 0);
  // Out of WAL mode the index the fence locks is gone; it is set again on
  // the index that the journal's return opens.
  (void)setShmFence(h, -1);
  Error left = failed.ok() ? journal("delete") : failed;
  Error back = journal("wal");
  if (failed.ok()) failed = left.ok() ? back : left;
  sqlite3_busy_timeout(h, wait_ms);
  (void)userVersion(db);
  // Only once SQLite let go of the old index (it left WAL mode and came
  // back): closing a descriptor of the index it still uses would drop its
  // locks on it.
  if (left.ok() && back.ok())
    if (auto shm = openNoFollow(path_ + "-shm", O_RDONLY)) {
      if (shm_fd_ >= 0) ::close(shm_fd_);
      shm_fd_ = *shm;
    }
  if (shm_fd_ >= 0) (void)setShmFence(h, shm_fd_);
  watch_.resume();
  own_statement_ = false;
  noteLogFiles();
  seen_ = readIndex();
  may_restart_ = seen_.backfilled == seen_.frames;
  // The file as the guard's own switch left it (its counter above every
  // earlier one; out of WAL mode its format bytes say so): the new floor.
  Header now;
  if (readHeader(now) && be32(now.data() + kUserVersion) == mark_ && be32(now.data() + kCounter) >= floor_) {
    fixed_ = now;
    accepted_ = now;
    floor_ = be32(now.data() + kCounter);
    page1_rewritten_ = false;
    floor_due_ = false;
    checkpoint_due_ = false;
  }
  std::string note;
  const bool kept = failed.ok() && logNameLost().empty();
  if (kept) {
    log_lost_.clear();
    log_kept_failed_ = false;
    note = fmt::format("database {}: {} while the daemon had it open: every write the log held was written back "
                       "into the database file and the log started over as {}-wal",
                       path_, found, path_);
  } else {
    log_kept_failed_ = true;
    if (failed.ok()) failed = Error(logNameLost());
    note = logRefusalText() + " (" + failed.message() + ")";
    if (retry) return;  // said when it first failed
  }
  log_note_ = note;
  if (onLogLost) onLogLost(note, kept);
}

void FileGuard::rescue(Db& db, std::string& note) {
  Error e;
  if (auto fd = openNoFollow(kept_, O_WRONLY | O_CREAT | O_EXCL); !fd) {
    e = fd.error();
  } else {
    ::close(*fd);
    // The connection reads its own file and log, whatever the path names now.
    auto st = db.prepare("VACUUM INTO ?");
    if (!st) e = st.error();
    if (e.ok()) e = st->bindText(1, kept_);
    if (e.ok())
      if (auto r = st->next(); !r) e = r.error();
    if (!e.ok()) (void)std::remove(kept_.c_str());
  }
  if (e.ok()) {
    note = "every acknowledged write was copied to " + kept_;
  } else {
    note = fmt::format("copying the acknowledged writes to {} failed: {}", kept_, e.message());
    refusal_ = replacedStoreError(
        path_, what_,
        fmt::format("copying the writes the daemon acknowledged to {} failed ({}): they are only in the daemon's own "
                    "file; if it was moved rather than deleted, stop the daemon and move it back to {}",
                    kept_, e.message(), path_));
  }
  // The log belongs to the file the connection still has open: written back
  // into it and emptied, it cannot be replayed onto the file that now has
  // the name.
  if (Error c = db.execScript("PRAGMA wal_checkpoint(TRUNCATE)"); c.ok())
    note += "; the log was written back into the daemon's own file and emptied";
  else
    note += "; writing the log back into the daemon's own file failed: " + c.message();
}

void FileGuard::setLogAside(Db& db, std::string& note) {
  // The content now under the name is someone else's: the connection's log
  // must never be written into it, neither at close nor by the next daemon,
  // which would replay a log it found beside the file.
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const std::string wal = path_ + "-wal";
  if (std::rename(wal.c_str(), kept_.c_str()) == 0) {
    note = "the daemon's log was set aside as " + kept_;
    return;
  }
  const Error e = errnoError();
  note = "setting the daemon's log " + wal + " aside failed: " + e.message();
  refusal_ = replacedStoreError(path_, what_,
                                fmt::format("setting the daemon's log {0} aside failed ({1}): stop the daemon and "
                                            "move {0} away before it starts again, or it is replayed onto the file "
                                            "now at that path",
                                            wal, e.message()));
}

void FileGuard::lookAtLog() {
  watch_.absorb();
  if (!refusal_.ok() || pending_ != Found::Nothing || !log_lost_.empty()) return;
  // Only the names: a header read while another program writes the file is
  // left to the next commit.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != ino_ ||
      static_cast<uint64_t>(st.st_dev) != dev_)
    return;
  log_lost_ = logNameLost();
}

void FileGuard::retryLog(Db& db) {
  if (log_kept_failed_ && pending_ == Found::Nothing && refusal_.ok() && sqlite3_get_autocommit(db.handle()) != 0)
    keepLog(db);
}

void FileGuard::settle(Db& db) {
  if (pending_ == Found::Nothing && refusal_.ok() && !log_lost_.empty() && !log_kept_failed_ &&
      sqlite3_get_autocommit(db.handle()) != 0)
    keepLog(db);
  if (pending_ == Found::Nothing && refusal_.ok() && (checkpoint_due_ || floor_due_) &&
      sqlite3_get_autocommit(db.handle()) != 0)
    checkpoint(db);
  if (pending_ == Found::Nothing) return;
  const Found found = std::exchange(pending_, Found::Nothing);
  std::string note;
  own_statement_ = true;
  if (found == Found::Moved) {
    rescue(db, note);
  } else if (found == Found::Rewritten) {
    setLogAside(db, note);
  } else {
    // Nothing is undone that cannot be undone: the next start reads the log
    // with the file and checks them.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    note = "the daemon's log " + path_ + "-wal was left in place";
  }
  own_statement_ = false;
  // Setting it expires every prepared statement: each is prepared again,
  // and a write is then refused.
  sqlite3_set_authorizer(db.handle(), &FileGuard::authorize, this);
  if (onReplaced) onReplaced(refusal_, note);
}

std::vector<std::string> setAsideNotices(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string base = p.filename().string();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(base + ".rescued-") || name.starts_with(base + "-wal.replaced-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::string file = (p.parent_path() / name).string();
    if (name.starts_with(base + ".rescued-"))
      out.push_back(fmt::format("{1} is a copy of the store that the daemon made when {0} was replaced while it ran, "
                                "with every write it had acknowledged: to go on with them, stop the daemon, delete "
                                "{0}-wal and {0}-shm if they are there and move {1} to {0}; or delete {1} once it is "
                                "not needed",
                                path, file));
    else
      out.push_back(fmt::format("{1} is the daemon's log, set aside when {0} was written over while the daemon ran: "
                                "it holds the daemon's last acknowledged writes as changes to {0} as it stood before "
                                "it was overwritten and fits only that file: put it back as {0}-wal beside such a "
                                "copy, with the daemon stopped; or delete {1} once it is not needed",
                                path, file));
  }
  return out;
}

}  // namespace tv::store
