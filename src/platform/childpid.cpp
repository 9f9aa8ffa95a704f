/*
 * Records a child's pid with its start time, and later uses the pair to decide whether a live
 * process may be killed. rememberChildPid writes the record; reapChildPid reads it back through
 * parseChildPid and compares the recorded start with the live one. The pid alone does not suffice,
 * because the kernel hands numbers out again. The record is removed once it proves malformed, its
 * process cannot be looked up or the kill succeeded.
 */
#include "platform/childpid.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "platform/proc.h"

namespace tv::platform {

namespace {

constexpr size_t kChildPidFileMax = 4096;

std::string childPidPath(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

}  // namespace

void rememberChildPid(const std::string& folder, std::string_view name, pid_t pid, Logger& log) {
  // Read before anything is written, since a record without a start could not be matched to its
  // process. On failure an older file at this path stays.
  auto started = processStartTime(pid);
  if (!started) {
    log.warn("zalo reap: không đọc được thời điểm khởi tạo, sẽ không dọn được sau này",
             {kv("pid", static_cast<int64_t>(pid)), kv("err", started.error())});
    return;
  }
  std::string path = childPidPath(folder, name);
  std::string text = std::to_string(pid) + " " + formatRFC3339Nano(*started) + "\n";
  if (Error e = writeFileAtomic(path, text, 0600); !e.ok())
    log.warn("zalo reap: không ghi được pid transport", {kv("path", path), kv("err", e)});
}

void forgetChildPid(const std::string& folder, std::string_view name) {
  std::error_code ec;
  std::filesystem::remove(childPidPath(folder, name), ec);
}

Result<ChildPid> parseChildPid(std::string_view text) {
  std::vector<std::string_view> parts = fields(trimSpace(text));
  if (parts.size() != 2) return fail(errorf("muốn 2 trường, có {}", parts.size()));
  long long pid = 0;
  auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid);
  // The number must fill the whole field: in "12x" from_chars stops at the x, so end falls short
  // and the text is refused.
  if (ec != std::errc() || end != parts[0].data() + parts[0].size())
    return fail(errorf("pid: {} không phải số nguyên trong tầm", quote(parts[0])));
  // To kill(2), zero and negative numbers mean process groups, not one process.
  if (pid <= 0 || pid > INT32_MAX) return fail(errorf("pid {} không hợp lệ", pid));
  auto started = parseRFC3339(parts[1]);
  if (!started) return fail(wrap(started.error(), "thời điểm"));
  return ChildPid{static_cast<pid_t>(pid), *started};
}

ReapResult reapChildPid(const std::string& folder, std::string_view name, std::string_view label, Logger& log,
                        const StartLookup& lookup, const TreeKiller& kill) {
  std::string path = childPidPath(folder, name);
  auto text = readFileLimited(path, kChildPidFileMax);
  if (!text) {
    // A missing file is the ordinary case and reports nothing; other read errors are reported and
    // leave the file alone.
    if (text.error().is(ErrNotExist)) return {};
    return {false, "không đọc được " + std::string(name) + ": " + text.error().message()};
  }
  auto rec = parseChildPid(*text);
  if (!rec) {
    forgetChildPid(folder, name);
    return {false, "nội dung " + std::string(name) + " không đọc được: " + rec.error().message()};
  }
  auto live = lookup(rec->pid);
  if (!live) {
    // No such process, or none this daemon may examine: nothing to kill.
    forgetChildPid(folder, name);
    return {};
  }
  if (!sameProcessStart(*live, rec->started)) {
    return {false, fmt::format("pid {} giờ khởi tạo lúc {}, không phải {} — pid đã bị cấp lại, KHÔNG kill", rec->pid,
                               formatRFC3339Nano(*live), formatRFC3339Nano(rec->started))};
  }
  // The record outlives a failed kill, so a later call can try again.
  if (Error e = kill(rec->pid, label, log); !e.ok())
    return {false, fmt::format("kill pid {} thất bại: {}", rec->pid, e.message())};
  forgetChildPid(folder, name);
  return {true, ""};
}

}  // namespace tv::platform
