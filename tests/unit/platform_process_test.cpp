/*
 * Runs real shell children through spawning, waiting and tree killing, and checks how their ends
 * are reported as exit codes, signals and kill outcomes. Each test builds a spec with a short
 * script, spawns it and reaps it with waitPid, since an unreaped child would stay as a zombie.
 * Kills of a tree come before the wait, because a reaped root is reported as gone. The last tests
 * change this process's own descriptor limit, which later opens and spawns in the same process
 * also feel.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool notRunning(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  // The size check keeps the index inside the line; a line cut off after the name counts as still
  // running, so the caller looks again.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

using ::tv::test::eventually;

// The environment holds PATH alone, so scripts find sleep and setsid without depending on what the
// test runner has set.
SpawnSpec shell(const std::string& script) {
  SpawnSpec s;
  s.argv = {"/bin/sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

TEST(PlatformProcess, ExitCodesAndSignals) {
  auto p = spawnProcess(shell("exit 5"));
  ASSERT_OK(p);
  auto st = waitPid(*p);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 5u);
  EXPECT_EQ(st->signal, 0);

  auto q = spawnProcess(shell("kill -9 $$"));
  ASSERT_TRUE(q);
  st = waitPid(*q);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // A death by signal is folded into the code the way shells do it: SIGKILL is 9, so the code is
  // 128 + 9 = 137.
  EXPECT_EQ(st->code, 128u + SIGKILL);

  EXPECT_FALSE(waitPid(*q));  // already reaped: an error, never another child
}

TEST(PlatformProcess, EachChildLeadsItsOwnGroup) {
  auto p = spawnProcess(shell("sleep 30"));
  ASSERT_TRUE(p);
  EXPECT_EQ(::getpgid(*p), *p);
  EXPECT_NE(::getpgid(*p), ::getpgid(0));
  EXPECT_OK(killProcessTree(*p));
  auto st = waitPid(*p);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(PlatformProcess, TreeKillReachesDescendantsThatLeftTheGroup) {
  // One grandchild stays in the group, one escapes into its own session.
  auto p = spawnProcess(shell("sleep 60 & setsid sleep 61 & wait"));
  ASSERT_TRUE(p);
  std::vector<pid_t> kids;
  // The shell needs time to fork, so poll until both are there. The pids must be collected before
  // the kill: once the shell is dead they have another parent and can't be found through it.
  ASSERT_TRUE(eventually([&] {
    kids = childPids(*p);
    return kids.size() == 2;
  }));
  EXPECT_OK(killProcessTree(*p));
  (void)waitPid(*p);
  // These are grandchildren, so waitPid can't reap them from here; a zombie left for its new
  // parent counts as ended too.
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return notRunning(k); })) << k;
}

TEST(PlatformProcess, KillOfAGoneRootSaysSo) {
  auto p = spawnProcess(shell("exit 0"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitPid(*p));
  Error e = killProcessTree(*p);
  EXPECT_TRUE(e.is(ErrProcessTreeRootGone)) << e.message();
  // To kill(2) a pid of 0 means the caller's own group, so it has to be refused rather than passed
  // on.
  EXPECT_TRUE(killProcessTree(0).is(ErrProcessTreeRootGone));
}

TEST(PlatformProcess, SpawnErrorsAreReportedBeforeTheChildRuns) {
  SpawnSpec s = shell("exit 0");
  s.argv[0] = "definitely-not-a-program";
  auto p = spawnProcess(s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"definitely-not-a-program\": executable file not found in $PATH");

  SpawnSpec d = shell("exit 0");
  d.dir = "/no/such/folder";
  auto q = spawnProcess(d);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().message().find("chdir /no/such/folder: "), std::string::npos);

  EXPECT_FALSE(spawnProcess(SpawnSpec{}));
}

TEST(PlatformProcess, KillPidTreeEndsTheTreeAndNamesAGoneRoot) {
  auto p = spawnProcess(shell("sleep 60 & sleep 61 & wait"));
  ASSERT_TRUE(p);
  std::vector<pid_t> kids;
  ASSERT_TRUE(eventually([&] {
    kids = childPids(*p);
    return kids.size() == 2;
  }));
  auto log = Logger::discard();
  EXPECT_OK(killPidTree(*p, "1234", *log));
  (void)waitPid(*p);
  for (pid_t k : kids) EXPECT_TRUE(eventually([&] { return notRunning(k); })) << k;

  Error gone = killPidTree(*p, "agent-setup:codex", *log);
  EXPECT_TRUE(gone.is(ErrProcessTreeRootGone)) << gone.message();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(gone.message().rfind("process root disappeared before its tree kill was confirmed: ", 0), 0u)
      << gone.message();
  EXPECT_EQ(classifyPIDTreeKill(gone), TreeKill::RootGone);
}

TEST(PlatformProcess, KillOutcomesAndExitCodes) {
  struct Case {
    Error err;
    TreeKill kill;
    int64_t code;
  };
  // Code 128 without a signal reads as a root already gone, while 137 with signal 9 is a plain
  // failure. An error that carries no exit status gives -1.
  const std::vector<Case> cases = {
      {Error(), TreeKill::Killed, 0},
      {wrap(ErrProcessTreeRootGone, "kill pid 9"), TreeKill::RootGone, -1},
      {exitError(ExitStatus{128, 0}), TreeKill::RootGone, 128},
      {exitError(ExitStatus{1, 0}), TreeKill::Failed, 1},
      {exitError(ExitStatus{137, 9}), TreeKill::Failed, 137},
      {Error("permission denied"), TreeKill::Failed, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPIDTreeKill(c.err), c.kill) << c.err.message();
    EXPECT_EQ(exitCode(c.err), c.code) << c.err.message();
  }
  EXPECT_EQ(exitError(ExitStatus{3, 0}).message(), "exit status 3");
  // A wrapped exit error still carries its status.
  EXPECT_EQ(exitCode(wrap(exitError(ExitStatus{7, 0}), "run member")), 7);
}

TEST(PlatformProcess, DetachedChildHasNoTerminalAndSurvivesItsGroup) {
  SpawnSpec s = shell("sleep 30");
  // Both flags start at the opposite of what a detached child needs, so the checks below fail if
  // detachProcess leaves either one alone.
  s.newSession = false;
  s.dieWithParent = true;
  detachProcess(s);
  EXPECT_TRUE(s.newSession);
  EXPECT_FALSE(s.controllingTerminal);
  EXPECT_FALSE(s.dieWithParent);
  auto p = spawnProcess(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(::getsid(*p), *p);
  EXPECT_OK(killProcessTree(*p));
  (void)waitPid(*p);
}

TEST(PlatformProcess, ChildrenStartedAndAwaitedFromManyThreadsAtOnce) {
  constexpr int kThreads = 12;
  // 999 can't be an exit code, so a thread that gives up early shows in the final comparison. Each
  // thread writes only its own element and the vector never grows, so no lock is needed.
  std::vector<uint32_t> codes(kThreads, 999);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &codes] {
      auto p = spawnProcess(shell("sleep 0.05; exit " + std::to_string(i)));
      if (!p) return;
      if (::getpgid(*p) != *p) return;  // each still leads its own group
      if (auto st = waitPid(*p)) codes[i] = st->code;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(codes[i], static_cast<uint32_t>(i)) << i;
}

// The lowest free descriptor number: the soft limit that makes the next open fail.
rlim_t platformProcessNextFd() {
  // The kernel hands out the lowest free number, and the limit is one above the highest number
  // allowed. If 5 comes back, a limit of 5 allows 0 to 4, all taken.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

TEST(PlatformProcess, RunningOutOfDescriptorsIsAClearRefusal) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = platformProcessNextFd();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto p = spawnProcess(shell("exit 0"));
  // Restored before anything is asserted, so a failed check can't return with the process still
  // unable to open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrTooManyOpenFiles)) << p.error().message();
  EXPECT_EQ(p.error().message(),
            fmt::format("spawn: pipe: the daemon is at its limit of {} open files: too many open files", tight.rlim_cur));
  EXPECT_EQ(openFailure(ENOENT).message(), errnoError(ENOENT).message());
  // ENFILE is the system-wide table being full, not this process's own limit, yet callers see the
  // same kind of error.
  EXPECT_TRUE(openFailure(ENFILE).is(ErrTooManyOpenFiles));
}

TEST(PlatformProcess, RaisedOpenFileLimitIsNotPassedToChildren) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test needs a hard limit above 256, or raising the soft limit would change nothing that
  // could be seen.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_OK(raiseOpenFileLimit());
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnSpec s = shell("ulimit -n");
  s.stdoutFd = out[1];
  auto p = spawnProcess(s);
  ::close(out[1]);
  ASSERT_OK(p);
  std::string text;
  char buf[64];
  // Reading ends only when every write end is closed, which is why the parent closed its own copy
  // right after the spawn.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ASSERT_OK(waitPid(*p));
  // The child sees the soft limit from before the raise, although this process now runs with the
  // higher one.
  EXPECT_EQ(text, "256\n");
  EXPECT_OK(raiseOpenFileLimit());  // already at the hard limit: nothing to do
}

}  // namespace
}  // namespace tv::platform
