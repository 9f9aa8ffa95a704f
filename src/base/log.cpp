/*
 * Formats log records as key=value lines and writes them to a set of stdio streams, and opens the
 * daemon's log file with a simple size-based rotation. Both log overloads filter by level; the
 * vector one then takes the mutex, stamps the time, builds the line with formatRecord and writes
 * it to each non-null sink. openDaemonLog returns an owned stream, while a Logger only borrows its
 * sinks, so the owner must keep them open as long as the Logger is used.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ownfile.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tv {

namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached for a number cast to LogLevel that matches no enumerator.
  return "INFO";
}

// The quoting rule of Go's slog text handler, with DEL counted as a control
// character too.
bool needsQuote(std::string_view v) {
  // Quoted so that an empty value shows as "" and not as a bare `key=`.
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    size_t len;
    char32_t cp = decodeRune(v, i, len);
    i += len;
    if (cp < 0x80) {
      if (cp == ' ' || cp == '=' || cp == '"' || cp < 0x20 || cp == 0x7f) return true;
    } else if (cp == kRuneError || isSpaceRune(cp) || !isPrintRune(cp)) {
      return true;
    }
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v))
    out += quote(v);
  else
    out += v;
}

// Local time with milliseconds and the numeric offset.
std::string logTime() {
  Time t = Time::now();
  std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  // Asks for the offset at this very instant, so daylight saving time is taken into account.
  localtime_r(&secs, &tm);
  Time local = t.in(static_cast<int32_t>(tm.tm_gmtoff));
  Time::Civil c = local.civil();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month, c.day, c.hour,
                              c.minute, c.second, local.nanos() / 1000000);
  int32_t off = local.offset();
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive before dividing so that the parts carry no sign: -12600 gives "-03:30".
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

}  // namespace

Logger::Logger(std::vector<std::FILE*> sinks, LogLevel min) : sinks_(std::move(sinks)), min_(min) {}

std::shared_ptr<Logger> Logger::discard() { return std::make_shared<Logger>(std::vector<std::FILE*>{}); }

std::string Logger::formatRecord(std::string_view time, LogLevel lvl, std::string_view msg,
                                 const std::vector<LogAttr>& attrs) {
  std::string line = "time=";
  line += time;
  line += " level=";
  line += levelName(lvl);
  line += " msg=";
  appendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    appendValue(line, a.key);
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Logger::log(LogLevel lvl, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Returns before the attributes are copied into a vector, which keeps dropped records cheap.
  if (!enabled(lvl) || sinks_.empty()) return;
  log(lvl, msg, std::vector<LogAttr>(attrs));
}

void Logger::log(LogLevel lvl, std::string_view msg, const std::vector<LogAttr>& attrs) {
  if (!enabled(lvl)) return;
  // Taken before the time is read, so lines reach the sinks in the order they were stamped and
  // never interleave within this Logger.
  std::lock_guard<std::mutex> g(mu_);
  if (sinks_.empty()) return;
  std::string line = formatRecord(logTime(), lvl, msg, attrs);
  line += '\n';
  for (std::FILE* f : sinks_) {
    if (!f) continue;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
}

Result<FilePtr> openDaemonLog(const std::string& path) {
  // Size is checked only here, so a log that outgrows the limit while open is moved at the next
  // open. A file of exactly kDaemonLogMaxBytes stays.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kDaemonLogMaxBytes)
    (void)::rename(path.c_str(), (path + ".1").c_str());  // keep logging even when this fails
  // Never through a link: a planted one would have the daemon append to
  // another file.
  auto opened = openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    // The descriptor still belongs to this function when fdopen fails; on success the stream owns
    // it and closes it.
    Error e = errnoError();
    ::close(fd);
    return fail(wrap(e, "open {}", path));
  }
  return FilePtr(f);
}

}  // namespace tv
