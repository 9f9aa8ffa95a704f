// Pid files of children that may outlive a daemon that died: one small file
// per child in the daemon's home, naming the pid and the process's start, so
// that the next daemon kills what its predecessor left and never a stranger
// that took the same pid. The file is the decimal pid, one space, the start
// in RFC 3339 with nanoseconds, and a line feed; mode 0600.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tv::platform {

// Writes folder/name for a child that has just started, replacing any older
// file. A start that cannot be read writes nothing; both failures are only
// logged (the child keeps running either way).
void rememberChildPid(const std::string& folder, std::string_view name, pid_t pid, Logger& log);
// Removes folder/name; every error, a missing file included, is ignored.
void forgetChildPid(const std::string& folder, std::string_view name);

struct ChildPid {
  pid_t pid = 0;
  Time started;
};
// The content of a pid file: exactly two fields separated by any white
// space ("muốn 2 trường, có %d", "pid: ...", "pid %d không hợp lệ",
// "thời điểm: ...").
Result<ChildPid> parseChildPid(std::string_view text);

// The start of a live process (is(ErrNotExist) when none has that pid), and
// the tree kill of a recorded child. The daemon passes processStartTime and
// killPidTree.
using StartLookup = std::function<Result<Time>(pid_t pid)>;
using TreeKiller = std::function<Error(pid_t pid, std::string_view label, Logger& log)>;

struct ReapResult {
  bool killed = false;
  std::string reason;  // empty: nothing to report
};
// Kills the child folder/name records, but only while the live process with
// that pid started when the file says (within the start tolerance of
// proc.h). A missing file, or a recorded process that is gone, reports
// nothing (the file is removed); a bad file is removed and reported; a
// reused pid kills nothing and keeps the file; a failed kill keeps the file.
ReapResult reapChildPid(const std::string& folder, std::string_view name, std::string_view label, Logger& log,
                        const StartLookup& lookup, const TreeKiller& kill);

}  // namespace tv::platform
