// The two streams a bridge writes besides its replies' pipe: its standard
// error, copied into the bridge log (0600, moved to ".1" before a write
// would take it past the daemon log's limit), and its standard output cut
// into lines with a bound on a line's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tv::zalo {

// A stdout line longer than this is dropped (logged at WARN).
inline constexpr std::size_t kZcaLineMax = 64u << 20;

class ZcaBridgeLog {
 public:
  // Opens `path` for appending (created 0600); a file already at `limit`
  // bytes or more is first moved to `path` + ".1", replacing an older one.
  static Result<std::unique_ptr<ZcaBridgeLog>> open(std::string path, std::shared_ptr<Logger> log,
                                                    int64_t limit = kDaemonLogMaxBytes);
  ~ZcaBridgeLog();
  ZcaBridgeLog(const ZcaBridgeLog&) = delete;
  ZcaBridgeLog& operator=(const ZcaBridgeLog&) = delete;

  // Appends `data`, first moving the file aside when the write would take it
  // past the limit. A failure is logged once ("zca: ghi log cầu nối") and
  // the data dropped; the writer never blocks on it.
  void write(std::string_view data);
  // Copies `fd` into the log until its end (the bridge's stderr pipe).
  void drain(int fd);
  void close();
  const std::string& path() const { return path_; }

 private:
  ZcaBridgeLog(std::string path, std::shared_ptr<Logger> log, int64_t limit)
      : path_(std::move(path)), log_(std::move(log)), limit_(limit) {}
  Error openLocked();
  void rotateLocked();
  void failedLocked(const Error& e);

  std::string path_;
  std::shared_ptr<Logger> log_;
  int64_t limit_;
  std::mutex mu_;  // guards fd_, size_, failed_
  int fd_ = -1;
  int64_t size_ = 0;
  bool failed_ = false;
};

// Reads `fd` to its end and hands each line, its line feed included, to
// `on_line`; a last line without one is handed over too. A line longer than
// `max` bytes is skipped whole and reported to `on_drop` with its length.
// Answers the read error that ended the stream, if any (not its end).
Error readZcaLineStream(int fd, std::size_t max, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(std::size_t)>& on_drop);

}  // namespace tv::zalo
