// Child processes. Every fork happens on one of a few long-lived spawner
// threads, so a child asking to die with its parent (PR_SET_PDEATHSIG fires
// when the forking thread exits) lives as long as the daemon. Each child gets its own process
// group (or session); a tree is killed through its group and its descendants.
// Waiting is always for one given pid, never for any child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tv::platform {

struct SpawnSpec {
  // argv[0] is the program: a path, or a bare name looked up on the PATH of
  // `env` (the daemon's PATH when `env` has none).
  std::vector<std::string> argv;
  // The child's whole environment (entries NAME=value), exactly as given.
  std::vector<std::string> env;
  // Working folder; empty: the daemon's own.
  std::string dir;
  // Descriptors that become the child's 0, 1 and 2; -1 means /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // true: a new session (setsid), which is also a new process group;
  // false: only a new process group.
  bool newSession = true;
  // With newSession: this terminal (one of the std descriptors) becomes the
  // child's controlling terminal.
  bool controllingTerminal = false;
  // SIGKILL the child when the daemon ends.
  bool dieWithParent = false;
};

// "too many open files": a descriptor the daemon needed was refused.
extern const Error ErrTooManyOpenFiles;
// errnoError(err), except that EMFILE and ENFILE come back as "the daemon is
// at its limit of N open files: too many open files", wrapping
// ErrTooManyOpenFiles, so that a caller can refuse with a clear reason.
Error openFailure(int err);

// Raises this process's soft limit of open files to its hard limit (each
// session holds several descriptors). Children started afterwards get the
// soft limit this process had before, as programs written for it expect.
Error raiseOpenFileLimit();

// Starts the child. In the child: default signal dispositions, an empty
// signal mask, every descriptor other than 0..2 closed at exec. Exec
// failures (missing program, bad folder) are reported here, not as an exit.
Result<pid_t> spawnProcess(const SpawnSpec& spec);

struct ExitStatus {
  // The exit code; 128 + the signal number for a child killed by a signal.
  uint32_t code = 0;
  int signal = 0;  // 0 unless killed by a signal
};

// Blocks until that child ends and reaps it. Any number of threads may each
// wait for their own child at once.
Result<ExitStatus> waitPid(pid_t pid);
// Blocks until that child has ended, leaving it unreaped (its pid stays
// taken, so a tree kill aimed at it cannot hit a stranger); waitPid reaps it.
Error waitExited(pid_t pid);

// "process tree root is gone"
extern const Error ErrProcessTreeRootGone;

// SIGKILL to the process, its process group and session (when it leads
// them), every descendant found through /proc (their
// sessions included), looking again until none is left (about a second at
// most). The caller's own session and the caller are never touched. An
// error wrapping ErrProcessTreeRootGone means the process no longer existed.
Error killProcessTree(pid_t pid);

// For a tree whose root is gone: SIGKILL to every process of `session` (and
// its descendants) that started no earlier than `not_before` (within the
// start tolerance of proc.h), so a stranger that took an old pid is spared.
// Returns how many were killed; nothing for the caller's own session.
Result<int> killSessionRemnants(pid_t session, const Time& not_before);

// How a tree kill went.
enum class TreeKill { Killed, RootGone, Failed };
// No error: killed; an error wrapping ErrProcessTreeRootGone, or an exit
// error with code 128: the root was already gone; anything else: failed.
TreeKill classifyPIDTreeKill(const Error& err);

// Kills the process and all its descendants. `label` (a session id or a tag
// such as "agent-setup:<id>") only goes to the log, under `sid`. A root that
// was already gone is logged at DEBUG and returned as "process root
// disappeared before its tree kill was confirmed: ..." wrapping
// ErrProcessTreeRootGone; another failure is logged at WARN and returned.
Error killPidTree(pid_t pid, std::string_view label, Logger& logger);

// An error that carries a finished child's exit status ("exit status N", or
// "signal: N" for a child killed by a signal).
Error exitError(const ExitStatus& st);
// 0 for no error, the exit code of an exitError, -1 for anything else.
int64_t exitCode(const Error& err);

// Readies a spec for a process that must outlive the daemon unattached: its
// own session (no controlling terminal), standard descriptors on /dev/null
// unless set, and no parent-death signal. Other settings stay.
void detachProcess(SpawnSpec& spec);

// A program path: `name` itself when it holds a "/", else the first
// executable file of that name in the PATH of `env` (the daemon's PATH when
// `env` has none), elements joined with ":" and compared exactly.
Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& env);

// The daemon's environment as a list of NAME=value entries, in order.
std::vector<std::string> currentEnviron();

// The pid of each direct child of `pid` found in /proc (for tree kills).
std::vector<pid_t> childPids(pid_t pid);

}  // namespace tv::platform
