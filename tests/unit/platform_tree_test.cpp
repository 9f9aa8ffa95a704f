// Process trees over real sh processes: a kill ends the root, its
// grandchildren and what the root left in its session after it exited; a
// start that fails leaves no child; the identity check and the session sweep
// spare a process whose start is not the recorded one. The cgroup form:
// its detection and the tree's own group against a folder laid out as a
// cgroup v2 tree, and against the kernel's where the machine lets a test
// make groups, where cgroup.kill ends a member that left the tree's session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/text.h"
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

// Trees started while it lives use `base`; the one before comes back after.
class TreeCgroupSeam {
 public:
  explicit TreeCgroupSeam(TreeCgroupBase base) : before_(setTreeCgroupBase(std::move(base))) {}
  ~TreeCgroupSeam() { setTreeCgroupBase(before_); }

 private:
  TreeCgroupBase before_;
};

std::string treeFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void treeTouch(const std::string& path) { std::ofstream(path).flush(); }

// The 0:: line of /proc/<pid>/cgroup, without the prefix.
std::string unifiedCgroupOf(pid_t pid) {
  auto text = readFileLimited("/proc/" + std::to_string(pid) + "/cgroup", 1 << 16);
  if (!text) return "";
  for (std::string_view line : split(*text, "\n"))
    if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
  return "";
}

TEST(PlatformTree, CgroupDetectionOverAFolderLaidOutAsCgroupV2) {
  test::TempDir tmp;
  const std::string root = tmp.join("cgroup");
  const std::string own = root + "/user.slice/tellvane.scope";
  std::filesystem::create_directories(own);
  treeTouch(own + "/cgroup.procs");
  struct Case {
    std::string name, self;
    std::vector<std::string> files;  // interface files laid out under root
    std::string dir, reason;
  } cases[] = {
      {"only cgroup v1 hierarchies", "4:memory:/x\n1:cpu:/\n", {"cgroup.controllers", "user.slice/tellvane.scope/cgroup.kill"},
       "", "no cgroup v2 hierarchy"},
      {"no cgroup v2 mounted at the root", "0::/user.slice/tellvane.scope\n", {}, "",
       "cgroup v2 is not mounted at " + root},
      {"a kernel without cgroup.kill", "0::/user.slice/tellvane.scope\n", {"cgroup.controllers"}, "",
       "no cgroup.kill (kernel before 5.14)"},
      {"this process's own group takes the trees", "1:name=systemd:/\n0::/user.slice/tellvane.scope\n",
       {"cgroup.controllers", "user.slice/tellvane.scope/cgroup.kill"}, own, ""},
      {"a process in the root group", "0::/\n", {"cgroup.controllers", "cgroup.kill", "cgroup.procs"}, root, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"cgroup.controllers", "cgroup.kill", "cgroup.procs", "user.slice/tellvane.scope/cgroup.kill"})
      std::filesystem::remove(root + "/" + f);
    for (const std::string& f : c.files) treeTouch(root + "/" + f);
    TreeCgroupBase got = detectTreeCgroup(root, c.self);
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.reason, c.reason);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
      EXPECT_EQ(e.path().filename().string().find("tellvane-probe-"), std::string::npos) << "the probe was removed";
  }
}

TEST(PlatformTree, ATreeGetsAGroupOfItsOwnAndItsKillGoesThroughCgroupKill) {
  test::TempDir tmp;
  const std::string base = tmp.join("cgroup/tellvane.scope");
  std::filesystem::create_directories(base);
  treeTouch(tmp.join("cgroup/cgroup.controllers"));
  for (const char* f : {"cgroup.kill", "cgroup.procs"}) treeTouch(base + "/" + f);
  TreeCgroupSeam seam(detectTreeCgroup(tmp.join("cgroup"), "0::/tellvane.scope\n"));
  ASSERT_EQ(processTreeForm(), "cgroup");

  auto tree = ProcessTree::start(treeShell("sleep 300"));
  ASSERT_OK(tree);
  const pid_t pid = (*tree)->pid();
  const std::string group = (*tree)->cgroup();
  ASSERT_FALSE(group.empty()) << "no group of its own";
  EXPECT_EQ(std::filesystem::path(group).parent_path().string(), base);
  EXPECT_TRUE(std::filesystem::path(group).filename().string().starts_with("tellvane-tree-" + std::to_string(pid) + "-"))
      << group;
  EXPECT_EQ(treeFileText(group + "/cgroup.procs"), std::to_string(pid)) << "the root was moved into its group";
  auto second = ProcessTree::start(treeShell("sleep 300"));
  ASSERT_OK(second);
  EXPECT_NE((*second)->cgroup(), group) << "every tree has a group of its own";

  EXPECT_EQ(treeFileText(group + "/cgroup.kill"), "");
  ASSERT_OK((*tree)->kill());
  EXPECT_EQ(treeFileText(group + "/cgroup.kill"), "1");
  EXPECT_EQ(treeFileText((*second)->cgroup() + "/cgroup.kill"), "") << "the other tree's group is left alone";
  auto st = (*tree)->waitExit();
  ASSERT_OK(st);
  EXPECT_EQ(st->signal, SIGKILL);

  // Without a base the trees get no group.
  TreeCgroupSeam none({"", "no cgroup v2 hierarchy"});
  EXPECT_EQ(processTreeForm(), "session");
  auto plain = ProcessTree::start(treeShell("exit 0"));
  ASSERT_OK(plain);
  EXPECT_EQ((*plain)->cgroup(), "");
}

// A cgroup v2 tree in which this process can make a group of its own for the
// test, with cgroup.kill; empty when the machine has none.
std::string delegatedCgroupForTest() {
  auto info = readFileLimited("/proc/self/mountinfo", 1 << 20);
  if (!info) return "";
  static int seq = 0;
  for (std::string_view line : split(*info, "\n")) {
    size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> fields = split(line.substr(0, dash), " ");
    if (fields.size() < 5) continue;
    std::string dir = fmt::format("{}/tellvane-test-{}-{}", fields[4], ::getpid(), ++seq);
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    if (::access((dir + "/cgroup.kill").c_str(), W_OK) == 0) return dir;
    ::rmdir(dir.c_str());
  }
  return "";
}

TEST(PlatformTree, TheKernelsCgroupKillEndsAMemberThatLeftTheSession) {
  const std::string base = delegatedCgroupForTest();
  if (base.empty()) GTEST_SKIP() << "no cgroup v2 tree here in which a test may make groups";
  // Removed last, once the tree's group inside it is gone.
  struct RemoveGroup {
    std::string dir;
    ~RemoveGroup() { EXPECT_EQ(::rmdir(dir.c_str()), 0) << dir; }
  } remove_base{base};
  const std::string mount = std::filesystem::path(base).parent_path().string();
  const std::string rel = base.substr(mount.size());
  {
    TreeCgroupSeam seam(detectTreeCgroup(mount, "0::" + rel + "\n"));
    ASSERT_EQ(treeCgroupBase().dir, base) << treeCgroupBase().reason;
    test::TempDir tmp;
    const std::string pids = tmp.join("pids"), go = tmp.join("go");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // A member in a session of its own whose parent is gone: no session,
    // group or descendant walk from the root finds it. The root starts it
    // only once it is in its group (a tree's owner keeps it idle till then).
    auto tree = ProcessTree::start(
        treeShell("read _ <" + go + "; setsid sh -c 'sleep 300 & echo $! >" + pids + "'; sleep 300"));
    ASSERT_OK(tree);
    const std::string group = (*tree)->cgroup();
    ASSERT_FALSE(group.empty());
    std::ofstream(go) << "\n";
    auto escaped = treePidsIn(pids, 1);
    ASSERT_EQ(escaped.size(), 1u);
    const pid_t member = escaped[0];
    EXPECT_NE(::getsid(member), (*tree)->pid()) << "the member left the tree's session";
    EXPECT_EQ(unifiedCgroupOf(member), group.substr(mount.size())) << "the member was born in the tree's group";
    EXPECT_EQ(unifiedCgroupOf((*tree)->pid()), group.substr(mount.size()));
    ASSERT_OK((*tree)->kill());
    EXPECT_TRUE(eventually([&] { return !pidAlive(member); }, 10s)) << "cgroup.kill missed the member";
    if (pidAlive(member)) ::kill(member, SIGKILL);
    ASSERT_OK((*tree)->release());
    EXPECT_FALSE(std::filesystem::exists(group)) << "release removes the tree's group";
  }
}

}  // namespace
}  // namespace tv::platform
