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

namespace tv::session {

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
  // writes since the last record; it is also returned.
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
  int fd_ = -1;
  std::string path_;
  std::string sid_;
  std::shared_ptr<Logger> logger_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  // Only the reader writes, so no lock: these are the reader's.
  uint64_t end_ = 0;
  uint64_t failures_ = 0;
  uint64_t unreported_ = 0;
  std::optional<Clock::time_point> last_report_;
};

}  // namespace tv::session
