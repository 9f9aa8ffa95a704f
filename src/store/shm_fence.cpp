#include "store/shm_fence.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tv::store {

namespace {

constexpr const char* kVfsName = "tellvane-fenced";
// SQLite's lock numbers in the shared index (WAL_WRITE_LOCK, WAL_CKPT_LOCK);
// the unix VFS keeps lock n on byte 120 + n of the file.
constexpr int kWriteLock = 0;
constexpr int kCheckpointLock = 1;
constexpr off_t kFirstLockByte = 120;
constexpr unsigned kWrite = 1u << kWriteLock;
constexpr unsigned kCheckpoint = 1u << kCheckpointLock;
// Our own file-control code: "TV" and 1, far from SQLite's.
constexpr int kSetFenceOp = 0x54560001;

struct FencedFile {
  sqlite3_file base;   // first: SQLite sees this
  sqlite3_file* real;  // the unix VFS's file, in the same allocation
  int fd;              // the shared index, for the fence's locks; -1 for none
  unsigned held;       // of kWrite | kCheckpoint, the connection's own exclusive locks
  unsigned fenced;     // of kWrite | kCheckpoint, the bytes the fence holds
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs fenced_vfs;
sqlite3_io_methods with_shm;     // for a file of a VFS that has shared memory
sqlite3_io_methods without_shm;  // for one that has not (version 1)

FencedFile* fenced(sqlite3_file* f) { return reinterpret_cast<FencedFile*>(f); }
sqlite3_file* realOf(sqlite3_file* f) { return fenced(f)->real; }

bool lockByte(int fd, short type, int lock) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kFirstLockByte + lock;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The fence that goes with the connection's own locks: the lock that may
// not run beside the one it holds alone.
unsigned fenceFor(unsigned held) {
  if (held == kWrite) return kCheckpoint;
  if (held == kCheckpoint) return kWrite;
  return 0;
}

// Brings the fence's locks to `want`; false when another connection holds
// one that was to be taken (those before it are kept, as `fenced` says).
bool setFence(FencedFile* f, unsigned want) {
  for (int lock : {kWriteLock, kCheckpointLock}) {
    const unsigned bit = 1u << lock;
    if ((f->fenced & bit) && !(want & bit)) {
      (void)lockByte(f->fd, F_UNLCK, lock);
      f->fenced &= ~bit;
    }
  }
  for (int lock : {kWriteLock, kCheckpointLock}) {
    const unsigned bit = 1u << lock;
    if (!(f->fenced & bit) && (want & bit)) {
      if (!lockByte(f->fd, F_RDLCK, lock)) return false;
      f->fenced |= bit;
    }
  }
  return true;
}

// Another connection's checkpoint, or write, holds its lock for a few
// milliseconds at most: a short wait for it here takes the place of
// SQLite's busy handler, whose sleeps start at a millisecond.
bool setFenceWaiting(FencedFile* f, unsigned want) {
  if (setFence(f, want)) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  for (int tries = 0; std::chrono::steady_clock::now() < until; ++tries) {
    if (tries < 8)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (setFence(f, want)) return true;
  }
  return false;
}

void dropFence(FencedFile* f) {
  if (f->fd >= 0) (void)setFence(f, 0);
  f->fenced = 0;
}

int shmLock(sqlite3_file* file, int offset, int n, int flags) {
  FencedFile* f = fenced(file);
  auto real = [&](int how) { return f->real->pMethods->xShmLock(f->real, offset, n, how); };
  unsigned bits = 0;
  for (int lock : {kWriteLock, kCheckpointLock})
    if (lock >= offset && lock < offset + n) bits |= 1u << lock;
  if (f->fd < 0 || bits == 0 || !(flags & SQLITE_SHM_EXCLUSIVE)) return real(flags);
  if (flags & SQLITE_SHM_UNLOCK) {
    const int rc = real(flags);
    f->held &= ~bits;
    // Taking the other lock's fence while giving one back can only fail
    // once the work that needed it is done; it is taken again when needed.
    (void)setFence(f, fenceFor(f->held));
    return rc;
  }
  // The fence first, then the lock; a lock of the fence's own byte replaces
  // the fence's read lock there, which would refuse it.
  if (!setFenceWaiting(f, fenceFor(f->held | bits))) {
    (void)setFence(f, fenceFor(f->held));
    return SQLITE_BUSY;
  }
  const int rc = real(flags);
  if (rc == SQLITE_OK)
    f->held |= bits;
  else
    (void)setFence(f, fenceFor(f->held));
  return rc;
}

int fileControl(sqlite3_file* file, int op, void* arg) {
  FencedFile* f = fenced(file);
  if (op != kSetFenceOp) return f->real->pMethods->xFileControl(f->real, op, arg);
  dropFence(f);
  f->fd = *static_cast<int*>(arg);
  // Set between transactions, when the connection holds neither lock.
  if (f->fd >= 0 && !setFence(f, fenceFor(f->held))) return SQLITE_BUSY;
  return SQLITE_OK;
}

int fileClose(sqlite3_file* file) {
  FencedFile* f = fenced(file);
  dropFence(f);
  f->fd = -1;
  return f->real->pMethods->xClose(f->real);
}

int shmUnmap(sqlite3_file* file, int remove) {
  FencedFile* f = fenced(file);
  // The connection lets go of every lock of the index with its mapping.
  dropFence(f);
  f->held = 0;
  return f->real->pMethods->xShmUnmap(f->real, remove);
}

int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return realOf(f)->pMethods->xRead(realOf(f), buf, n, at); }
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return realOf(f)->pMethods->xWrite(realOf(f), buf, n, at);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return realOf(f)->pMethods->xTruncate(realOf(f), size); }
int fileSync(sqlite3_file* f, int flags) { return realOf(f)->pMethods->xSync(realOf(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int fileLock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int checkReserved(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int sectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int deviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
void shmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (realOf(f)->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return realOf(f)->pMethods->xFetch(realOf(f), at, n, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  if (realOf(f)->pMethods->iVersion < 3) return SQLITE_OK;
  return realOf(f)->pMethods->xUnfetch(realOf(f), at, p);
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FencedFile* f = fenced(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->fd = -1;
  f->held = 0;
  f->fenced = 0;
  f->base.pMethods = nullptr;
  const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  // On a failure SQLite calls xClose only when pMethods is set; the unix VFS
  // leaves its own unset then.
  if (f->real->pMethods == nullptr) return rc;
  const sqlite3_io_methods* m = f->real->pMethods;
  f->base.pMethods = m->iVersion >= 2 && m->xShmMap != nullptr ? &with_shm : &without_shm;
  return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return real_vfs->xAccess(real_vfs, name, flags, out); }
int fullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* dlOpen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void dlError(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*dlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, h, sym); }
void dlClose(sqlite3_vfs*, void* h) { real_vfs->xDlClose(real_vfs, h); }
int vfsRandomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int vfsSleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int currentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int lastError(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xGetLastError ? real_vfs->xGetLastError(real_vfs, n, out) : 0;
}
int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }
int setSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs->xSetSystemCall(real_vfs, name, p);
}
sqlite3_syscall_ptr getSystemCall(sqlite3_vfs*, const char* name) { return real_vfs->xGetSystemCall(real_vfs, name); }
const char* nextSystemCall(sqlite3_vfs*, const char* name) { return real_vfs->xNextSystemCall(real_vfs, name); }

void registerVfs() {
  real_vfs = sqlite3_vfs_find("unix");
  if (real_vfs == nullptr) real_vfs = sqlite3_vfs_find(nullptr);
  without_shm = sqlite3_io_methods{};
  without_shm.iVersion = 1;
  without_shm.xClose = fileClose;
  without_shm.xRead = fileRead;
  without_shm.xWrite = fileWrite;
  without_shm.xTruncate = fileTruncate;
  without_shm.xSync = fileSync;
  without_shm.xFileSize = fileSize;
  without_shm.xLock = fileLock;
  without_shm.xUnlock = fileUnlock;
  without_shm.xCheckReservedLock = checkReserved;
  without_shm.xFileControl = fileControl;
  without_shm.xSectorSize = sectorSize;
  without_shm.xDeviceCharacteristics = deviceCharacteristics;
  with_shm = without_shm;
  with_shm.iVersion = 3;
  with_shm.xShmMap = shmMap;
  with_shm.xShmLock = shmLock;
  with_shm.xShmBarrier = shmBarrier;
  with_shm.xShmUnmap = shmUnmap;
  with_shm.xFetch = fetch;
  with_shm.xUnfetch = unfetch;

  fenced_vfs = sqlite3_vfs{};
  fenced_vfs.iVersion = 3;
  fenced_vfs.szOsFile = static_cast<int>(sizeof(FencedFile)) + real_vfs->szOsFile;
  fenced_vfs.mxPathname = real_vfs->mxPathname;
  fenced_vfs.zName = kVfsName;
  fenced_vfs.xOpen = vfsOpen;
  fenced_vfs.xDelete = vfsDelete;
  fenced_vfs.xAccess = vfsAccess;
  fenced_vfs.xFullPathname = fullPathname;
  fenced_vfs.xDlOpen = dlOpen;
  fenced_vfs.xDlError = dlError;
  fenced_vfs.xDlSym = dlSym;
  fenced_vfs.xDlClose = dlClose;
  fenced_vfs.xRandomness = vfsRandomness;
  fenced_vfs.xSleep = vfsSleep;
  fenced_vfs.xCurrentTime = currentTime;
  fenced_vfs.xGetLastError = lastError;
  fenced_vfs.xCurrentTimeInt64 = currentTimeInt64;
  fenced_vfs.xSetSystemCall = setSystemCall;
  fenced_vfs.xGetSystemCall = getSystemCall;
  fenced_vfs.xNextSystemCall = nextSystemCall;
  (void)sqlite3_vfs_register(&fenced_vfs, 0);
}

}  // namespace

const char* fencedVfsName() {
  static std::once_flag once;
  std::call_once(once, registerVfs);
  return kVfsName;
}

Error setShmFence(sqlite3* db, int shm_fd) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs != &fenced_vfs)
    return Error("the connection was not opened through the fenced VFS");
  int fd = shm_fd;
  if (int rc = sqlite3_file_control(db, "main", kSetFenceOp, &fd); rc != SQLITE_OK)
    return Error(fmt::format("fence the shared index: {}", sqlite3_errstr(rc)));
  return Error();
}

}  // namespace tv::store
