/*
 * Checks the process and machine queries against children forked for the purpose and against the
 * kernel's own answers from sysconf and uname. A pipe holds a child in place, so the test decides
 * when it ends: closing the release descriptor lets it exit, and waitpid then frees its pid. The
 * order matters, because a child answers differently while it runs, as a zombie and once reaped.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/proc.h"
#include "support/assert_ok.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// A child that names itself with spaces and parentheses (which the parser of
// /proc/<pid>/stat must skip), says so, then waits until `release_fd` closes
// (or exits at once when `exit_now`).
pid_t spawnNamedChild(int& release_fd, bool exit_now = false) {
  // Two pipes set the order: ready tells the parent that the new name is in place, and hold keeps
  // the child in read until the parent closes its end. Each side closes the ends it does not use,
  // or end of file would not arrive.
  int hold[2], ready[2];
  if (::pipe(hold) != 0 || ::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    ::close(ready[0]);
    ::prctl(PR_SET_NAME, "a) (b c", 0, 0, 0);
    if (exit_now) _exit(0);
    (void)::write(ready[1], "r", 1);
    char c;
    (void)::read(hold[0], &c, 1);
    _exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char c;
  // If the fork failed or the child died early, no writer is left and read returns 0, so the
  // caller gets -1 instead of a hang.
  if (!exit_now && ::read(ready[0], &c, 1) != 1) pid = -1;
  ::close(ready[0]);
  release_fd = hold[1];
  return pid;
}

bool waitForState(pid_t pid, std::string_view state_prefix) {
  // There is no event for "became a zombie": look until it has.
  for (int i = 0; i < 10000; ++i) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string_view s(buf, n);
    size_t close = s.rfind(')');
    // The last ')' ends the name whatever the name holds, and the state stands two characters on:
    // in "7 (a) (b c) Z 1" that is the Z.
    if (close != std::string_view::npos && s.substr(close + 2, state_prefix.size()) == state_prefix) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Proc, StartTimeOfAFreshChildIsNowAndStable) {
  int release = -1;
  pid_t pid = spawnNamedChild(release);
  ASSERT_GT(pid, 0);
  auto a = processStart(pid);
  ASSERT_OK(a);
  auto b = processStart(pid);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  auto self = processStart(::getpid());
  ASSERT_TRUE(self);
  EXPECT_LE(*self, *a);  // started before its child

  auto when = startToTime(*a);
  ASSERT_OK(when);
  auto diff = std::chrono::abs(Time::now().sub(*when));
  EXPECT_LT(diff, 30s) << formatRFC3339Nano(*when);  // a field off by one would be far away
  auto direct = processStartTime(pid);
  ASSERT_TRUE(direct);
  EXPECT_LT(std::chrono::abs(direct->sub(*when)), 2s);

  ::close(release);
  // A zombie keeps its /proc entry, so the child must be reaped before its start can be expected
  // to be missing.
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto gone = processStart(pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNotExist));
  EXPECT_TRUE(processStart(0).error().is(ErrNotExist));
}

TEST(Proc, AliveAndZombies) {
  EXPECT_TRUE(pidAlive(::getpid()));
  EXPECT_TRUE(pidAlive(1));  // someone else's process still counts
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-1));

  int release = -1;
  pid_t pid = spawnNamedChild(release, /*exit_now=*/true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForState(pid, "Z"));
  EXPECT_FALSE(pidAlive(pid));  // ended, not yet reaped
  auto rss = residentBytes(pid);
  ASSERT_OK(rss);
  EXPECT_EQ(*rss, 0u);
  ::close(release);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(pidAlive(pid));
  EXPECT_TRUE(residentBytes(pid).error().is(ErrNotExist));
}

TEST(Proc, ResidentMemoryIsInBytes) {
  auto before = residentBytes(::getpid());
  ASSERT_OK(before);
  EXPECT_GT(*before, 1u << 20);
  constexpr size_t kBlock = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Untouched pages of a new block need not be resident, so each one is written before measuring
  // again.
  std::memset(block.get(), 1, kBlock);
  auto after = residentBytes(::getpid());
  ASSERT_TRUE(after);
  EXPECT_GE(*after, *before + kBlock / 2);
  EXPECT_EQ(block[kBlock - 1], 1);
}

TEST(Proc, SystemMemoryMatchesTheKernel) {
  auto m = systemMemory();
  ASSERT_OK(m);
  uint64_t phys = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->used, m->total);
  EXPECT_GT(m->used, 0u);
  // The larger value comes first because both are unsigned and a negative difference would wrap.
  EXPECT_LT(m->total > phys ? m->total - phys : phys - m->total, phys / 100);
}

TEST(Proc, UserAndHostNames) {
  auto user = currentUserName();
  ASSERT_OK(user);
  EXPECT_FALSE(user->empty());
  auto host = hostName();
  ASSERT_TRUE(host);
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(*host, u.nodename);
}

}  // namespace
}  // namespace tv::platform
