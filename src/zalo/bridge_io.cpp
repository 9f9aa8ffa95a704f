/*
 * Carries a bridge's output off its pipes. The log half appends blocks under one mutex, keeps its
 * own count of the file's size and rotates to a single ".1" when that count would pass the limit;
 * the helpers ending in Locked expect the mutex to be held. The line half rebuilds lines from
 * fixed-size reads and calls back on the reading thread.
 */
#include "zalo/bridge_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tv::zalo {

Result<std::unique_ptr<ZcaBridgeLog>> ZcaBridgeLog::open(std::string path, std::shared_ptr<Logger> log,
                                                         int64_t limit) {
  std::unique_ptr<ZcaBridgeLog> out(new ZcaBridgeLog(std::move(path), log ? std::move(log) : Logger::discard(), limit));
  std::lock_guard<std::mutex> g(out->mu_);
  struct stat sb{};
  // A failed move is ignored here: the file is opened as it is, and a later write that finds it
  // past the limit tries the rotation again.
  if (::stat(out->path_.c_str(), &sb) == 0 && sb.st_size >= limit) (void)::rename(out->path_.c_str(), (out->path_ + ".1").c_str());
  if (Error e = out->openLocked(); !e.ok()) return fail(e);
  return out;
}

ZcaBridgeLog::~ZcaBridgeLog() { close(); }

Error ZcaBridgeLog::openLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path_);
  struct stat sb{};
  // O_APPEND continues an existing file, so the count has to start from its present length.
  size_ = ::fstat(fd, &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
  fd_ = fd;
  return Error();
}

void ZcaBridgeLog::failedLocked(const Error& e) {
  if (failed_) return;
  failed_ = true;
  log_->warn("zca: ghi log cầu nối", {kv("path", path_), kv("err", e)});
}

void ZcaBridgeLog::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // When the move fails, the same file is reopened and logging goes on in it.
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) failedLocked(pathError("rename", path_));
  if (Error e = openLocked(); !e.ok()) failedLocked(e);
}

void ZcaBridgeLog::write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  // An empty file is not rotated, so a block larger than the limit is still written whole. With a
  // limit of 100 and 90 bytes present, 20 more rotate first and open the new file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > limit_) rotateLocked();
  if (fd_ < 0) return;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failedLocked(pathError("write", path_));
      return;
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ZcaBridgeLog::drain(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void ZcaBridgeLog::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error readZcaLineStream(int fd, std::size_t max, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(std::size_t)>& on_drop) {
  std::string line;
  std::size_t dropping = 0;  // > 0: the length of a line being skipped
  char buf[4096];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errnoError(errno);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (dropping > 0) {
        dropping += piece.size();
      } else if (line.size() + piece.size() > max) {
        // With max 10, 8 bytes held and a piece of 5, dropping starts at 13 and keeps counting up
        // to the line feed; the swap frees the buffer's memory.
        dropping = line.size() + piece.size();
        std::string().swap(line);
      } else {
        line.append(piece);
      }
      if (!piece.ends_with('\n')) continue;
      if (dropping > 0) {
        on_drop(dropping);
        dropping = 0;
      } else {
        on_line(line);
        line.clear();
      }
    }
  }
  // Reached on a read error as well as at the end, so an unfinished line is still delivered or
  // reported.
  if (dropping > 0)
    on_drop(dropping);
  else if (!line.empty())
    on_line(line);
  return err;
}

}  // namespace tv::zalo
