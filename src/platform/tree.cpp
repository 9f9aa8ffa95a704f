/*
 * Starts a child in its own session, moves it into a cgroup of its own when one can be made, and
 * later kills and reaps it. The cgroup base is found on first use and cached under a mutex;
 * start() reads it through treeCgroupFor, so a changed base affects later trees only. Status reads
 * leave the exited root as a zombie, and only release() reaps it, which keeps the pid reserved
 * while kill() may still signal it.
 */
#include "platform/tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/text.h"

namespace tv::platform {

namespace {

// Writes one value into a cgroup interface file. The kernel makes the files
// with the group; O_CREAT changes nothing there and lets a plain folder laid
// out like a cgroup tree stand in for one.
bool treeWriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, data.data(), data.size());
  // A cgroup file takes its value from a single write, so a short count is a failure and is not
  // continued.
  bool ok = n == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

std::mutex tree_cgroup_mu;
// Unset until the first lookup. A base with an empty dir also counts as detected, so a failed
// detection is not repeated.
std::optional<TreeCgroupBase> tree_cgroup_base;  // under tree_cgroup_mu

// Keeps folder names unique within this process even when a pid comes round again: pid 4711 with
// counter 3 gives tellvane-tree-4711-3.
std::atomic<uint64_t> tree_cgroup_seq{0};

// A child cgroup holding `pid`; empty when it could not be made.
std::string treeCgroupFor(pid_t pid) {
  const TreeCgroupBase base = treeCgroupBase();
  if (base.dir.empty()) return "";
  std::string dir = fmt::format("{}/tellvane-tree-{}-{}", base.dir, pid, ++tree_cgroup_seq);
  if (::mkdir(dir.c_str(), 0755) != 0) return "";
  // Writing the pid moves the process, and children it forks afterwards start in the same group.
  // If the move fails, the new folder is removed and the tree relies on its session alone.
  if (!treeWriteFile(dir + "/cgroup.procs", std::to_string(pid))) {
    ::rmdir(dir.c_str());
    return "";
  }
  return dir;
}

// si_status holds an exit code or a signal number, depending on si_code. Exit 3 gives code 3;
// death by SIGKILL (9) gives signal 9 and code 137, as a shell reports it.
ExitStatus treeStatusOf(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = static_cast<uint32_t>(info.si_status);
  } else {
    st.signal = info.si_status;
    st.code = 128u + static_cast<uint32_t>(info.si_status);
  }
  return st;
}

}  // namespace

TreeCgroupBase detectTreeCgroup(std::string_view root, std::string_view self_cgroup) {
  std::string rel;
  bool unified = false;
  for (std::string_view line : split(self_cgroup, "\n")) {
    // The v2 hierarchy has the id 0 and no controller names: "0::/user.slice/x" yields
    // "/user.slice/x", while a v1 line such as "4:memory:/x" is skipped.
    if (line.substr(0, 3) == "0::") {
      rel = std::string(line.substr(3));
      unified = true;
    }
  }
  if (!unified) return {"", "no cgroup v2 hierarchy"};
  const std::string base(root);
  struct stat st {};
  if (::stat((base + "/cgroup.controllers").c_str(), &st) != 0)
    return {"", fmt::format("cgroup v2 is not mounted at {}", base)};
  std::string dir = base + (rel == "/" ? "" : rel);
  if (::access((dir + "/cgroup.kill").c_str(), F_OK) != 0) return {"", "no cgroup.kill (kernel before 5.14)"};
  // The folder must be writable to make child groups. Its cgroup.procs must be too, because the
  // kernel checks that file of the common ancestor when a process moves down into a child.
  if (::access(dir.c_str(), W_OK) != 0 || ::access((dir + "/cgroup.procs").c_str(), W_OK) != 0)
    return {"", "own cgroup is not delegated"};
  // A probe child proves that folders can be made and removed here.
  std::string probe = fmt::format("{}/tellvane-probe-{}", dir, ::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0) return {"", "cannot create child cgroups"};
  ::rmdir(probe.c_str());
  return {dir, ""};
}

TreeCgroupBase treeCgroupBase() {
  std::lock_guard lk(tree_cgroup_mu);
  // Detection runs under the lock, so two first callers cannot collide on the probe folder, whose
  // name differs by pid only.
  if (!tree_cgroup_base) {
    auto own = readFileLimited("/proc/self/cgroup", 1 << 16);
    tree_cgroup_base = own ? detectTreeCgroup(kCgroupRoot, *own) : TreeCgroupBase{"", "no /proc/self/cgroup"};
  }
  return *tree_cgroup_base;
}

TreeCgroupBase setTreeCgroupBase(TreeCgroupBase base) {
  // Called before locking, since treeCgroupBase takes the same non-recursive mutex.
  TreeCgroupBase before = treeCgroupBase();
  std::lock_guard lk(tree_cgroup_mu);
  tree_cgroup_base = std::move(base);
  return before;
}

std::string_view processTreeForm() { return treeCgroupBase().dir.empty() ? "session" : "cgroup"; }

void logProcessTreeForm(Logger& log) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const TreeCgroupBase base = treeCgroupBase();
    if (base.dir.empty())
      log.info("process trees", {kv("form", processTreeForm()), kv("reason", base.reason)});
    else
      log.info("process trees", {kv("form", processTreeForm()), kv("cgroup", base.dir)});
  });
}

Result<std::unique_ptr<ProcessTree>> ProcessTree::start(SpawnSpec spec) {
  spec.newSession = true;
  spec.dieWithParent = true;
  auto pid = spawnProcess(spec);
  if (!pid) return fail(pid.error());
  std::unique_ptr<ProcessTree> t(new ProcessTree());
  t->pid_ = *pid;
  // Set before the identity check, so that release() on the failure path also kills through the
  // cgroup and removes it.
  t->cgroup_ = treeCgroupFor(*pid);
  auto start = processStart(*pid);
  auto started = start ? startToTime(*start) : Result<Time>(fail(start.error()));
  if (!started) {
    Error cause = started.error();
    (void)t->release();
    return fail(wrap(cause, "verify process identity"));
  }
  t->start_ = *start;
  t->started_ = *started;
  return t;
}

ProcessTree::~ProcessTree() { (void)release(); }

Result<ExitStatus> ProcessTree::waitExit() const {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return treeStatusOf(info);
    if (errno == EINTR) continue;
    return fail(wrap(errnoError(), "wait for pid {}", pid_));
  }
}

std::optional<ExitStatus> ProcessTree::exitedStatus() const {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 while the child still runs; si_pid left at 0 tells that
  // case apart.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid == 0)
    return std::nullopt;
  return treeStatusOf(info);
}

Error ProcessTree::kill() {
  std::lock_guard<std::mutex> g(mu_);
  if (released_ || pid_ <= 0) return Error();
  // The result is ignored because killProcessTree runs in either case and decides what is
  // returned.
  if (!cgroup_.empty()) (void)treeWriteFile(cgroup_ + "/cgroup.kill", "1");
  Error e = killProcessTree(pid_);
  // The root is this process's unreaped child: "gone" cannot happen while it
  // is owned, and a zombie root still lets its session be found.
  if (e.is(ErrProcessTreeRootGone)) return Error();
  return e;
}

Error ProcessTree::release() {
  // kill() locks mu_ itself, so it has to finish before this function takes the lock.
  Error e = kill();
  std::lock_guard<std::mutex> g(mu_);
  if (released_ || pid_ <= 0) return e;
  released_ = true;
  // After a successful kill the wait is bound to end. After a failed one the root may still run
  // and a blocking wait could hang, so it is reaped only if it has already exited.
  if (e.ok()) (void)waitPid(pid_);
  else if (exitedStatus()) (void)waitPid(pid_);
  if (!cgroup_.empty()) {
    // The members leave the cgroup as the kernel finishes them.
    for (int i = 0; i < 100 && ::rmdir(cgroup_.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return e;
}

}  // namespace tv::platform
