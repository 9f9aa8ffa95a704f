/*
 * Turns the text of /proc files and a few C library calls into typed facts about processes,
 * memory, the account and the host. The readers of a process's stat file share one splitter, whose
 * fields are views into a string the calling function keeps. Start times travel in two steps: raw
 * ticks since boot are read first, then added to the boot time to give a wall-clock time that can
 * be compared with a recorded one. Process facts are read afresh on each call, so an answer can be
 * out of date as soon as it is returned.
 */
#include "platform/proc.h"

#include <cstdio>

#include <dirent.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace tv::platform {

namespace {

// /proc files are small; the limit only guards against surprises.
constexpr std::size_t kProcFileMax = 1 << 20;

// The whole string must be one unsigned number that fits in 64 bits: "12kB", "-1", an empty string
// and an overflowing value all fail.
Result<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fail(errorf("bad number {}", quote(s)));
  return v;
}

// The fields after the command name of /proc/<pid>/stat; the first one
// (index 0) is field 3, the state. The name is skipped up to the last ')',
// since it may itself hold spaces and parentheses.
Result<std::vector<std::string_view>> statFields(pid_t pid, std::string& text) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  auto got = readFileLimited(path, kProcFileMax);
  if (!got) return fail(got.error());
  // The returned fields point into this string, so the caller must keep it alive and unchanged
  // while using them.
  text = std::move(*got);
  size_t close = text.rfind(')');
  if (close == std::string::npos) return fail(errorf("parse {}: no command name", path));
  return fields(std::string_view(text).substr(close + 1));
}

// The value of the "Key:" line of a /proc file of "Key: value [kB]" lines,
// in bytes when the line is in kB; nullopt when the key is absent.
Result<std::optional<uint64_t>> procValue(std::string_view text, std::string_view key, const std::string& path) {
  for (std::string_view line : split(text, "\n")) {
    // The size test makes the index at the colon valid, and the colon keeps a key from matching a
    // longer one that starts with it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    auto parts = fields(line.substr(key.size() + 1));
    // A key with nothing after its colon is reported as absent, not as an error.
    if (parts.empty()) break;
    auto v = parseUint(parts[0]);
    if (!v) return fail(wrap(v.error(), "parse {} {}", path, key));
    // "MemTotal: 2048 kB" gives 2097152, while "Threads: 8" has no unit and stays 8.
    uint64_t scale = parts.size() > 1 && parts[1] == "kB" ? 1024 : 1;
    return std::optional<uint64_t>(*v * scale);
  }
  return std::optional<uint64_t>();
}

}  // namespace

Result<ProcStart> processStart(pid_t pid) {
  if (pid <= 0) return fail(wrap(errnoError(ENOENT), "process {}", pid));
  std::string text;
  auto f = statFields(pid, text);
  if (!f) return fail(f.error());
  // Index 0 holds field 3, so field 22 sits at index 19 and at least 20 fields are needed.
  constexpr size_t kStartIndex = 22 - 3;
  if (f->size() <= kStartIndex) return fail(errorf("parse /proc/{}/stat: too few fields", pid));
  auto ticks = parseUint((*f)[kStartIndex]);
  if (!ticks) return fail(wrap(ticks.error(), "parse /proc/{}/stat start time", pid));
  return ProcStart{*ticks};
}

Result<Time> startToTime(ProcStart start) {
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail(errorf("clock ticks per second unknown"));
  auto stat = readFileLimited("/proc/stat", kProcFileMax);
  if (!stat) return fail(stat.error());
  // The line reads "btime <seconds since the epoch>".
  std::optional<uint64_t> btime;
  for (std::string_view line : split(*stat, "\n")) {
    auto parts = fields(line);
    if (parts.size() == 2 && parts[0] == "btime") {
      if (auto v = parseUint(parts[1])) btime = *v;
      // The first btime line ends the search even if its number is bad; btime then stays empty and
      // the call fails below.
      break;
    }
  }
  if (!btime) return fail(errorf("read boot time: no btime in /proc/stat"));
  uint64_t h = static_cast<uint64_t>(hz);
  int64_t secs = static_cast<int64_t>(*btime + start.ticks / h);
  // Whole seconds and the remainder are converted apart, so the nanoseconds stay below one second.
  // With 100 ticks per second, 12345 ticks are 123 s plus 45 * 10000000 = 450000000 ns.
  int64_t nanos = static_cast<int64_t>((start.ticks % h) * (1000000000ULL / h));
  return Time::fromUnix(secs, nanos);
}

Result<Time> processStartTime(pid_t pid) {
  auto s = processStart(pid);
  if (!s) return fail(s.error());
  return startToTime(*s);
}

bool sameProcessStart(const Time& a, const Time& b, std::chrono::nanoseconds tolerance) {
  auto d = a.sub(b);
  // Both bounds are inclusive and the order of a and b does not matter: at the default tolerance,
  // exactly 2 s apart still matches.
  return d >= -tolerance && d <= tolerance;
}

bool processMatchesStart(pid_t pid, const Time& recorded) {
  if (pid <= 0 || recorded == Time()) return false;
  // A zombie's stat file still gives its start time, so the time comparison alone would accept a
  // process that has ended.
  if (!pidAlive(pid)) return false;
  auto t = processStartTime(pid);
  // A start time that cannot be read counts as no match.
  return t && sameProcessStart(*t, recorded);
}

Result<ProcEntry> processEntry(pid_t pid) {
  if (pid <= 0) return fail(wrap(errnoError(ENOENT), "process {}", pid));
  std::string text;
  auto f = statFields(pid, text);
  if (!f) return fail(f.error());
  // Fields 3 state, 4 ppid, 5 pgrp, 6 session, ... 22 starttime.
  constexpr size_t kStartIndex = 22 - 3;
  // The state must not be empty because its first character is taken below.
  if (f->size() <= kStartIndex || (*f)[0].empty()) return fail(errorf("parse /proc/{}/stat: too few fields", pid));
  auto ppid = parseUint((*f)[1]);
  auto pgrp = parseUint((*f)[2]);
  auto session = parseUint((*f)[3]);
  auto ticks = parseUint((*f)[kStartIndex]);
  // One bad number rejects the whole entry, so callers get no half-filled one.
  if (!ppid || !pgrp || !session || !ticks) return fail(errorf("parse /proc/{}/stat: bad field", pid));
  ProcEntry e;
  e.pid = pid;
  e.ppid = static_cast<pid_t>(*ppid);
  e.pgrp = static_cast<pid_t>(*pgrp);
  e.session = static_cast<pid_t>(*session);
  e.state = (*f)[0][0];
  e.start = ProcStart{*ticks};
  return e;
}

std::vector<ProcEntry> listProcesses() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  // When /proc cannot be opened the result is an empty list, not an error.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are a positive number to the last character; "self" parses as 0 and is
    // skipped.
    if (pid <= 0 || *end != '\0') continue;
    if (auto entry = processEntry(static_cast<pid_t>(pid))) out.push_back(*entry);
  }
  ::closedir(d);
  return out;
}

Result<uint64_t> residentBytes(pid_t pid) {
  // statm is one short line (sizes in pages): far cheaper than status, which
  // session listings read for every live session.
  std::string path = fmt::format("/proc/{}/statm", pid);
  if (pid <= 0) return fail(wrap(errnoError(ENOENT), "process {}", pid));
  auto text = readFileLimited(path, 256);
  if (!text) return fail(text.error());
  unsigned long long size = 0, resident = 0;
  // The second number is the resident page count: 250 pages of 4096 bytes give 1024000.
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) return fail(errorf("parse {}: bad line", path));
  // The page size cannot change while the process runs, so it is asked for once.
  static const uint64_t kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<uint64_t>(resident) * kPage;
}

uint64_t heapInUseBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

Result<int64_t> threadCount() {
  const std::string path = "/proc/self/status";
  auto text = readFileLimited(path, kProcFileMax);
  if (!text) return fail(text.error());
  auto v = procValue(*text, "Threads", path);
  // Two failures are told apart here: the outer result holds a number that would not parse, the
  // inner optional a missing line.
  if (!v) return fail(v.error());
  if (!v->has_value()) return fail(errorf("parse {}: no Threads", path));
  return static_cast<int64_t>(**v);
}

Result<SystemMemory> systemMemory() {
  const std::string path = "/proc/meminfo";
  auto text = readFileLimited(path, kProcFileMax);
  if (!text) return fail(text.error());
  auto get = [&](std::string_view key) { return procValue(*text, key, path); };
  auto total = get("MemTotal");
  if (!total) return fail(total.error());
  if (!total->has_value()) return fail(errorf("parse {}: no MemTotal", path));
  auto avail = get("MemAvailable");
  // A malformed MemAvailable is an error; only a missing one leads to the estimate.
  if (!avail) return fail(avail.error());
  uint64_t available = 0;
  if (avail->has_value()) {
    available = **avail;
  } else {
    // Kernels before 3.14 have no MemAvailable: estimate it.
    for (std::string_view key : {"MemFree", "Buffers", "Cached"}) {
      auto v = get(key);
      // A key that is missing or unreadable adds nothing. Free 200, buffers 50 and cached 250 make
      // 500 available.
      if (v && v->has_value()) available += **v;
    }
  }
  SystemMemory m;
  m.total = **total;
  // The values are unsigned, so an available figure above the total would wrap to a huge number;
  // used is 0 then.
  m.used = available < m.total ? m.total - available : 0;
  return m;
}

bool pidAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not be
  // signalled by this user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string text;
  // The test above also succeeds for a zombie, so the state field has to decide.
  auto f = statFields(pid, text);
  if (!f) return false;  // gone between the two looks
  return f->empty() || ((*f)[0] != "Z" && (*f)[0] != "X");
}

namespace {

// This process's entry of the password database, its strings in `buf`;
// nullptr when there is none.
const struct passwd* ownAccount(struct passwd& pw, std::vector<char>& buf) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggested size; 16384 bytes is the starting point then.
  buf.assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the strings did not fit. From 16384 the buffer doubles six times to 1048576, gets
  // one last try at that size, and then the loop gives up.
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // A lookup can succeed and still find no entry, which leaves found null.
  return rc == 0 ? found : nullptr;
}

}  // namespace

Result<std::string> currentUserName() {
  struct passwd pw{};
  std::vector<char> buf;
  const struct passwd* found = ownAccount(pw, buf);
  // The name lies in buf, so it is copied out before buf goes away.
  if (found && found->pw_name && *found->pw_name) return std::string(found->pw_name);
  if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
  return fail(errorf("current user: uid {} has no name", ::geteuid()));
}

std::string userHomeDir() {
  // The environment wins here, the reverse of currentUserName, and a HOME that is set but empty
  // counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw{};
  std::vector<char> buf;
  const struct passwd* found = ownAccount(pw, buf);
  if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
  return "";
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the name is terminated even
  // if it was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(wrap(errnoError(), "host name"));
  return std::string(buf);
}

}  // namespace tv::platform
