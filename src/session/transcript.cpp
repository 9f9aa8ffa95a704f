#include "session/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/ownfile.h"
#include "store/sessions.h"
#include "store/timecol.h"

namespace tv::session {

namespace {

constexpr auto kReportEvery = std::chrono::minutes(1);

// Whether the file of `size` bytes at `path` ends inside a line. The writer's
// descriptor is write-only (a FIFO planted there must fail its open), so the
// byte is read through a descriptor of its own.
bool lastByteIsNotLineFeed(const std::string& path, uint64_t size) {
  auto fd = openNoFollow(path, O_RDONLY);
  if (!fd) return false;
  char last = '\n';
  bool read = ::pread(*fd, &last, 1, static_cast<off_t>(size - 1)) == 1;
  ::close(*fd);
  return read && last != '\n';
}

}  // namespace

namespace {

// Calls `fn` with the session id and the entry of every non-empty regular
// file named by digits and ".log" in the folder.
void eachTranscript(const std::string& logs_dir,
                    const std::function<void(std::string_view sid, const std::filesystem::directory_entry&)>& fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".log") || name.size() == 4) continue;
    std::string_view stem(name.data(), name.size() - 4);
    if (stem.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code sec;
    if (it->is_regular_file(sec) && it->file_size(sec) > 0 && !sec) fn(stem, *it);
  }
}

}  // namespace

int64_t countTranscripts(const std::string& logs_dir) {
  int64_t n = 0;
  eachTranscript(logs_dir, [&](std::string_view, const std::filesystem::directory_entry&) { ++n; });
  return n;
}

Result<TranscriptCensus> transcriptCensus(store::Store& st, const std::string& logs_dir) {
  auto known = store::Sessions(st).Known();
  if (!known) return fail(known.error());
  TranscriptCensus c;
  c.sessions = static_cast<int64_t>(known->ids.size());
  const Time last = store::parseTimeOrZero(known->last_update);
  eachTranscript(logs_dir, [&](std::string_view sid, const std::filesystem::directory_entry& e) {
    ++c.transcripts;
    if (known->ids.contains(sid)) return;
    ++c.unknown;
    // Only the transcripts the store does not know are looked at again.
    struct stat sb {};
    if (::stat(e.path().c_str(), &sb) == 0 && Time::fromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec) > last)
      ++c.unknown_newer;
  });
  return c;
}

std::string lostSessionsWarning(const TranscriptCensus& c, const std::string& db_path, const std::string& logs_dir) {
  if (c.unknown == 0 || (c.sessions > 0 && c.unknown_newer == 0)) return "";
  const std::string what =
      c.sessions == 0 ? fmt::format("the store holds no session, yet {} holds {} session transcripts", logs_dir, c.transcripts)
                      : fmt::format("{} of the {} session transcripts in {} belong to no session of the store, {} "
                                    "of them newer than its latest session",
                                    c.unknown, c.transcripts, logs_dir, c.unknown_newer);
  return fmt::format("database {}: {}: its sessions table was emptied or an older copy of the database put in its "
                     "place, and those {} sessions are gone from the daemon; to get them back stop the daemon and "
                     "restore tellvane.db from its latest backup, with its -wal and -shm files",
                     db_path, what, c.unknown);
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
  // An earlier writer killed mid-line (the daemon or the agent under
  // kill -9) left the last line unfinished; the next output starts below it.
  if (t->end_ > 0 && S_ISREG(st.st_mode)) t->open_line_ = lastByteIsNotLineFeed(path, t->end_);
  t->break_line_ = t->open_line_;
  t->fd_ = fd;
  t->path_ = path;
  t->sid_ = std::move(sid);
  t->logger_ = logger ? std::move(logger) : Logger::discard();
  return t;
}

Transcript::~Transcript() { (void)close(); }

size_t Transcript::writeAll(std::string_view bytes, Error& err) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errnoError() : Error("short write");
      break;
    }
  }
  end_ += off;
  if (off > 0) open_line_ = bytes[off - 1] != '\n';
  return off;
}

void Transcript::reportFailure(const Error& err) {
  ++failures_;
  ++unreported_;
  auto now = now_();
  if (!last_report_ || now - *last_report_ >= kReportEvery) {
    logger_->warn("transcript write", {kv("sid", sid_), kv("err", err), kv("count", unreported_)});
    last_report_ = now;
    unreported_ = 0;
  }
}

Error Transcript::write(std::string_view bytes) {
  if (fd_ < 0) {
    Error err("transcript closed");
    reportFailure(err);
    return err;
  }
  Error err;
  // What goes before the bytes: a line break after an unfinished line, then
  // the marker of a gap.
  std::string lead;
  if (open_line_ && (break_line_ || lost_ > 0)) lead = "\r\n";
  if (lost_ > 0) lead += fmt::format(fmt::runtime(kTranscriptGapMark), lost_, lost_why_);
  if (!lead.empty()) {
    writeAll(lead, err);
    if (!err.ok()) {
      // Still failing: these bytes join the gap, and a torn marker is an
      // unfinished line that the next marker starts below.
      lost_ += bytes.size();
      lost_why_ = err.message();
      reportFailure(err);
      return err;
    }
    break_line_ = false;
    lost_ = 0;
  }
  size_t n = writeAll(bytes, err);
  if (err.ok()) return err;
  lost_ += bytes.size() - n;
  lost_why_ = err.message();
  reportFailure(err);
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
