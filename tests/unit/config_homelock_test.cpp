/*
 * Claims a home folder from this process and from forked ones, and checks who gets it, what a
 * refused claim reports and what is left in daemon.lock. Two helpers provide the rival process:
 * one claims through LockHome, the other takes just the lock byte so that a test can choose the
 * file's text. Parent and child talk in lines: the child says "held" before the helper returns, so
 * the test starts against a lock that is already taken, and the child keeps it until it is sent a
 * line or ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "config/homelock.h"
#include "platform/filelock.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"

namespace tv::config {
namespace {

using namespace std::chrono_literals;

// Another process that claims the home and holds it until told to release
// ("release" → replies "released") or until it is killed.
std::unique_ptr<test::ForkedChild> holder(const std::string& dir) {
  auto child = std::make_unique<test::ForkedChild>([dir](int from_parent, int to_parent) {
    auto lock = LockHome(dir);
    test::ForkedChild::writeLine(to_parent, lock ? "held" : "refused " + lock.error().message());
    if (!lock) return 1;
    // Blocks until a line arrives. Its text is not looked at, so any line makes the child release.
    test::ForkedChild::readLineFrom(from_parent);
    Error e = (*lock)->Release();
    // With the moment of the release on the shared monotonic clock.
    auto at = std::chrono::steady_clock::now().time_since_epoch().count();
    // The clock is read after Release has returned, so the reported moment is never earlier than
    // the real release.
    test::ForkedChild::writeLine(to_parent, !e.ok() ? "release failed " + e.message() : "released " + std::to_string(at));
    return 0;
  });
  // Without this wait the parent could claim first and win. It is an EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  EXPECT_EQ(child->readLine(), "held");
  return child;
}

// Another process that holds the lock byte directly, leaving the file's
// content as the test wrote it.
std::unique_ptr<test::ForkedChild> rawHolder(const std::string& dir) {
  auto child = std::make_unique<test::ForkedChild>([dir](int from_parent, int to_parent) {
    auto fd = platform::openLockFile(dir + "/daemon.lock", 0600);
    // Has to be the byte that LockHome locks, or the claim under test would not be refused. It
    // lies at offset 2^40, far past the pid text, and a lock beyond the end does not make the file
    // grow. The cast comes first because shifting a plain int by 40 would overflow.
    if (!fd || !platform::tryLockRange(*fd, off_t(1) << 40, 1).ok()) return 1;
    test::ForkedChild::writeLine(to_parent, "held");
    // There is no explicit unlock: the lock goes when the process ends and its descriptor is
    // closed.
    test::ForkedChild::readLineFrom(from_parent);
    return 0;
  });
  EXPECT_EQ(child->readLine(), "held");
  return child;
}

TEST(HomeLock, SecondClaimFromAnotherProcessIsRefusedWithTheHoldersPid) {
  test::TempDir home;
  auto first = holder(home.path());
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(first->pid()))
      << "the id is readable while the lock is held";
  EXPECT_EQ(LockHolderPid(home.path()), first->pid());

  auto started = std::chrono::steady_clock::now();
  auto second = LockHome(home.path());
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  const HomeLockedError* refusal = second.error().as<HomeLockedError>();
  ASSERT_NE(refusal, nullptr) << second.error().message();
  EXPECT_EQ(refusal->Pid, first->pid());
  EXPECT_EQ(refusal->Dir, home.path());
  EXPECT_EQ(second.error().message(),
            "another tellvane daemon is using this TELLVANE_HOME (" + home.path() + ", pid " +
                std::to_string(first->pid()) +
                ") — for a second instance change TELLVANE_HOME, not just TELLVANE_PORT");
  // A claim on a held lock keeps trying for a while, so a refusal in under 250 ms would mean the
  // retries were skipped. The upper bound is loose to allow for slow machines.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(first->pid())) << "a refused claim writes nothing";

  first->sendLine("release");
  // The reply is sent after the release, so waiting for it means the third claim meets a free
  // lock.
  EXPECT_TRUE(first->readLine().starts_with("released "));
  auto third = LockHome(home.path());
  ASSERT_OK(third);
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(getpid()));
}

TEST(HomeLock, ReleaseWithinTheRetryWindowLetsTheClaimSucceed) {
  test::TempDir home;
  auto first = holder(home.path());
  auto started = std::chrono::steady_clock::now();
  first->sendLine("release");  // the holder releases while this claim retries
  auto second = LockHome(home.path());
  std::string reply = first->readLine();
  ASSERT_TRUE(reply.starts_with("released ")) << reply;
  // "released " is 9 characters long, and the rest is the child's steady clock count, which can be
  // compared with the start time taken here.
  std::chrono::steady_clock::time_point released{std::chrono::steady_clock::duration(std::stoll(reply.substr(9)))};
  // Skips only if the claim failed and the holder was late: a failed claim with a release after
  // 300 ms is skipped, one with a release after 100 ms still fails below.
  if (!second && released - started > 250ms) {
    GTEST_SKIP() << "the holder was too slow to release within the retry window on this machine";
  }
  ASSERT_OK(second);
}

TEST(HomeLock, UnreadablePidIsUnknown) {
  // None of these is a whole positive number: "12ab" must not be read as 12, and 0 and -5 are
  // numbers but not process ids.
  for (const char* content : {"abc", "0", "-5", "", " \n", "12ab"}) {
    test::TempDir home;
    test::writeFile(home.join("daemon.lock"), content);
    auto other = rawHolder(home.path());
    auto claim = LockHome(home.path());
    ASSERT_FALSE(claim) << content;
    ASSERT_NE(claim.error().as<HomeLockedError>(), nullptr);
    EXPECT_EQ(claim.error().as<HomeLockedError>()->Pid, 0) << content;
    EXPECT_NE(claim.error().message().find("(" + home.path() + ", unknown pid)"), std::string::npos)
        << claim.error().message();
    other->sendLine("done");
  }
}

TEST(HomeLock, ClaimAfterACrashedHolderLeavesOnlyTheNewPid) {
  test::TempDir home;
  {
    auto crashed = holder(home.path());
    // SIGKILL cannot be caught, so the holder never reaches Release and the kernel has to drop the
    // lock. wait() makes sure the process is gone before the new claim.
    crashed->kill(SIGKILL);
    EXPECT_EQ(crashed->wait(), 128 + SIGKILL);
  }
  // A stale, longer id than ours must leave no trailing digits.
  test::writeFile(home.join("daemon.lock"), "98765432109876");
  auto claim = LockHome(home.path());
  ASSERT_OK(claim);
  // Without truncation a pid of 4321 written over the old text would leave 43215432109876.
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(getpid()));
}

TEST(HomeLock, ReleaseTwiceTouchesTheHandleOnce) {
  test::TempDir home;
  auto claim = LockHome(home.path());
  ASSERT_OK(claim);
  auto lock = *claim;
  EXPECT_OK(lock->Release());
  // The descriptor number is free again; a second release must not close what reuses it.
  int reused = open(home.join("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(reused, 0);
  EXPECT_OK(lock->Release());
  // open returns the lowest free descriptor number, so the new file probably got the one just
  // released. fcntl gives -1 if that number is no longer open.
  EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the second Release closed a descriptor it does not own";
  close(reused);
  EXPECT_EQ(test::readFile(home.join("daemon.lock")), std::to_string(getpid())) << "the file keeps the last id";

  test::ForkedChild next([&](int, int to_parent) {
    auto l = LockHome(home.path());
    test::ForkedChild::writeLine(to_parent, l ? "held" : l.error().message());
    return 0;
  });
  EXPECT_EQ(next.readLine(), "held");
}

TEST(HomeLock, OpenFailureIsWrapped) {
  test::TempDir tmp;
  auto claim = LockHome(tmp.join("missing/home"));
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().message(),
            "open lock file " + tmp.join("missing/home/daemon.lock") + ": No such file or directory");
  // Callers can tell a home in use from a failed open by the error's type. The missing folder is
  // not created either.
  EXPECT_EQ(claim.error().as<HomeLockedError>(), nullptr);
}

}  // namespace
}  // namespace tv::config
