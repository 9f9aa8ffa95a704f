// Whether a file, or the entry that names it in its folder, may have changed
// since the last look: one non-blocking read per look while nothing happened.
// A watched file's every write costs the kernel a little (some 0.8 µs per
// page here): a caller that writes the file itself in bulk pauses the watch.
// Backed by inotify: the file's content written through any descriptor or
// link, or truncated, and the folder's entries created, removed or renamed.
// A write through a memory mapping and a change made on another machine (a
// network file system) are not seen: for those a caller looks at the file
// itself.
#pragma once

#include <string>

#include "base/error.h"

namespace tv::platform {

class FileWatch {
 public:
  // Watches the file open as `file` (the caller keeps it open while the
  // watch lives) and the folder of `path`, the name it has. Fails as
  // inotify_init1 does when the user's instances are used up (EMFILE) also
  // when TELLVANE_TEST_INOTIFY_EXHAUSTED is 1 (a test seam).
  static Result<FileWatch> watch(int file, const std::string& path);
  FileWatch() = default;
  FileWatch(FileWatch&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), file_(o.file_), file_watch_(o.file_watch_), missed_(o.missed_) {}
  FileWatch& operator=(FileWatch&& o) noexcept;
  ~FileWatch();

  // True when anything was reported since the last call (or the watch lost
  // count of what happened, or cannot be read: a caller then looks itself).
  bool changed();

  // A descriptor that polls readable when something was reported (-1
  // without a watch), for a thread that waits for reports; that thread
  // takes them with absorb(), under the same lock as changed().
  int pollFd() const { return fd_; }
  // Takes what was reported so far; the next changed() answers true when
  // there was anything.
  void absorb();

  // Stops watching the file's content (its folder stays watched) until
  // resume, after which changed() answers true once: what happened between
  // them is not known.
  void pause();
  void resume();

 private:
  int fd_ = -1;
  int file_ = -1;
  int file_watch_ = -1;
  bool missed_ = false;
};

// The wait of a thread of its own for a watch's reports.
class ReportWaiter {
 public:
  ReportWaiter();
  ~ReportWaiter();
  ReportWaiter(const ReportWaiter&) = delete;
  ReportWaiter& operator=(const ReportWaiter&) = delete;
  // Blocks until `watch_fd` (a FileWatch's pollFd) polls readable: true;
  // false once stop() was called (or the wait cannot go on).
  bool wait(int watch_fd);
  // From any thread: the wait, now and later, answers false.
  void stop();

 private:
  int pipe_[2] = {-1, -1};
};

}  // namespace tv::platform
