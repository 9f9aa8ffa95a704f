// A session's raw transcript file (logs/<sid>.log): every output byte as read
// from the terminal, appended. Written by the session's reader only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/store.h"

namespace tv::session {

// The line written where output was lost, "{}" being the bytes lost and the
// reason; after a line break when the file's last line is unfinished.
inline constexpr std::string_view kTranscriptGapMark = "\x1b[0m[tellvane: {} bytes of output lost: {}]\r\n";

// The session transcripts in a home's logs folder: the non-empty regular
// files named by a session id (digits) and ".log". 0 when the folder is
// missing or unreadable.
int64_t countTranscripts(const std::string& logs_dir);

// The home's transcripts against the sessions the store holds, from one
// listing of the folder and one query: a store whose sessions table was
// emptied, or an older copy of the database put in place, starts without
// the sessions whose transcripts are still there.
struct TranscriptCensus {
  int64_t transcripts = 0;    // as countTranscripts counts them
  int64_t sessions = 0;       // rows of the sessions table
  int64_t unknown = 0;        // transcripts of no session of the store
  int64_t unknown_newer = 0;  // of those, written after the store's latest session update
};
Result<TranscriptCensus> transcriptCensus(store::Store& st, const std::string& logs_dir);

// What the start-up tells the operator when the census shows sessions the
// store lost: it holds no session while there are transcripts, or
// transcripts it does not know are newer than all of its sessions (a
// session removed with purge keeps its transcript, which alone says
// nothing). Empty otherwise.
std::string lostSessionsWarning(const TranscriptCensus& c, const std::string& db_path, const std::string& logs_dir);

class Transcript {
 public:
  // Opens for appending, creating the file with mode 0600 (a relaunch of the
  // same session appends). Fails with the system's error.
  static Result<std::unique_ptr<Transcript>> Open(const std::string& path, std::string sid,
                                                  std::shared_ptr<Logger> logger);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Appends the bytes. A failure is logged at WARN "transcript write" the
  // first time and then at most once a minute, with the number of failed
  // writes since the last record; it is also returned. The bytes a failure
  // kept out (a full disk) are a gap: the next write that goes through
  // starts on a new line with a one-line marker of it (kTranscriptGapMark),
  // so later output is never glued onto the torn fragment. Likewise the
  // first write into a file whose last line was cut (an earlier daemon or
  // agent killed mid-line) starts on a new line.
  Error write(std::string_view bytes);
  Error close();
  const std::string& path() const { return path_; }
  // The file's size: what it held when opened plus every byte written since.
  uint64_t end() const { return end_; }
  // Failed writes so far.
  uint64_t failures() const { return failures_; }

  // Tests replace the clock that paces the failure records.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  Transcript() = default;
  // Writes all of `bytes` or sets `err`; answers how many went into the file.
  size_t writeAll(std::string_view bytes, Error& err);
  void reportFailure(const Error& err);
  int fd_ = -1;
  std::string path_;
  std::string sid_;
  std::shared_ptr<Logger> logger_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  // Only the reader writes, so no lock: these are the reader's.
  uint64_t end_ = 0;
  uint64_t failures_ = 0;
  // The file's last line is unfinished (its last byte is not a line feed).
  bool open_line_ = false;
  // The next write starts on a new line: the file was opened on an
  // unfinished line that another writer left.
  bool break_line_ = false;
  // Bytes kept out of the file since the last write that went through, and why.
  uint64_t lost_ = 0;
  std::string lost_why_;
  uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_report_;
};

}  // namespace tv::session
