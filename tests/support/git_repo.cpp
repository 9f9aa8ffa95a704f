#include "support/git_repo.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"

namespace tv::test {

namespace {

ProcOptions gitOptions() {
  ProcOptions o;
  o.set_env = {"GIT_AUTHOR_NAME=t",        "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=t",
               "GIT_COMMITTER_EMAIL=t@example.invalid", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  return o;
}

}  // namespace

ProcResult git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r = runProcess(argv, gitOptions());
  EXPECT_EQ(r.exit_code, 0) << joinStrings(argv, " ") << ": " << r.err << r.start_error;
  return r;
}

std::string gitText(const std::string& dir, const std::vector<std::string>& args) {
  return trimmed(git(dir, args).out);
}

void initRepo(const std::string& dir, bool commit) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  if (!commit) return;
  writeFile(dir + "/README.md", "hello\n");
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "first"});
}

std::vector<std::string> branchesWith(const std::string& repo, const std::string& prefix) {
  std::vector<std::string> out;
  const std::string listed = gitText(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  for (std::string_view line : split(listed, "\n"))
    if (!line.empty() && line.starts_with(prefix)) out.emplace_back(line);
  return out;
}

}  // namespace tv::test
