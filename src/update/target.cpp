/*
 * Manages an installed executable and its sibling files through a descriptor of a root folder.
 * OpenInstalledTarget picks the root, OpenRootedTarget checks and opens it, and the resulting
 * RootedTarget uses names relative to it until Close. A replacement copies the source to a stage
 * beside the executable, renames the current file to its backup and then the stage into place,
 * undoing the first rename if the second fails. PlaceOrSwap and removeBackup take no lock
 * themselves; CleanupBackup shows the order Lock, work, Release, Close. Swap works on plain paths,
 * without root or copy.
 */
#include "update/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "platform/fileat.h"
#include "platform/proc.h"
#include "update/publish.h"

namespace tv::update {

namespace {

namespace fs = std::filesystem;

// Bounds the redraws after a name collision, so that creating a probe or stage cannot loop
// forever.
constexpr int kNameTries = 16;
// Random bytes per name; each becomes two hex digits, 24 in all.
constexpr size_t kNameBytes = 12;

// Returned by operations that need the root when there is none: after Close, or on a
// default-constructed target.
const Error errTargetClosed = Error::sentinel("rooted executable target is closed");

bool missing(const Error& e) { return errnoOf(e) == ENOENT; }

// Copies the whole of `from` into `to`.
Error copyAll(const platform::DirFd& from, const platform::DirFd& to) {
  for (;;) {
    // Reads at most 1 MiB at a time, so memory use does not grow with the executable; an empty
    // chunk marks the end.
    auto chunk = platform::readUpTo(from, 1 << 20);
    if (!chunk) return chunk.error();
    if (chunk->empty()) return Error();
    if (Error e = platform::writeAll(to, *chunk, false); !e.ok()) return e;
  }
}

}  // namespace

std::string RootedTarget::executableName() const { return baseOf(relative_); }

std::string RootedTarget::besideExecutable(std::string_view name) const {
  size_t slash = relative_.find_last_of('/');
  if (slash == std::string::npos) return std::string(name);
  // The slash is kept: for "bin/tellvane" the name "x" becomes "bin/x", and for a bare "tellvane"
  // it stays "x".
  return relative_.substr(0, slash + 1) + std::string(name);
}

Error RootedTarget::ensureExecutableFolder() const {
  size_t slash = relative_.find_last_of('/');
  // A bare name lives in the root itself, which OpenRootedTarget has already created.
  if (slash == std::string::npos) return Error();
  return root_->mkdirAll(relative_.substr(0, slash), 0755);
}

Error RootedTarget::Close() {
  if (!root_) return Error();
  Error e = root_->close();
  // The root is dropped even when closing failed, so a second Close returns success instead of
  // closing again.
  root_.reset();
  return e;
}

Result<std::unique_ptr<ApplyLock>> RootedTarget::Lock() const {
  if (!root_) return fail(errTargetClosed);
  if (Error e = ensureExecutableFolder(); !e.ok()) return fail(wrap(e, "create executable directory below trusted root"));
  // Without O_EXCL a lock file that already exists is opened, so that successive holders can meet
  // on the same file.
  auto f = platform::openFileBeneath(*root_, besideExecutable(executableName() + ".lock"), O_RDWR | O_CREAT, 0600);
  if (!f) return fail(wrap(f.error(), "open rooted executable lock"));
  // The lock owns its descriptor from here on; the open file stays the same.
  int fd = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(errnoError(), "open rooted executable lock"));
  return lockApplyOpenFile(fd, target_path_ + ".lock");
}

Result<bool> RootedTarget::Exists() const {
  if (!root_) return fail(errTargetClosed);
  auto st = root_->lstat(relative_);
  // Only ENOENT means "not there". Other errors are returned, because placeOrSwapWithCommit would
  // otherwise treat an unreadable target as a first install and make no backup.
  if (!st && missing(st.error())) return false;
  if (!st) return fail(wrap(st.error(), "inspect rooted executable target"));
  // A link, even one that stays below the root, is never followed.
  if (S_ISLNK(st->st_mode)) return fail(wrap(pathError("lstat", relative_, ELOOP), "inspect rooted executable target"));
  if (!S_ISREG(st->st_mode)) return fail(errorf("rooted executable target {} is not a regular file", target_path_));
  return true;
}

// Creates a real file instead of reading mode bits, which say nothing of a read-only mount.
Error RootedTarget::CheckWritable() const {
  if (!root_) return errTargetClosed;
  if (Error e = ensureExecutableFolder(); !e.ok()) return wrap(e, "create rooted executable directory");
  for (int i = 0; i < kNameTries; ++i) {
    auto hex = randomHex(kNameBytes);
    if (!hex) return wrap(hex.error(), "generate rooted write probe name");
    std::string probe = besideExecutable(".tellvane-write-" + *hex);
    auto f = root_->createExclusive(probe, 0600);
    if (!f && errnoOf(f.error()) == EEXIST) continue;
    if (!f) return wrap(f.error(), "create rooted write probe");
    Error closed = wrap(f->close(), "close rooted write probe");
    // Removal is tried even after a failed close, and both errors are reported. A probe that has
    // already gone counts as removed.
    Error removed = root_->remove(probe);
    if (missing(removed)) removed = Error();
    return Error::join({closed, wrap(removed, "remove rooted write probe")});
  }
  // Reached only when all 16 names were taken.
  return Error("allocate unique rooted write probe");
}

Error RootedTarget::removeBackup() const {
  if (!root_) return errTargetClosed;
  Error e = root_->remove(relative_ + ".old");
  if (e.ok() || missing(e)) return Error();
  return wrap(e, "remove rooted executable backup");
}

// Copies `source` into a new file beside the executable, so that the later rename stays within one
// folder. For "bin/tellvane" and kind "stage" the name is "bin/.tellvane.stage-" plus the digits.
// The caller owns the returned file and must rename or remove it.
Result<std::string> RootedTarget::stageReader(const platform::DirFd& source, std::string_view kind) const {
  if (!root_) return fail(errTargetClosed);
  if (Error e = ensureExecutableFolder(); !e.ok()) return fail(wrap(e, "create rooted executable directory"));
  for (int i = 0; i < kNameTries; ++i) {
    auto hex = randomHex(kNameBytes);
    if (!hex) return fail(wrap(hex.error(), "generate rooted stage name"));
    std::string name = besideExecutable(fmt::format(".{}.{}-{}", executableName(), kind, *hex));
    auto f = root_->createExclusive(name, 0755);
    if (!f && errnoOf(f.error()) == EEXIST) continue;
    if (!f) return fail(wrap(f.error(), "create rooted executable stage"));
    auto abandon = [&](const Error& e, std::string_view what) {
      (void)f->close();
      (void)root_->remove(name);
      return fail(wrap(e, "{}", what));
    };
    if (Error e = copyAll(source, *f); !e.ok()) return abandon(e, "copy rooted executable stage");
    // The umask applies at creation: with 077 the file would start as 0700, so the mode is set
    // again.
    if (::fchmod(f->get(), 0755) != 0) return abandon(errnoError(), "make rooted executable stage runnable");
    // Flushed before any rename, so that a crash after the swap does not leave the executable's
    // name on data that never reached the disk.
    if (::fsync(f->get()) != 0) return abandon(errnoError(), "flush rooted executable stage");
    // `abandon` is not used here because it would close the descriptor a second time.
    if (Error e = f->close(); !e.ok()) {
      (void)root_->remove(name);
      return fail(wrap(e, "close rooted executable stage"));
    }
    return name;
  }
  return fail(Error("allocate unique rooted executable stage"));
}

Result<std::string> RootedTarget::stage(const std::string& source) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
  // regular-file test then rejects. That test uses the open descriptor, so it concerns the very
  // file that is copied.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(wrap(errnoError(), "open executable source {}", source));
  platform::DirFd src(fd);
  auto st = platform::statFd(src);
  if (!st) return fail(wrap(st.error(), "inspect executable source {}", source));
  if (!S_ISREG(st->st_mode)) return fail(errorf("executable source {} is not a regular file", source));
  return stageReader(src, "stage");
}

// Every rename goes through `commit`, while removals use root_ directly. The stage is complete
// before the current executable is touched, so a failed copy leaves the installation as it was.
// Between the two renames of a swap there is briefly no file under the executable's name.
Error RootedTarget::placeOrSwapWithCommit(const std::string& source, const RootedCommit& commit) const {
  if (!root_) return errTargetClosed;
  if (!commit) return Error("rooted executable commit is unavailable");
  auto staged = stage(source);
  if (!staged) return staged.error();
  // Once the stage has moved into place this finds nothing.
  struct Drop {
    // Holds references, so it is declared after `staged` and destroyed before it; its destructor
    // covers each return below.
    const platform::Root& root;
    const std::string& name;
    ~Drop() { (void)root.remove(name); }
  } drop{*root_, *staged};
  auto exists = Exists();
  if (!exists) return exists.error();
  // A first install has nothing to back up and needs one rename only.
  if (!*exists) return wrap(commit(*staged, relative_), "place first rooted executable");
  std::string backup = relative_ + ".old";
  if (Error e = root_->remove(backup); !e.ok() && !missing(e)) return wrap(e, "remove previous rooted backup");
  if (Error e = commit(relative_, backup); !e.ok()) return wrap(e, "move rooted executable to backup");
  Error placed = commit(*staged, relative_);
  if (placed.ok()) return Error();
  // Puts the old executable back under its name; a failed placement is still an error when this
  // succeeds.
  Error rollback = commit(backup, relative_);
  if (rollback.ok()) return wrap(placed, "place rooted executable failed, restored previous binary");
  // The placement error stays the cause, and the rollback error appears only in the text.
  return Error::withCause(
      fmt::format("place rooted executable failed ({}) and rollback failed: {}", placed, rollback), placed);
}

Error RootedTarget::PlaceOrSwap(const std::string& source) const {
  if (!root_) return errTargetClosed;
  const platform::Root& root = *root_;
  return placeOrSwapWithCommit(source,
                               [&root](const std::string& from, const std::string& to) { return root.rename(from, to); });
}

Result<RootedTarget> OpenRootedTarget(const std::string& root, const std::string& executable) {
  auto abs_root = absoluteClean(root);
  if (!abs_root) return fail(wrap(abs_root.error(), "normalize trusted target root"));
  auto abs_exe = absoluteClean(executable);
  if (!abs_exe) return fail(wrap(abs_exe.error(), "normalize executable target"));
  // For root "/h/.local", "/h/.local/bin/tellvane" gives "bin/tellvane", while "/h/x" gives "../x"
  // and is refused. The root itself gives "." and is refused too. A name such as "..x" passes,
  // since only ".." as a whole element leads out.
  std::string rel = fs::path(*abs_exe).lexically_relative(*abs_root).string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with('/'))
    return fail(errorf("executable target {} is outside trusted root {}", *abs_exe, *abs_root));
  // Comes after the containment test, so a refused path creates no folder.
  if (Error e = ensureDir(*abs_root, 0755); !e.ok()) return fail(wrap(e, "create trusted target root {}", *abs_root));
  auto opened = platform::Root::open(*abs_root);
  if (!opened) return fail(wrap(opened.error(), "open trusted target root {}", *abs_root));
  RootedTarget t;
  t.root_.emplace(std::move(*opened));
  t.root_path_ = *abs_root;
  t.target_path_ = *abs_exe;
  t.relative_ = rel;
  return t;
}

Result<RootedTarget> OpenInstalledTarget(const std::string& executable) {
  auto abs = absoluteClean(executable);
  if (!abs) return fail(wrap(abs.error(), "normalize installed executable target"));
  std::string root = folderOf(*abs);
  if (std::string home = platform::userHomeDir(); !home.empty()) {
    // With .local as the root, a missing "bin" can be created below it by ensureExecutableFolder.
    // The match is on cleaned text; if the home cannot be normalized, the executable's own folder
    // remains the root.
    if (auto abs_home = absoluteClean(home); abs_home && *abs == *abs_home + "/.local/bin/tellvane")
      root = *abs_home + "/.local";
  }
  return OpenRootedTarget(root, *abs);
}

// Both files are checked before anything moves. `next` must be on the same filesystem as
// `current`, since rename cannot cross filesystems; such a failure ends in the rollback.
Error Swap(const std::string& current, const std::string& next) {
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return wrap(errnoError(), "không thấy binary đang dùng tại {}", current);
  if (::stat(next.c_str(), &st) != 0) return wrap(errnoError(), "không thấy bản đã tải tại {}", next);
  std::string backup = current + ".old";
  (void)::unlink(backup.c_str());
  if (::rename(current.c_str(), backup.c_str()) != 0) return wrap(errnoError(), "dời binary hiện tại sang {}", backup);
  if (::rename(next.c_str(), current.c_str()) == 0) return Error();
  // Saved now because the rollback rename may overwrite errno.
  Error placed = errnoError();
  if (::rename(backup.c_str(), current.c_str()) == 0)
    return wrap(placed, "đặt bản mới thất bại, đã hoàn lại bản cũ");
  // Here no file is left at `current`, so the message names where the old binary lies and how to
  // rename it back.
  Error rollback = errnoError();
  return Error::withCause(fmt::format("đặt bản mới thất bại ({}) VÀ không hoàn lại được: binary cũ đang nằm ở {}, hãy "
                                      "đổi tên nó về {} bằng tay ({})",
                                      placed, backup, current, rollback),
                          placed);
}

Error CheckWritable(const std::string& executable) {
  std::string folder = folderOf(executable);
  // Adds advice on installing by hand to the text; callers pass the original error as the cause,
  // so it stays available.
  auto refused = [&](const Error& e) {
    return wrap(e, "không ghi được vào {}", folder).message() +
           " — hãy tải bản mới bằng tay từ trang tải về, hoặc cài lại vào một thư mục không cần quyền admin";
  };
  auto t = OpenInstalledTarget(executable);
  if (!t) return Error::withCause(refused(t.error()), t.error());
  Error probe = t->CheckWritable();
  Error result = probe.ok() ? Error() : Error::withCause(refused(probe), probe);
  // The target is closed whether or not the probe succeeded, and neither error hides the other.
  return Error::join({result, wrap(t->Close(), "đóng vùng kiểm tra binary")});
}

Error CleanupBackup(const std::string& executable) {
  auto t = OpenInstalledTarget(executable);
  if (!t) return wrap(t.error(), "mở vùng dọn binary {}", executable);
  Error result;
  auto lock = t->Lock();
  // Without the lock the backup stays, as another process may be swapping and need it for its
  // rollback.
  if (!lock) {
    result = wrap(lock.error(), "khóa binary trước khi dọn bản lưu");
  } else {
    result = wrap(t->removeBackup(), "dọn {}", executable + ".old");
    // The lock is released even when removal failed, and before the root is closed.
    result = Error::join({result, wrap((*lock)->Release(), "nhả khóa binary sau khi dọn bản lưu")});
  }
  return Error::join({result, wrap(t->Close(), "đóng vùng dọn binary")});
}

}  // namespace tv::update
