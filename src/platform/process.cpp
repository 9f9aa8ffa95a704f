#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "platform/filemodes.h"
#include "platform/proc.h"
#include "platform/signals.h"

extern char** environ;

namespace tv::platform {

const Error ErrProcessTreeRootGone = Error::sentinel("process tree root is gone");
const Error ErrTooManyOpenFiles = Error::sentinel("too many open files");

namespace {

// The umask children start with; -1: this process's own.
std::atomic<int> child_umask{-1};
// The soft limit of open files children start with; -1: this process's own.
std::atomic<long long> child_nofile{-1};

// Runs jobs on a few threads that live as long as the process, so that
// several launches can be in their vfork at once.
class SpawnerThread {
 public:
  static constexpr int kThreads = 4;
  static SpawnerThread& get() {
    static SpawnerThread* s = new SpawnerThread();  // never destroyed: children may outlive main
    return *s;
  }
  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.wait();
  }

 private:
  SpawnerThread() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;  // guards jobs_
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

std::string envValue(const std::vector<std::string>& env, std::string_view name, bool& found) {
  found = false;
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = true;
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> resolveProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return fail(Error("empty program name"));
  if (name.find('/') != std::string::npos) return name;
  bool found = false;
  std::string path = envValue(env, "PATH", found);
  if (!found) {
    const char* p = ::getenv("PATH");
    path = p ? p : "";
  }
  for (std::string_view dir : split(path, ":")) {
    std::string cand = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (isExecutableFile(cand)) return cand;
  }
  return fail(errorf("exec: {}: executable file not found in $PATH", quote(name)));
}

// What the child reports through its error pipe before exec.
struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 terminal, 4 std descriptors
  int err;
};

[[noreturn]] void childFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t w = ::write(fd, &f, sizeof f);
  (void)w;
  ::_exit(127);
}

// Only async-signal-safe calls below, writing no memory the parent reads:
// the child runs in the parent's address space (vfork) until it execs.
[[noreturn]] void childMain(const SpawnSpec& spec, const char* prog, char* const* argv, char* const* envp,
                            int errFd, int maxFd, pid_t parent) {
  // Dispositions back to default first, while every signal is still blocked
  // (the child shares the parent's memory until exec: no handler of the
  // parent may run here); then the mask, which the daemon's threads keep
  // blocking the interrupt signals with, is cleared for the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  // glibc refuses its two reserved real-time signals, which an ignoring
  // ancestor may have passed down through exec; reset them in the kernel.
  for (int s = 32; s < SIGRTMIN; ++s) {
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kdfl{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, s, &kdfl, nullptr, sizeof kdfl.mask);
  }
  resetSignalsInChild();

  if (spec.newSession) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  if (spec.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }

  int devnull = -1;
  const int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int target = 0; target < 3; ++target) {
    int fd = fds[target];
    if (fd < 0) {
      if (devnull < 0) devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      fd = devnull;
    }
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) < 0) childFail(errFd, 4);
    } else if (::dup2(fd, target) < 0) {
      childFail(errFd, 4);
    }
  }
  if (spec.newSession && spec.controllingTerminal) {
    if (::ioctl(0, TIOCSCTTY, 0) < 0) childFail(errFd, 3);
  }
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) < 0) childFail(errFd, 1);
  if (int mask = child_umask.load(); mask >= 0) ::umask(static_cast<mode_t>(mask));
  if (long long soft = child_nofile.load(); soft >= 0) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = static_cast<rlim_t>(soft);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }

  // Nothing of the daemon's descriptors survives the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(prog, argv, envp);
  childFail(errFd, 2);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

void restrictOwnFileModes() {
  mode_t old = ::umask(077);
  int expected = -1;
  child_umask.compare_exchange_strong(expected, static_cast<int>(old));
}

Error openFailure(int err) {
  if (err != EMFILE && err != ENFILE) return errnoError(err);
  struct rlimit rl {};
  if (err == EMFILE && ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    return wrap(ErrTooManyOpenFiles, "the daemon is at its limit of {} open files", rl.rlim_cur);
  if (err == ENFILE) return wrap(ErrTooManyOpenFiles, "the system is at its limit of open files");
  return ErrTooManyOpenFiles;
}

Error raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) < 0) return wrap(errnoError(), "read the open file limit");
  if (rl.rlim_cur == rl.rlim_max) return Error();
  const long long before = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(rl.rlim_cur);
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) < 0) return wrap(errnoError(), "raise the open file limit to {}", rl.rlim_max);
  long long expected = -1;
  child_nofile.compare_exchange_strong(expected, before);
  return Error();
}

Result<pid_t> spawnProcess(const SpawnSpec& spec) {
  if (spec.argv.empty()) return fail(Error("spawn: empty argument list"));
  auto prog = resolveProgram(spec.argv[0], spec.env);
  if (!prog) return fail(prog.error());

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) < 0) return fail(wrap(openFailure(errno), "spawn: pipe"));
  auto argv = cStrings(spec.argv);
  auto envp = cStrings(spec.env);
  struct rlimit rl {};
  int maxFd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536) ? static_cast<int>(rl.rlim_cur) : 65536;
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int forkErr = 0;
  // vfork: the child borrows this address space until it execs, so a spawn
  // costs the same however large the daemon has grown (fork copies the page
  // tables and flushes every thread's TLB). Only this thread waits; every
  // signal stays blocked until the child has put its dispositions back.
  SpawnerThread::get().run([&] {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::vfork();
    if (pid == 0) childMain(spec, prog->c_str(), argv.data(), envp.data(), errPipe[1], maxFd, parent);
    if (pid < 0) forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return fail(wrap(errnoError(forkErr), "spawn: fork"));
  }

  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(errPipe[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    (void)waitPid(pid);
    Error cause = errnoError(f.err);
    switch (f.stage) {
      case 1: return fail(wrap(cause, "chdir {}", spec.dir));
      case 3: return fail(wrap(cause, "set controlling terminal"));
      case 4: return fail(wrap(cause, "set standard descriptors"));
      default: return fail(wrap(cause, "exec {}", *prog));
    }
  }
  return pid;
}

Result<ExitStatus> waitPid(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(wrap(errnoError(), "wait for pid {}", pid));
  }
  ExitStatus out;
  if (WIFEXITED(st)) {
    out.code = static_cast<uint32_t>(WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    out.signal = WTERMSIG(st);
    out.code = 128u + static_cast<uint32_t>(out.signal);
  }
  return out;
}

Error waitExited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return Error();
    if (errno == EINTR) continue;
    return wrap(errnoError(), "wait for pid {}", pid);
  }
}

std::vector<pid_t> childPids(pid_t pid) {
  std::vector<pid_t> out;
  for (const ProcEntry& e : listProcesses())
    if (e.ppid == pid) out.push_back(e.pid);
  return out;
}

namespace {

// How often a tree kill looks again for members still alive, and the pause
// between looks: a killed process takes a moment to become a zombie, and a
// member may have started another process just before its signal.
constexpr int kTreeKillRounds = 100;
constexpr auto kTreeKillPause = std::chrono::milliseconds(10);

// The members of a tree in the current process table: what is already known
// (by pid), processes of the known sessions, and the descendants of either,
// to a fixed point. Sessions led by a member join the known sessions. The
// caller's own session never joins, and the caller itself is never a member.
std::vector<const ProcEntry*> processTreeMembers(const std::vector<ProcEntry>& all, std::set<pid_t>& known,
                                                 std::set<pid_t>& sessions, pid_t own_session) {
  std::set<pid_t> members;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& e : all) {
      if (e.pid == ::getpid() || members.count(e.pid)) continue;
      if (known.count(e.pid) || sessions.count(e.session) || members.count(e.ppid)) {
        members.insert(e.pid);
        known.insert(e.pid);
        if (e.session != own_session && e.session == e.pid) sessions.insert(e.session);
        grew = true;
      }
    }
  }
  std::vector<const ProcEntry*> out;
  for (const ProcEntry& e : all)
    if (members.count(e.pid)) out.push_back(&e);
  return out;
}

// SIGKILL to every live member, looking again until none is left or the
// rounds are spent. The group `pgrp` (when positive) is killed right after
// the first look: once a member dies its children are re-parented, so the
// tree is read whole before anything of it is killed.
Error killTreeMembers(std::set<pid_t> known, std::set<pid_t> sessions, pid_t pgrp = 0) {
  const pid_t own_session = ::getsid(0);
  sessions.erase(own_session);
  Error firstErr;
  for (int round = 0; round < kTreeKillRounds; ++round) {
    auto all = listProcesses();
    int alive = 0;
    auto members = processTreeMembers(all, known, sessions, own_session);
    if (round == 0 && pgrp > 0) ::killpg(pgrp, SIGKILL);
    for (const ProcEntry* e : members) {
      if (e->ended()) continue;
      ++alive;
      if (::kill(e->pid, SIGKILL) < 0 && errno != ESRCH && firstErr.ok())
        firstErr = wrap(errnoError(), "kill pid {}", e->pid);
    }
    if (alive == 0) return Error();
    std::this_thread::sleep_for(kTreeKillPause);
  }
  if (!firstErr.ok()) return firstErr;
  return Error("processes of the tree were still alive after the kill");
}

}  // namespace

Error killProcessTree(pid_t pid) {
  if (pid <= 0) return wrap(ErrProcessTreeRootGone, "kill pid {}", pid);
  auto root = processEntry(pid);
  if (!root) return wrap(ErrProcessTreeRootGone, "kill pid {}", pid);
  // The root, its group, its session and every descendant (and their
  // sessions), found again until none is left: once the root dies its
  // children are re-parented, so the sessions keep finding them.
  std::set<pid_t> sessions;
  if (root->session == pid) sessions.insert(pid);
  const pid_t group = root->pgrp == pid && pid != ::getpgrp() ? pid : 0;
  return killTreeMembers({pid}, std::move(sessions), group);
}

Result<int> killSessionRemnants(pid_t session, const Time& not_before) {
  if (session <= 0 || session == ::getsid(0)) return 0;
  int killed = 0;
  for (int round = 0; round < kTreeKillRounds; ++round) {
    std::set<pid_t> known;
    for (const ProcEntry& e : listProcesses()) {
      if (e.session != session || e.ended() || e.pid == ::getpid()) continue;
      auto started = startToTime(e.start);
      if (!started || started->sub(not_before) < -kProcessStartTolerance) continue;
      known.insert(e.pid);
    }
    if (known.empty()) return killed;
    killed += static_cast<int>(known.size());
    if (Error e = killTreeMembers(std::move(known), {}); !e.ok()) return fail(e);
  }
  return fail(errorf("session {} kept starting processes", session));
}

TreeKill classifyPIDTreeKill(const Error& err) {
  if (err.ok()) return TreeKill::Killed;
  if (err.is(ErrProcessTreeRootGone)) return TreeKill::RootGone;
  if (const ExitStatus* st = err.as<ExitStatus>(); st && st->signal == 0 && st->code == 128) return TreeKill::RootGone;
  return TreeKill::Failed;
}

Error killPidTree(pid_t pid, std::string_view label, Logger& logger) {
  Error err = killProcessTree(pid);
  switch (classifyPIDTreeKill(err)) {
    case TreeKill::Killed:
      return Error();
    case TreeKill::RootGone: {
      logger.debug("headless kill: root already gone before tree kill could be confirmed",
                   {kv("sid", label), kv("pid", static_cast<int64_t>(pid))});
      Error joined = Error::join({ErrProcessTreeRootGone, err});
      return wrap(joined, "process root disappeared before its tree kill was confirmed");
    }
    case TreeKill::Failed:
      break;
  }
  logger.warn("headless kill: taskkill", {kv("sid", label), kv("pid", static_cast<int64_t>(pid)), kv("err", err)});
  return err;
}

Error exitError(const ExitStatus& st) {
  if (st.signal != 0) return Error::withPayload(fmt::format("signal: {}", st.signal), st);
  return Error::withPayload(fmt::format("exit status {}", st.code), st);
}

int64_t exitCode(const Error& err) {
  if (err.ok()) return 0;
  if (const ExitStatus* st = err.as<ExitStatus>()) return st->code;
  return -1;
}

void detachProcess(SpawnSpec& spec) {
  spec.newSession = true;
  spec.controllingTerminal = false;
  spec.dieWithParent = false;
}

Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& env) {
  return resolveProgram(name, env);
}

std::vector<std::string> currentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tv::platform
