// Process trees that die together. A tree is a child started in a session
// of its own with SIGKILL as its death signal (forked on the spawner thread,
// so its root dies with its owner); killing it reaches its group, its
// session and every descendant (process.h). Where this process's cgroup v2
// is delegated and writable, each tree also gets a child cgroup that is
// killed through cgroup.kill, which also catches members that left the
// session and were re-parented. The root stays unreaped until release(), so
// its pid cannot name a stranger while the tree is owned.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/proc.h"
#include "platform/process.h"

namespace tv::platform {

// The folder under which trees get their child cgroups: this process's own
// cgroup v2 when it can take them; else empty, with the reason.
struct TreeCgroupBase {
  std::string dir;
  std::string reason;
};
// Where cgroup v2 is mounted on Linux.
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
// The base for a process whose /proc/self/cgroup reads `self_cgroup`, with
// cgroup v2 mounted at `root`: its own group when that has cgroup.kill
// (Linux 5.14), is writable and takes a child group (a probe is made and
// removed).
TreeCgroupBase detectTreeCgroup(std::string_view root, std::string_view self_cgroup);
// The base in use: detected at `kCgroupRoot` on first use, unless set.
TreeCgroupBase treeCgroupBase();
// Trees started from now on use `base`; returns the base in use before.
// For tests, which lay out a cgroup tree of their own.
TreeCgroupBase setTreeCgroupBase(TreeCgroupBase base);

// How trees are held together: "cgroup" (a child cgroup per tree under the
// base) or "session" (sessions, groups and /proc descendants only).
std::string_view processTreeForm();
// Logs the form once ("process trees" with key `form`, and the cgroup folder
// when there is one).
void logProcessTreeForm(Logger& log);

class ProcessTree {
 public:
  // Starts `spec` as a tree (new session, death signal). The root's start is
  // read at once: a start that cannot be verified kills and reaps the child
  // and fails with "verify process identity". A failed start leaves no child.
  static Result<std::unique_ptr<ProcessTree>> start(SpawnSpec spec);
  // Kills and reaps a tree not released yet.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  pid_t pid() const { return pid_; }
  // The root's start as /proc gives it, and as a time (processStartTime).
  ProcStart startTicks() const { return start_; }
  const Time& started() const { return started_; }
  // The tree's own cgroup folder; empty when it has none.
  const std::string& cgroup() const { return cgroup_; }

  // Blocks until the root has exited and returns its status, leaving it
  // unreaped; any number of calls, from any thread, until release().
  Result<ExitStatus> waitExit() const;
  // The status when the root has exited already.
  std::optional<ExitStatus> exitedStatus() const;
  // SIGKILL to every member (the cgroup first, when there is one). Returns
  // the failure and keeps the tree, so that kill can be called again.
  Error kill();
  // kill, then reap the root and drop the cgroup; later calls of kill and
  // release do nothing. Returns kill's failure.
  Error release();

 private:
  ProcessTree() = default;

  pid_t pid_ = -1;
  ProcStart start_;
  Time started_;
  std::string cgroup_;  // the tree's cgroup folder; empty: none
  std::mutex mu_;       // serialises kill and release; guards released_
  bool released_ = false;
};

}  // namespace tv::platform
