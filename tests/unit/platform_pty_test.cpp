/*
 * Starts real programs on pseudo-terminals and checks what they inherit, how their output drains,
 * and how resizing, writing, closing and failed starts behave. Output comes from the terminal
 * object through Read until that fails, while the exit code comes separately from Wait, so either
 * may be asked for first. Tests that leave a program sleeping kill its tree and then wait for it,
 * in that order, because a reaped root can no longer be killed. The last test goes one level up,
 * to the launch code that builds the command line before it starts a terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/pty.h"
#include "session/pty_launch.h"
#include "support/assert_ok.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// ONLY_THIS is a marker to look for in the child's output, and HOME is left out so that its
// presence there would prove a leak.
std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin", "ONLY_THIS=1"}; }

// Reads until the end of output (or a generous limit).
std::string readAll(Pty& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    // The end of output arrives as a failed Read, so an error here ends the loop and is not
    // reported.
    if (!n) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PlatformPty, ChildRunsInItsOwnTerminalWithExactlyTheGivenEnvironment) {
  auto p = Pty::Start({"/bin/sh", "-c", "stty size; tty; env | sort; printf 'last words'; exit 7"}, "/tmp",
                      baseEnv(), 100, 40);
  ASSERT_OK(p);
  std::string out = readAll(**p);
  // Start takes columns before rows, but stty prints rows first, so 100 by 40 reads "40 100".
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;  // a controlling terminal
  EXPECT_NE(out.find("ONLY_THIS=1"), std::string::npos);
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;  // nothing inherited
  EXPECT_NE(out.find("last words"), std::string::npos);
  auto code = (*p)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  EXPECT_OK((*p)->Close());
}

TEST(PlatformPty, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  // Dispositions and masks of the daemon must not leak into agents.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so this is the setting
  // that would reach the child if the start did not reset it.
  sigaction(SIGUSR2, &ign, &old);
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(stray, 0);
  // A high, fixed number is easy to find in the listing, and a copy made by dup2 never has the
  // close-on-exec flag.
  ASSERT_EQ(::dup2(stray, 57), 57);
  // The programs read their own status (a shell masks signals while it forks).
  auto sig = Pty::Start({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "", baseEnv(), 80, 24);
  auto fds = Pty::Start({"/bin/ls", "/proc/self/fd"}, "", baseEnv(), 80, 24);
  // Put back as soon as both children are started and before the first assert, which could
  // otherwise return with the signal still ignored.
  sigaction(SIGUSR2, &old, nullptr);
  ::close(57);
  ::close(stray);
  ASSERT_OK(sig);
  ASSERT_OK(fds);
  std::string out = readAll(**sig);
  // These are hex masks in which signal n is bit n-1: with SIGUSR2 as 12, a leak would show as
  // 0000000000000800.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  out = readAll(**fds);
  EXPECT_EQ(out.find("57"), std::string::npos) << out;
  (void)(*sig)->Wait();
  (void)(*fds)->Wait();
}

TEST(PlatformPty, ResizeChecksBounds) {
  auto p = Pty::Start({"/bin/sleep", "30"}, "", baseEnv(), 120, 32);
  ASSERT_TRUE(p);
  Pty& t = **p;
  // One step outside the range at each end and on each side; 1 and 32767 themselves are accepted
  // below.
  for (auto [c, r] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {32768, 10}, {10, 32768}}) {
    Error e = t.Resize(c, r);
    EXPECT_EQ(e.message(), fmt::format("resize {}x{}: dimensions must be 1..32767", c, r));
    // A refused resize must leave the recorded size as it was.
    EXPECT_EQ(t.Size(), std::make_pair(120, 32));
  }
  EXPECT_OK(t.Resize(1, 1));
  EXPECT_EQ(t.Size(), std::make_pair(1, 1));
  EXPECT_OK(t.Resize(32767, 32767));
  EXPECT_EQ(t.Size(), std::make_pair(32767, 32767));
  EXPECT_OK(killProcessTree(t.Pid()));
  (void)t.Wait();
}

TEST(PlatformPty, ConcurrentClosesShareOneResultAndEndABlockedRead) {
  auto p = Pty::Start({"/bin/sleep", "30"}, "", baseEnv(), 80, 24);
  ASSERT_TRUE(p);
  Pty& t = **p;
  // The child sleeps for 30 seconds and its output does not end by itself, so a short limit keeps
  // the closes from waiting long.
  t.setDrainLimit(100ms);
  Error readErr;
  std::thread reader([&] {
    char buf[64];
    auto n = t.Read(buf, sizeof buf);
    readErr = n ? Error() : n.error();
  });
  // Gives the reader time to block in Read, so that the closes have a waiting read to end.
  std::this_thread::sleep_for(50ms);
  Error a, b;
  std::thread c1([&] { a = t.Close(); });
  std::thread c2([&] { b = t.Close(); });
  c1.join();
  c2.join();
  reader.join();
  // The results are plain variables written by other threads; they may be read here only because
  // all three threads have been joined.
  EXPECT_FALSE(readErr.ok());
  EXPECT_EQ(a.message(), b.message());
  char buf[8];
  EXPECT_FALSE(t.Read(buf, sizeof buf));
  EXPECT_TRUE(t.Write("x", 1s).is(ErrPtyClosed));
  EXPECT_OK(killProcessTree(t.Pid()));
  (void)t.Wait();
}

TEST(PlatformPty, CloseAfterExitStillDeliversTheLastOutput) {
  auto p = Pty::Start({"/bin/sh", "-c", "printf 'reason: token expired'"}, "", baseEnv(), 80, 24);
  ASSERT_TRUE(p);
  Pty& t = **p;
  ASSERT_TRUE(t.Wait());  // the child is gone before anyone read
  Error closeErr;
  // Close runs in its own thread because it has to overlap with the reading. The pause lets it
  // begin first, and the text must still come out afterwards.
  std::thread closer([&] { closeErr = t.Close(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(readAll(t).find("reason: token expired"), std::string::npos);
  closer.join();
  EXPECT_OK(closeErr);
}

TEST(PlatformPty, WriteToAnAgentThatNeverReadsTimesOut) {
  // In raw mode (as agents run) a full input buffer makes writes wait.
  auto p = Pty::Start({"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 30"}, "", baseEnv(), 80, 24);
  ASSERT_TRUE(p);
  Pty& t = **p;
  std::string seen;
  char buf[256];
  // The shell runs its commands in order, so seeing "ready" proves that raw mode is already set.
  // Writing earlier could meet a terminal that still handles input by lines.
  while (seen.find("ready") == std::string::npos) {
    auto n = t.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    seen.append(buf, *n);
  }
  auto start = Clock::now();
  // One MiB is far more than a terminal's input buffer holds, so the write has to stall with the
  // child asleep.
  Error e = t.Write(std::string(1 << 20, 'a'), 300ms);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("timed out after 300ms"), std::string::npos) << e.message();
  // The bound sits a little under the 300ms timeout to leave room for timer slack, yet a write
  // that gave up at once would fail it.
  EXPECT_GE(Clock::now() - start, 250ms);
  auto n = t.TryWrite("more");  // never waits
  ASSERT_TRUE(n);
  // A full buffer is not an error for TryWrite: it succeeds and reports that 0 bytes were taken.
  EXPECT_EQ(*n, 0u);
  EXPECT_OK(killProcessTree(t.Pid()));
  (void)t.Wait();
}

TEST(PlatformPty, StartFailuresLeaveNothingRunning) {
  auto missing = Pty::Start({"/nonexistent/agent", "--x"}, "", baseEnv(), 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("pty start \"/nonexistent/agent --x\" in \"\": exec /nonexistent/agent:", 0), 0u)
      << missing.error().message();
  auto notOnPath = Pty::Start({"no-such-agent-here"}, "", baseEnv(), 80, 24);
  ASSERT_FALSE(notOnPath);
  EXPECT_NE(notOnPath.error().message().find("executable file not found in $PATH"), std::string::npos);
  auto badDir = Pty::Start({"/bin/true"}, "/nonexistent-dir", baseEnv(), 80, 24);
  ASSERT_FALSE(badDir);
  EXPECT_NE(badDir.error().message().find("chdir /nonexistent-dir"), std::string::npos) << badDir.error().message();

  // Out of descriptors at each one the start needs (terminal, its other
  // side, the wake pipe, the spawn's error pipe): refused, and said so.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  // The limit caps descriptor numbers: with probe at 10 and spare at 2 it is 12, so only 10 and 11
  // can still be opened. A growing spare lets each start get further before it is refused.
  for (int spare : {0, 1, 2, 4, 5}) {
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto out = Pty::Start({"/bin/true"}, "", baseEnv(), 80, 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(out) << spare;
    EXPECT_TRUE(out.error().is(ErrTooManyOpenFiles)) << out.error().message();
    EXPECT_NE(out.error().message().find(fmt::format("the daemon is at its limit of {} open files", tight.rlim_cur)),
              std::string::npos)
        << out.error().message();
  }
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  // The lowest free number is handed out first, so a descriptor left open at the probed number
  // would push this one higher.
  EXPECT_EQ(after, probe) << "a refused start leaves no descriptor open";
}

TEST(PlatformPty, InteractiveLaunchBuildsTheCommandLineFirst) {
  session::PtyLaunch launch;
  launch.env = baseEnv();
  launch.cols = 80;
  launch.rows = 24;
  // No builder has been set yet, and the launch must report that as an error instead of calling an
  // empty function.
  auto none = session::startInteractivePTY("/bin/true", "x", {}, "", launch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "build command line: builder is nil");

  launch.builder = [](std::string_view, std::string_view id, const std::vector<std::string>&)
      -> Result<std::vector<std::string>> { return fail(errorf("session id \"{}\" không đúng dạng", id)); };
  auto bad = session::startInteractivePTY("/bin/true", "x", {}, "", launch);
  ASSERT_FALSE(bad);
  // The builder's own error is passed on behind a prefix naming the step, and no program is
  // started.
  EXPECT_EQ(bad.error().message(), "build command line: session id \"x\" không đúng dạng");

  launch.builder = [](std::string_view exe, std::string_view id, const std::vector<std::string>& extras)
      -> Result<std::vector<std::string>> {
    // After the script, sh -c takes the next arguments as $0 and $1. The id becomes $0 and the
    // first extra $1, so the output is "conv-1|extra" only if both arrive in that order.
    std::vector<std::string> v{std::string(exe), "-c", "printf '%s|%s' \"$0\" \"$1\"", std::string(id)};
    v.insert(v.end(), extras.begin(), extras.end());
    return v;
  };
  auto ok = session::startInteractivePTY("/bin/sh", "conv-1", {"extra"}, "", launch);
  ASSERT_OK(ok);
  EXPECT_NE(readAll(**ok).find("conv-1|extra"), std::string::npos);
  (void)(*ok)->Wait();
}

}  // namespace
}  // namespace tv::platform
