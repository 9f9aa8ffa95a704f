#include "session/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ownfile.h"

namespace tv::session {

namespace {
constexpr auto kReportEvery = std::chrono::minutes(1);
}

Result<std::unique_ptr<Transcript>> Transcript::Open(const std::string& path, std::string sid,
                                                     std::shared_ptr<Logger> logger) {
  // A link planted in logs/ must not make the daemon append to (or chmod)
  // another file.
  auto opened = openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // A transcript may hold anything the agent printed: keep an older file of
  // the same session private as well.
  struct stat st {};
  bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::unique_ptr<Transcript> t(new Transcript());
  t->end_ = statted && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  t->fd_ = fd;
  t->path_ = path;
  t->sid_ = std::move(sid);
  t->logger_ = logger ? std::move(logger) : Logger::discard();
  return t;
}

Transcript::~Transcript() { (void)close(); }

Error Transcript::write(std::string_view bytes) {
  Error err;
  if (fd_ < 0) err = Error("transcript closed");
  size_t off = 0;
  while (err.ok() && off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errnoError() : Error("short write");
    }
  }
  end_ += off;
  if (err.ok()) return err;
  ++failures_;
  ++unreported_;
  auto now = now_();
  if (!last_report_ || now - *last_report_ >= kReportEvery) {
    logger_->warn("transcript write", {kv("sid", sid_), kv("err", err), kv("count", unreported_)});
    last_report_ = now;
    unreported_ = 0;
  }
  return err;
}

Error Transcript::close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) < 0) return errnoError();
  return Error();
}

}  // namespace tv::session
