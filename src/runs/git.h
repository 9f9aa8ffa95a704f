// The git commands of fan-out runs, on the real `git` with an argument vector
// (never a shell), the daemon's environment and bounded capture: the checks of
// a project's folder, adding a member's worktree on its own branch, and the
// removal of a member's worktree, which only ever deletes folders below the
// run's own folder.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tv::runs {

// "not a git repository"
extern const Error ErrNotGitRepo;
// "git repository has no commits"
extern const Error ErrNoCommits;

struct GitResult {
  std::string out;
  std::string err;
  Error error;  // empty for exit status 0
  // Standard output then standard error, trimmed: what a failure shows.
  std::string combined() const;
};

// git with `args` (no -C of its own), bounded by `ctx`.
GitResult runGit(const Ctx& ctx, const std::vector<std::string>& args);

// The abbreviated HEAD commit of `folder`, or ErrNotGitRepo / ErrNoCommits.
Result<std::string> checkGitRepo(const Ctx& ctx, const std::string& folder);

// Whether refs/heads/<branch> exists in `repo`; a failing git is an error.
Result<bool> branchExists(const Ctx& ctx, const std::string& repo, const std::string& branch);

// git worktree add -b <branch> <path>: "git worktree add %s: %w: %s".
Error addWorktree(const Ctx& ctx, const std::string& repo, const std::string& path, const std::string& branch);

// Removes `path` and everything below it, only when it lies strictly below
// `root` (both absolute, compared after normalising the text; links are
// removed, never followed). An absent path succeeds.
Error removeBelow(const std::string& root, const std::string& path);

// The three steps of removing a member's worktree, each logged and never
// failing: the folder (confined to `run_dir`), git worktree prune and
// git branch -D. With an empty `repo` only the folder goes.
void removeWorktree(const std::string& repo, const std::string& run_dir, const std::string& path,
                    const std::string& branch, Logger& log);

}  // namespace tv::runs
