// The Git view's runner on real repositories: the environment it gives git,
// the filter overrides, the top-level check and the ignore marking.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "projectfiles/git.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::projectfiles {
namespace {

namespace fs = std::filesystem;

// Runs git in `dir` for the test's own set-up.
void git(const std::string& dir, const std::string& args) {
  // The shell parses args as written, so callers quote inside it themselves. The identity is
  // passed on each run because a commit fails on a machine where none is configured.
  std::string cmd = fmt::format("git -C '{}' -c user.email=t@example.com -c user.name=t {} >/dev/null 2>&1", dir, args);
  // In a helper a fatal assertion returns only from the helper: the test is marked as failed, but
  // its body goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Creates the parent folders first and replaces the text of a file that already exists.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Entries as a listing would hand them over; only the path and the folder flag, the third field,
// differ between the two helpers.
ProjectFileEntry file(const std::string& path) { return {path, path, false, 0, Time(), "", false}; }
ProjectFileEntry folder(const std::string& path) { return {path, path, true, 0, Time(), "", false}; }

TEST(GitEnvironment, DropsEveryGitVariable) {
  std::vector<std::string> env = {"PATH=/bin", "GIT_DIR=/elsewhere", "git_dir=/x", "Git_Work_Tree=/y",
                                  "GITHUB_TOKEN=kept", "GIT_=z", "HOME=/h"};
  // What goes is anything starting with GIT_ in whatever case, even the bare prefix. GITHUB_TOKEN
  // has no underscore after GIT and stays. The fixed settings follow the kept entries, and the two
  // flags account for the last two of them.
  EXPECT_EQ(gitEnvironment(env, true, true),
            (std::vector<std::string>{"PATH=/bin", "GITHUB_TOKEN=kept", "HOME=/h", "GIT_OPTIONAL_LOCKS=0",
                                      "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "GIT_LITERAL_PATHSPECS=1",
                                      "GIT_NO_LAZY_FETCH=1"}));
  // With both flags off, only the three settings common to both calls remain.
  EXPECT_EQ(gitEnvironment({"GIT_DIR=/a"}, false, false),
            (std::vector<std::string>{"GIT_OPTIONAL_LOCKS=0", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat"}));
}

class GitRepo : public ::testing::Test {
 protected:
  // The branch name is given so that the set-up does not depend on the machine's default.
  void SetUp() override { git(repo.path(), "init -q -b main"); }
  test::TempDir repo;
};

TEST_F(GitRepo, FilterOverridesBlankEveryDriverOnce) {
  auto none = projectGitFilterOverrides(background(), repo.path());
  ASSERT_OK(none);
  // No filter configured is a success with nothing to override, not an error.
  EXPECT_TRUE(none->empty());

  git(repo.path(), "config filter.lfs.clean 'lfs clean'");
  git(repo.path(), "config filter.lfs.process 'lfs process'");
  // The driver's name is b.x: it may contain dots itself, so it is what stands between "filter."
  // and the last dot.
  git(repo.path(), "config filter.b.x.clean 'other'");
  git(repo.path(), "config filter.lfs.smudge 'never listed'");
  auto got = projectGitFilterOverrides(background(), repo.path());
  ASSERT_OK(got);
  // Each driver gets the same three overrides, whichever keys it has set: lfs has two keys here
  // but appears once, and b.x gets an empty process although it set only clean. Turning required
  // off matters because git treats a required filter without a command as an error.
  EXPECT_EQ(*got, (std::vector<std::string>{"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c",
                                            "filter.lfs.required=false", "-c", "filter.b.x.clean=", "-c",
                                            "filter.b.x.process=", "-c", "filter.b.x.required=false"}));
}

TEST_F(GitRepo, TooManyFiltersAreRefused) {
  std::string config;
  // Makes 129 distinct drivers, f0 to f128, appended straight to the config file to save as many
  // git runs.
  for (int i = 0; i < 129; ++i) config += fmt::format("[filter \"f{}\"]\n\tclean = x\n", i);
  std::ofstream(repo.join(".git/config"), std::ios::app) << config;
  auto got = projectGitFilterOverrides(background(), repo.path());
  // Too many drivers give an error and not a shortened list, which would leave some filters
  // active.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Quá nhiều Git filters; chưa chạy status/diff");
}

TEST_F(GitRepo, ProjectMustBeTheTopLevel) {
  test::TempDir other;
  fs::create_directories(repo.join("sub"));
  fs::create_symlink(repo.path(), other.join("via-link"));
  // An empty error text stands for success.
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {repo.path(), ""},
      {other.join("via-link"), ""},
      {repo.join("sub"), "Dự án phải đăng ký đúng thư mục gốc repo Git"},
      {other.path(), "Thư mục chưa phải repo Git có thể đọc"},
  };
  // A link to the top level is accepted as the top level. A subfolder is inside a repository but
  // not its root, and so gets a different message from a folder that is in none.
  for (const Case& c : cases) EXPECT_EQ(gitProjectRoot(background(), c.dir).message(), c.error) << c.dir;
}

TEST_F(GitRepo, IgnoredEntriesSpareFoldersWithTrackedFiles) {
  write(repo.join(".gitignore"), "build/\nkeep/\n*.log\n");
  write(repo.join("build/out.o"), "o");
  write(repo.join("keep/tracked.txt"), "t");
  write(repo.join("src/a.c"), "c");
  write(repo.join("run.log"), "l");
  // The force flag is needed because keep/ is ignored; once added, the file is tracked in spite of
  // the pattern.
  git(repo.path(), "add -f keep/tracked.txt");
  git(repo.path(), "commit -q -m init");
  auto got = projectIgnoredEntries(background(), repo.path(),
                                   {folder("build"), folder("keep"), folder("src"), file("run.log"), file(".gitignore")});
  EXPECT_TRUE(got.available);
  // build and run.log match a pattern and hold nothing tracked. keep matches as well but is spared
  // for its tracked file, and src and .gitignore match no pattern.
  EXPECT_EQ(got.paths, (std::set<std::string>{"build", "run.log"}));

  auto inner = projectIgnoredEntries(background(), repo.path(), {file("build/out.o")});
  EXPECT_TRUE(inner.available);
  // The pattern names only the folder, yet a file below it is marked too.
  EXPECT_EQ(inner.paths, (std::set<std::string>{"build/out.o"}));

  // Files only: a tracked file under an ignore pattern is not marked either.
  write(repo.join("keep/other.txt"), "o");
  auto files = projectIgnoredEntries(background(), repo.path(), {file("keep/tracked.txt"), file("keep/other.txt")});
  EXPECT_TRUE(files.available);
  // Both files lie under keep/, so only being tracked tells them apart.
  EXPECT_EQ(files.paths, (std::set<std::string>{"keep/other.txt"}));

  // What spares a folder is the index, not the last commit: a staged file,
  // a tracked path several folders down, a skip-worktree entry.
  write(repo.join("staged/a.log"), "s");
  write(repo.join("deep/a/b/c.log"), "d");
  write(repo.join("hidden/f.log"), "h");
  write(repo.join("loose/x.log"), "x");
  git(repo.path(), "add -f deep/a/b/c.log hidden/f.log");
  git(repo.path(), "commit -q -m more");
  git(repo.path(), "update-index --skip-worktree hidden/f.log");
  // Staged after the last commit, so this file is in the index but in no commit.
  git(repo.path(), "add -f staged/a.log");
  auto index = projectIgnoredEntries(background(), repo.path(),
                                     {folder("staged"), folder("deep"), folder("deep/a"), file("deep/a/b/c.log"),
                                      folder("hidden"), file("loose/x.log")});
  EXPECT_TRUE(index.available);
  // All the .log files match the pattern, but only loose/x.log was never added. deep is spared for
  // a file three levels down, and hidden because a skip-worktree entry is still in the index.
  EXPECT_EQ(index.paths, (std::set<std::string>{"loose/x.log"}));

  auto empty = projectIgnoredEntries(background(), repo.path(), {});
  // Asking about nothing still counts as an answer in a repository.
  EXPECT_TRUE(empty.available);
  EXPECT_TRUE(empty.paths.empty());
}

TEST(IgnoredEntries, NotARepositoryIsNotAvailable) {
  test::TempDir plain;
  write(plain.join("a.txt"), "a");
  auto got = projectIgnoredEntries(background(), plain.path(), {file("a.txt")});
  // The flag keeps "git could not tell" apart from "nothing is ignored", as the set of paths is
  // empty in both cases.
  EXPECT_FALSE(got.available);
  EXPECT_TRUE(got.paths.empty());
}

}  // namespace
}  // namespace tv::projectfiles
