// Facts about processes and the machine, read from /proc and the C library.
// Everything here is safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::platform {

// When a process started, in clock ticks since boot (/proc/<pid>/stat field
// 22). Opaque: equal values for the same pid mean the same process, so a
// stored (pid, start) pair recognises its process before a kill even after
// the pid was reused.
struct ProcStart {
  uint64_t ticks = 0;
  auto operator<=>(const ProcStart&) const = default;
};

// The start of process `pid`; an error that is(ErrNotExist) when there is no
// such process.
Result<ProcStart> processStart(pid_t pid);
// The wall-clock time of a start: the boot time (btime of /proc/stat) plus
// ticks / CLK_TCK. Accurate to about a second (btime is whole seconds).
Result<Time> startToTime(ProcStart start);
// processStart then startToTime.
Result<Time> processStartTime(pid_t pid);

// Two start times read for one pid name the same process when they differ
// by at most this: the boot time of /proc/stat is whole seconds and moves
// with clock steps, so a time written down earlier is only that accurate.
inline constexpr std::chrono::nanoseconds kProcessStartTolerance = std::chrono::seconds(2);
// |a - b| <= tolerance.
bool sameProcessStart(const Time& a, const Time& b, std::chrono::nanoseconds tolerance = kProcessStartTolerance);
// True when `pid` is alive (a zombie counts as gone) and started at
// `recorded`, by sameProcessStart: the one check before a recorded process
// is killed. False for pid <= 0 and for a zero `recorded`.
bool processMatchesStart(pid_t pid, const Time& recorded);

// One line of /proc/<pid>/stat, the fields tree kills need.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';  // 'Z' zombie, 'X' dead
  ProcStart start;
  bool ended() const { return state == 'Z' || state == 'X'; }
};
// The entry of `pid`; is(ErrNotExist) when there is no such process.
Result<ProcEntry> processEntry(pid_t pid);
// Every process /proc lists now (those that vanish while read are skipped).
std::vector<ProcEntry> listProcesses();

// Resident memory of `pid` in bytes (VmRSS; 0 for a process without one, such
// as a zombie). is(ErrNotExist) when there is no such process.
Result<uint64_t> residentBytes(pid_t pid);

struct SystemMemory {
  uint64_t total = 0;  // bytes of physical memory
  uint64_t used = 0;   // total minus available
};
Result<SystemMemory> systemMemory();

// Bytes of the C library's heap in use in this process: allocated arena
// bytes plus the blocks it mapped on its own (mallinfo2).
uint64_t heapInUseBytes();
// The number of threads of this process (Threads: of /proc/self/status).
Result<int64_t> threadCount();

// True when a process `pid` exists and has not ended: a zombie (ended, not
// yet reaped) counts as gone. False for pid <= 0.
bool pidAlive(pid_t pid);

// The name of the account this process runs as (password database, else
// $USER); an error when neither gives one.
Result<std::string> currentUserName();
// The user's home folder: $HOME when set, else the password database's;
// empty when neither gives one.
std::string userHomeDir();
// The machine's host name.
Result<std::string> hostName();

}  // namespace tv::platform
