// The setup and clean-up of fan-out runs on a real store and real git: what a
// setup makes, what a failed setup leaves (only the rows; a branch that was
// there before stays untouched), and removals that never reach outside the
// run's own folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "agent/profile.h"
#include "base/log.h"
#include "runs/git.h"
#include "runs/setup.h"
#include "session/registry.h"
#include "store/projects.h"
#include "store/runs.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/git_repo.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::runs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunID = "0a1b2c3d";

// Holds a real git repository registered as the project "demo" and a workshop that keeps its
// worktrees under a separate home folder. Tests call setup() and then compare three places: the
// returned run, the store's rows, and the folders and branches on disk.
class RunSetup : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = dir_.join("home");
    repo_ = dir_.join("repo");
    fs::create_directories(home_);
    test::initRepo(repo_);
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("demo", repo_)));
    reg_ = session::Registry::NewRegistry(store_.get(), home_, 0, "", Logger::discard());
    shop_ = std::make_unique<RunWorkshop>(*store_, reg_, home_, Logger::discard());
    shop_->removal_gap = std::chrono::milliseconds(1);
    profile_ = agent::BuiltIn().at("claude-code");
  }

  Result<store::Run> setup(int64_t n) {
    // The id source always gives kRunID, so the folder and branch names are known beforehand and a
    // test can put something in their way.
    return shop_->setupRun(background(), profile_, [] { return Result<std::string>(kRunID); }, "demo", n, "fix it");
  }
  std::string runFolder() const { return home_ + "/worktrees/" + kRunID; }

  std::string home_, repo_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<RunWorkshop> shop_;
  agent::Profile profile_;
};

TEST_F(RunSetup, MakesOneWorktreeBranchAndSessionPerMember) {
  auto run = setup(2);
  ASSERT_OK(run);
  // The run keeps the short form of the commit that its branches start from.
  EXPECT_EQ(run->base_commit, test::gitText(repo_, {"rev-parse", "--short", "HEAD"}));
  ASSERT_EQ(run->members.size(), 2u);
  for (const store::RunMember& m : run->members) {
    const std::string want = runFolder() + "/" + std::to_string(m.idx);
    EXPECT_EQ(m.worktree, want);
    EXPECT_EQ(m.branch, fmt::format("tellvane/{}/{}", kRunID, m.idx));
    EXPECT_EQ(m.outcome, "pending");
    EXPECT_TRUE(fs::exists(want + "/README.md")) << want;
    // The worktree must have the member's own branch checked out, not just hold the files.
    EXPECT_EQ(test::gitText(want, {"rev-parse", "--abbrev-ref", "HEAD"}), m.branch);
    auto row = store::Sessions(*store_).Session(m.sid);
    ASSERT_OK(row);
    EXPECT_EQ(row->status, "running");
    EXPECT_EQ(row->agent, "claude-code");
    EXPECT_EQ(row->cwd, want);
    EXPECT_EQ(row->log_path, home_ + "/logs/" + m.sid + ".log");
    EXPECT_FALSE(row->claude_session_id.empty());
  }
  auto stored = store::Runs(*store_).Run(kRunID);
  ASSERT_OK(stored);
  // The ids returned to the caller must be those that were stored, in the same member order.
  EXPECT_EQ(stored->members[0].sid, run->members[0].sid);
  EXPECT_EQ(stored->members[1].sid, run->members[1].sid);
}

TEST_F(RunSetup, BranchThatWasAlreadyThereIsNeverDeleted) {
  // Somebody's own work under the name the second member would get.
  const std::string theirs = fmt::format("tellvane/{}/2", kRunID);
  test::git(repo_, {"branch", theirs});
  // The commit is noted so that a branch deleted and made again at another commit would be noticed
  // too.
  const std::string their_commit = test::gitText(repo_, {"rev-parse", theirs});

  // Member 1 is set up before member 2 meets the taken name. The failure must therefore undo a
  // worktree, a branch and a session that were really made, and still leave the branch it did not
  // make.
  auto run = setup(3);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(),
            fmt::format("create worktree for agent 2: branch {} already exists", theirs));

  EXPECT_EQ(test::branchesWith(repo_, "tellvane/"), std::vector<std::string>{theirs});
  EXPECT_EQ(test::gitText(repo_, {"rev-parse", theirs}), their_commit);
  EXPECT_FALSE(fs::exists(runFolder()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  // The rows stay, every member pending, for the next start to settle.
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_members WHERE outcome = 'pending'"), 3);
}

TEST_F(RunSetup, CleanupWithoutRepositoryRemovesOnlyTheRunsOwnFolders) {
  auto run = setup(2);
  ASSERT_OK(run);
  // A stored row that names a folder outside the run's own.
  const std::string outside = dir_.join("outside");
  fs::create_directories(outside);
  test::writeFile(outside + "/keep.txt", "mine");
  store::Run tampered = *run;
  // The path begins with the run's folder as text, but its three steps up pass the run, worktrees
  // and home, and end in the outside folder. Comparing prefixes without resolving the dots would
  // let it through.
  tampered.members[1].worktree = runFolder() + "/../../../outside";

  ASSERT_OK(shop_->cleanupRun(tampered, ""));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_FALSE(fs::exists(run->members[0].worktree));
  // Without git the branches stay in the repository.
  EXPECT_EQ(test::branchesWith(repo_, "tellvane/").size(), 2u);
  // The rows go even though the folder of the second member was refused, so a bad path does not
  // keep the run in the store.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_members"), 0);
}

TEST(RunsRemoveBelow, OnlyStrictlyBelowTheRoot) {
  test::TempDir tmp;
  const std::string root = tmp.join("worktrees/abcd0123");
  struct Case {
    std::string path;
    bool removed;
  };
  // Paths are judged after the dots are resolved: root/./2 is below the root, while root/1/../..
  // is the parent of the root. The root itself is refused with or without a trailing slash, and so
  // is abcd01234, which only shares its first letters with abcd0123.
  const std::vector<Case> cases = {
      {root + "/1", true},
      {root + "/./2", true},
      {root, false},
      {root + "/", false},
      {root + "/1/../..", false},
      {tmp.join("worktrees/abcd01234"), false},  // a sibling sharing the prefix
      {tmp.join("elsewhere"), false},
      {"relative/1", false},
  };
  for (const Case& c : cases) {
    // Rows that succeed delete a folder, so the whole layout is made again for each row. A refused
    // path then really exists, and its refusal cannot be put down to a missing folder.
    fs::create_directories(root + "/1");
    fs::create_directories(root + "/2");
    fs::create_directories(tmp.join("worktrees/abcd01234"));
    fs::create_directories(tmp.join("elsewhere"));
    Error e = removeBelow(root, c.path);
    // A refusal is returned as an error and is not silently skipped.
    EXPECT_EQ(e.ok(), c.removed) << c.path << ": " << e.message();
    if (c.removed) {
      EXPECT_FALSE(fs::exists(c.path)) << c.path;
    }
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::exists(tmp.join("elsewhere")));
    EXPECT_TRUE(fs::exists(tmp.join("worktrees/abcd01234")));
  }
}

TEST(RunsRemoveBelow, LinkInsideIsRemovedNotFollowed) {
  test::TempDir tmp;
  const std::string root = tmp.join("run");
  fs::create_directories(root + "/1");
  fs::create_directories(tmp.join("target"));
  test::writeFile(tmp.join("target/keep.txt"), "x");
  // Two positions are covered: a link inside the folder being removed, and below a link that is
  // itself the path to remove. Following either one would delete keep.txt.
  fs::create_directory_symlink(tmp.join("target"), root + "/1/link");
  fs::create_directory_symlink(tmp.join("target"), root + "/2");
  ASSERT_OK(removeBelow(root, root + "/1"));
  ASSERT_OK(removeBelow(root, root + "/2"));
  EXPECT_TRUE(fs::exists(tmp.join("target/keep.txt")));
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/2")));
}

TEST(RunsGit, RefusesFoldersThatCannotBranch) {
  test::TempDir tmp;
  const std::string plain = tmp.join("plain"), empty = tmp.join("empty");
  fs::create_directories(plain);
  // A repository without any commit has nothing to branch from, so it gets a different error from
  // a folder that is no repository.
  test::initRepo(empty, false);
  auto p = checkGitRepo(background(), plain);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is(ErrNotGitRepo));
  auto e = checkGitRepo(background(), empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is(ErrNoCommits));
}

}  // namespace
}  // namespace tv::runs
