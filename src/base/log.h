// The daemon's structured text log: one line per record,
//   time=2026-01-02T15:04:05.000+07:00 level=INFO msg="session spawned" sid=1234
// Keys and values are written as they are unless they are empty or hold white
// space, '=', '"', control or other non-printable characters (or invalid
// UTF-8); those are double-quoted with Go's %q escaping. The time is local
// with milliseconds and the offset. A Logger is safe to use from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"

namespace tv {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute. Build with kv("sid", 1234) or kv("err", error).
struct LogAttr {
  std::string key;
  std::string value;
};

template <class V>
LogAttr kv(std::string key, const V& v) {
  return LogAttr{std::move(key), fmt::format("{}", v)};
}
inline LogAttr kv(std::string key, std::string v) { return LogAttr{std::move(key), std::move(v)}; }
inline LogAttr kv(std::string key, const char* v) { return LogAttr{std::move(key), v ? v : ""}; }

class Logger {
 public:
  // A logger that writes to the given stdio streams (not owned; either may be
  // null). Records below `min` are dropped.
  explicit Logger(std::vector<std::FILE*> sinks, LogLevel min = LogLevel::Info);
  // A logger that drops everything.
  static std::shared_ptr<Logger> discard();

  void log(LogLevel lvl, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void log(LogLevel lvl, std::string_view msg, const std::vector<LogAttr>& attrs);
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { log(LogLevel::Error, msg, attrs); }

  bool enabled(LogLevel lvl) const { return lvl >= min_; }

  // The text of one record without the trailing newline (exposed for tests).
  static std::string formatRecord(std::string_view time, LogLevel lvl, std::string_view msg,
                                  const std::vector<LogAttr>& attrs);

 private:
  std::mutex mu_;  // serialises writes to sinks_
  std::vector<std::FILE*> sinks_;
  LogLevel min_;
};

// Size above which the daemon log is moved aside when it is opened.
inline constexpr std::int64_t kDaemonLogMaxBytes = 8 * 1024 * 1024;

// Opens the daemon log at `path` for appending (created with mode 0600,
// close-on-exec). A file larger than kDaemonLogMaxBytes is first renamed to
// `path` + ".1", replacing an older one; a failed rename is ignored, so at
// most one older generation exists.
Result<FilePtr> openDaemonLog(const std::string& path);

}  // namespace tv
