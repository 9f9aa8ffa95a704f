// Process trees over real sh processes: a kill ends the root, its
// grandchildren and what the root left in its session after it exited; a
// start that fails leaves no child; the identity check and the session sweep
// spare a process whose start is not the recorded one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "platform/proc.h"
#include "platform/process.h"
#include "platform/tree.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;
using ::tv::test::eventually;

SpawnSpec treeShell(const std::string& script) {
  SpawnSpec s;
  s.argv = {"/bin/sh", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

// The pids a script wrote, one per line, once `n` of them are there.
std::vector<pid_t> treePidsIn(const std::string& path, size_t n) {
  std::vector<pid_t> out;
  eventually([&] {
    out.clear();
    std::ifstream f(path);
    for (long p; f >> p;) out.push_back(static_cast<pid_t>(p));
    return out.size() >= n;
  });
  return out;
}

TEST(PlatformTree, KillEndsGrandchildren) {
  test::TempDir tmp;
  const std::string pids = tmp.join("pids");
  // Grandchildren through subshells (descendants that left the group are
  // covered by the process tests).
  auto tree = ProcessTree::start(treeShell("(sleep 300 & echo $! >>" + pids + "; wait) & (sleep 301 & echo $! >>" +
                                           pids + "; wait) & sleep 300"));
  ASSERT_OK(tree);
  auto members = treePidsIn(pids, 2);
  ASSERT_EQ(members.size(), 2u);
  for (pid_t p : members) EXPECT_TRUE(pidAlive(p));
  ASSERT_OK((*tree)->kill());
  for (pid_t p : members) EXPECT_TRUE(eventually([&] { return !pidAlive(p); }, 10s)) << p;
  auto st = (*tree)->waitExit();
  ASSERT_OK(st);
  EXPECT_EQ(st->signal, SIGKILL);
  ASSERT_OK((*tree)->release());
  EXPECT_OK((*tree)->kill()) << "a released tree does nothing";
}

TEST(PlatformTree, KillAfterTheRootExitedEndsWhatItLeftBehind) {
  test::TempDir tmp;
  const std::string pids = tmp.join("pids");
  auto tree = ProcessTree::start(treeShell("sleep 300 & echo $! >" + pids + "; exit 4"));
  ASSERT_OK(tree);
  auto st = (*tree)->waitExit();
  ASSERT_OK(st);
  EXPECT_EQ(st->code, 4u);
  auto left = treePidsIn(pids, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(pidAlive(left[0])) << "the background child outlives its parent";
  ASSERT_OK((*tree)->release());
  EXPECT_TRUE(eventually([&] { return !pidAlive(left[0]); }, 10s));
}

TEST(PlatformTree, FailedStartLeavesNoChild) {
  auto before = childPids(::getpid());
  auto tree = ProcessTree::start(treeShell("exit 0"));
  ASSERT_OK(tree);
  tree->reset();
  SpawnSpec missing = treeShell("exit 0");
  missing.argv = {"/nonexistent/agent"};
  auto failed = ProcessTree::start(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("/nonexistent/agent"), std::string::npos) << failed.error().message();
  SpawnSpec bad_dir = treeShell("exit 0");
  bad_dir.dir = "/nonexistent-folder";
  EXPECT_FALSE(ProcessTree::start(bad_dir).has_value());
  auto after = childPids(::getpid());
  EXPECT_EQ(std::set<pid_t>(after.begin(), after.end()), std::set<pid_t>(before.begin(), before.end()))
      << "no child, not even a zombie, is left by a start or a failed one";
}

TEST(PlatformTree, IdentityIsPidAndStartWithinTheTolerance) {
  struct Case {
    int64_t offset_ms;
    bool same;
  } cases[] = {{0, true}, {1999, true}, {-2000, true}, {2001, false}, {-60000, false}};
  Time base = Time::now();
  for (const Case& c : cases)
    EXPECT_EQ(sameProcessStart(base, base.add(std::chrono::milliseconds(c.offset_ms))), c.same) << c.offset_ms;

  auto tree = ProcessTree::start(treeShell("sleep 300"));
  ASSERT_OK(tree);
  const pid_t pid = (*tree)->pid();
  EXPECT_TRUE(processMatchesStart(pid, (*tree)->started()));
  EXPECT_FALSE(processMatchesStart(pid, (*tree)->started().add(-std::chrono::hours(1))));
  EXPECT_FALSE(processMatchesStart(pid, Time()));
  EXPECT_FALSE(processMatchesStart(0, (*tree)->started()));
  // A sweep of the session for processes started after now spares it.
  auto killed = killSessionRemnants(pid, Time::now().add(std::chrono::hours(1)));
  ASSERT_OK(killed);
  EXPECT_EQ(*killed, 0);
  EXPECT_TRUE(pidAlive(pid));
  auto swept = killSessionRemnants(pid, (*tree)->started());
  ASSERT_OK(swept);
  EXPECT_GE(*swept, 1);
  EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }, 10s));
  EXPECT_EQ(*killSessionRemnants(::getsid(0), Time()), 0) << "never the caller's own session";
}

}  // namespace
}  // namespace tv::platform
