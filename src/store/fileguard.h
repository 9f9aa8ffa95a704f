// The database file under an open store. Before a write is committed (in
// SQLite's commit hook) the guard checks that the path still names the file
// the store opened and that nobody else wrote over its bytes: a database
// moved or copied over tellvane.db while the daemon runs would otherwise take
// writes that are acknowledged and then gone (they went into a file that no
// longer has the name, or under a content that is not theirs), and its log
// (-wal) would later be replayed onto the other file and damage it. Once the
// file is found replaced every later write is refused with the same error,
// as it is prepared (an authorizer), before it reads a page of what is now
// under the name; reads go on.
//
// What is compared is what the file holds, never its time stamps or size
// (touch, chmod, a backup tool reading it change nothing). A commit costs one
// non-blocking read of a watch (platform/filewatch.h) while nothing was
// written into the file and no entry of its folder was created, removed or
// renamed (the guard's own checkpoints pause the watch of the content and
// count as such a report); after such a report the commit looks at:
//  - the file's identity: the device and inode the store opened, against
//    the path (a stat);
//  - its header, the first 100 bytes of page 1, read through a descriptor
//    the guard keeps open. SQLite writes the file, in WAL mode,
//    only when a checkpoint copies pages of the log into it; page 1 then
//    comes from a frame of the log. The guard keeps the header it last
//    accepted; a header still the same costs nothing more. A changed one is
//    accepted when it is this store's: SQLite's magic, page size and file
//    format as at open, the store's mark (the header's user version, a
//    random number given to a store that has none, which SQLite's checkpoints,
//    VACUUM and backups keep) and a change counter (offset 24) at or above the
//    floor. Else it is accepted only when a frame of page 1 in the current log
//    holds exactly that header (a VACUUM or a restore through SQLite by
//    another connection, which may lower the counter or change the mark).
//
// The floor. SQLite writes the change counter only into a page 1 that a
// transaction changes, and a connection adds one to the counter of page 1 as
// it last read it from disk, so its own commits may write the same counter
// over and over. At each of its checkpoints (taking the place of SQLite's
// automatic one, at the same 1,000 pages) the guard makes the counter move:
// it lets page 1 be read afresh (sqlite3_db_release_memory), re-sets the user
// version to the value it has (which writes page 1 and changes no meaning),
// then checkpoints; when that checkpoint wrote the whole log into the file,
// the file's counter is above every page 1 written before, and is the new
// floor. A copy of the store taken before that checkpoint, put over the
// file, has a lower counter and is caught; another store has another mark.
//
// Another connection's checkpoint (the sqlite3 shell, a backup tool, any
// mode) only ever copies the log's own frames: their page 1 holds the mark
// and a counter at or above the floor, so it is never refused, also while it
// is half done (a header read while it is being written is read again before
// anything is refused). But what it wrote into the file is then protected by
// no floor: once the whole log is in the file and the log starts over, a copy
// taken after the guard's last checkpoint and put over the file would lose
// it. The guard sees such a checkpoint in the shared index (<path>-shm: the
// log's salts, which change when it starts over, and how far it was written
// back), compared with what the index said after the guard's own last commit
// or checkpoint, and makes a new floor right after the operation in which it
// saw it.
//
// What is not caught: a write through a memory mapping or from another
// machine (a network file system), which the watch does not report (without
// a watch, every commit looks); a copy taken after the guard's last floor put over a
// file that another connection checkpointed meanwhile (until the guard sees
// that checkpoint, at most one operation later, or for good when it happened
// between the store's own commit and the look at the index after it); a copy
// read while a checkpoint was writing into the file (a torn copy, which no
// backup of a live SQLite file should be); content written over pages other
// than page 1 only (page 1 untouched): the header is all that is read.
//
// The log and the shared index beside the file. SQLite keeps writing into
// the -wal it has open; a -wal removed (a clean-up script, a person who takes
// it for a temporary file) or renamed leaves the connection writing into a
// log without a name, which a crash of the daemon throws away, and a -shm
// removed leaves this connection's index and locks where another process
// does not find them. When the watch reports a change of the folder's
// entries, the commit also compares what the names -wal and -shm lead to with
// the files the connection has open; when either lost its name, the
// operation that found it writes the whole log into the file through the
// connection (which still reads the log without a name) and starts SQLite's
// log over under its names (the journal switched to DELETE and back to WAL),
// before anything is acknowledged. While that cannot be done (another
// process holds the store) every commit is refused with ErrStoreLogLost, and
// the next operation tries again.
//
// What was acknowledged is never thrown away. A file moved away or replaced
// by another (another inode at the path, or none): the daemon's own file is
// still open, so a complete copy of it with its log (VACUUM INTO) is written
// beside the path as <path>.rescued-<unix seconds>, then the log is written
// back into the daemon's own file and emptied, so that it can never be
// replayed onto the file now at the path. Content written over the same file:
// the log's frames are changes to the content that is gone and would damage
// what is there now, so the log is set aside as <path>-wal.replaced-<unix
// seconds> and no checkpoint runs at close. A changed header that neither
// test explains while the log started over since the guard's last look (a
// frame that could have explained it is gone): writes are refused, the log
// stays where it is. The refusal, the daemon's alert and, at the next start,
// setAsideNotices say where the acknowledged writes are and how to bring them
// back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/filewatch.h"

struct sqlite3;

namespace tv::store {

class Db;

// A database file replaced while the store had it open; compared by
// identity through any wrapping.
extern const Error ErrStoreReplaced;  // "database was replaced while in use"

// What a caller whose write was refused is told: the refusal's own text,
// which names the file, what happened, where the acknowledged writes are and
// the way back. Carried by the refusal (Error::as<StoreRefusal>), so that
// layers which wrap it can still answer with it.
struct StoreRefusal {
  std::string text;
};

// A write refused while the store's log, removed beside it, is not yet
// written back into the file; compared by identity through any wrapping.
extern const Error ErrStoreLogLost;  // "database log was removed while in use"

// "database <path> was replaced while the daemon had it open (<what>):
// writes are refused, so that none is acknowledged and then lost; <where>",
// carrying ErrStoreReplaced and a StoreRefusal. `where` says where the
// acknowledged writes are and how to bring them back.
Error replacedStoreError(const std::string& path, std::string_view what, std::string_view where);

class FileGuard {
 public:
  // Guards `path`, the file the connection has open, as it stands now; keeps
  // a descriptor of it and of <path>-shm.
  static Result<std::unique_ptr<FileGuard>> open(std::string path);
  // Closes its descriptors: only once the connection is closed (see db_fd_).
  ~FileGuard();
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

  // Gives the store its mark when it has none, makes the first floor and
  // sets the commit and WAL hooks on the connection; the guard must outlive
  // them (or clear them with uninstall).
  Error install(Db& db);
  void uninstall(sqlite3* db);

  // After an operation, under the connection's lock, outside any
  // transaction: when the file was just found replaced, keeps the
  // acknowledged writes and the connection's log as the header above says,
  // then tells `onReplaced` once; else runs a checkpoint that is due or
  // makes a new floor after another connection's checkpoint.
  void settle(Db& db);

  // For a thread that waits for the watch's reports (pollFd, -1 without a
  // watch): under the connection's lock, takes them (the next commit still
  // looks at the file) and compares the log's names at once, so that a log
  // removed beside an idle store is written back without waiting for a
  // write; the operation's settle does it.
  int watchPollFd() const { return watch_.pollFd(); }
  void lookAtLog();

  // Before an operation, under the connection's lock: while the log
  // without a name could not be written back, tries again.
  void retryLog(Db& db);

  // The refusal once the file was found replaced, else success.
  const Error& refusal() const { return refusal_; }

  // Told once, with the refusal and what was done with the log.
  std::function<void(const Error& refusal, const std::string& log_note)> onReplaced;
  // Told each time the log or the shared index was found without its name,
  // with what was found and what was done; `kept` when the log was written
  // back and started over, else writes are refused until it is.
  std::function<void(const std::string& note, bool kept)> onLogLost;
  // The last note told onLogLost, "" before any.
  const std::string& logNote() const { return log_note_; }

  // Why the guard has no watch (it then looks at the file at every commit),
  // else success.
  const Error& watchError() const { return watch_error_; }

  // A statement of the connection failed with `err`. When SQLite's code says
  // that the file could not be read or written as a database (isStoreFault),
  // the guard looks at the file now, whatever its watch said: the file found
  // replaced gives the refusal (settled as at a commit), a refusal made
  // before is given as it is; else `err` unchanged.
  Error explainFault(const Error& err);

  // The guard's pages in the log at which it checkpoints (SQLite's own 1,000).
  static constexpr int kCheckpointPages = 1000;

 private:
  enum class Found { Nothing, Moved, Rewritten, Unexplained };
  using Header = std::array<unsigned char, 100>;
  // The shared index's header as this process reads it.
  struct Index {
    std::array<unsigned char, 8> salts{};  // change whenever the log starts over
    uint32_t frames = 0;                   // valid frames in the log
    uint32_t backfilled = 0;               // frames written back into the file
  };

  explicit FileGuard(std::string path) : path_(std::move(path)) {}
  static int commitHook(void* self);
  static int walHook(void* self, sqlite3* db, const char* name, int pages);
  // Once refused: every statement but reads, transactions and pragmas.
  static int authorize(void* self, int action, const char*, const char*, const char*, const char*);
  // The commit hook's look at the file (also without a report of the watch
  // when `force`); sets refusal_ on a replacement, log_lost_ when the log or
  // the index lost its name.
  Found check(bool force = false);
  // What the names <path>-wal and <path>-shm lead to, against the files the
  // connection writes: "" when both are its own.
  std::string logNameLost() const;
  // The log written back into the file and started over under its names.
  void keepLog(Db& db);
  // The identities of the -wal and -shm the connection has open now.
  void noteLogFiles();
  Found judge(const Header& h, bool log_restarted, std::string& what);
  bool readHeader(Header& h) const;
  // Two reads that agree (a checkpoint may be writing page 1), at most a few.
  bool readSettledHeader(Header& h) const;
  Index readIndex() const;
  // Whether a frame of page 1 in the current log starts with `h`.
  bool logHasPage1(const Header& h, const Index& idx) const;
  // Page 1 read afresh and re-set, then a checkpoint; a new floor when it
  // wrote the whole log back.
  void checkpoint(Db& db);
  void rescue(Db& db, std::string& note);
  // Why a commit is refused while the log without a name could not be kept.
  std::string logRefusalText() const;
  void setLogAside(Db& db, std::string& note);

  std::string path_;
  // The database file and <path>-shm, opened once and read with pread.
  // Never opened and closed again while the connection lives: closing any
  // descriptor of a file drops every POSIX lock the process holds on it,
  // SQLite's locks of the database and of the shared index included, and
  // another process would then take the index for a stale one and rebuild
  // it under this connection's mapping.
  int db_fd_ = -1;
  int shm_fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
  struct FileID {
    uint64_t dev = 0, ino = 0;  // ino 0: not known
  };
  FileID wal_, shm_;           // the log and the index the connection has open
  platform::FileWatch watch_;  // the file and its folder
  Error watch_error_;
  Header fixed_{};     // as at open: magic, page size, file format
  Header accepted_{};  // the header last found sound
  uint32_t floor_ = 0;
  uint32_t mark_ = 0;
  Index seen_;                  // the index after the guard's own last commit or checkpoint
  bool checkpoint_due_ = false;  // the log passed kCheckpointPages
  bool floor_due_ = false;       // another connection wrote into the file
  bool page1_rewritten_ = false;  // re-set since the last floor, not yet written back
  bool may_restart_ = false;     // the whole log was in the file at the last look
  bool own_statement_ = false;   // the guard's own statements pass the hook
  Error refusal_;
  Found pending_ = Found::Nothing;  // found by the hook, not yet settled
  std::string what_;                // what was found
  std::string kept_;                // where the acknowledged writes go
  std::string log_lost_;            // what was found of the log's names; "" when nothing
  bool log_kept_failed_ = false;    // the last keepLog could not start the log over
  std::string log_note_;
};

// The files a guard left beside the store at `path` (<path>.rescued-* and
// <path>-wal.replaced-*), each with what it holds and how to bring it back;
// said by the daemon at every start until they are moved away.
std::vector<std::string> setAsideNotices(const std::string& path);

// Hands the commit hook's refusal to the error that SQLite's refused commit
// comes back as (on the same thread, right after). sqlite.cpp takes it.
void setCommitRefusal(Error refusal);
Error takeCommitRefusal();

// A statement's error `err` on connection `db`: given to the connection's
// guard when it has one and `err` is a store fault (FileGuard::explainFault),
// else unchanged. sqlite.cpp calls it for every failure.
Error explainStoreFault(sqlite3* db, Error err);
// The last store fault met on this thread by a guarded connection's
// statement, as explainStoreFault gave it, and forgets it: a caller that
// answers for a whole request takes it before and after (http/handler.cpp).
Error takeStoreFault();

}  // namespace tv::store
