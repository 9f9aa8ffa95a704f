/*
 * Runs git as a child process and turns its exit status and output into results and errors for the
 * run setup and clean-up. Each command goes through runGit, which captures both streams, and names
 * its repository with -C instead of relying on the daemon's working directory. Creation steps
 * report failures to the caller, while removal logs them and carries on.
 */
#include "runs/git.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/captured.h"
#include "platform/process.h"

namespace tv::runs {

namespace fs = std::filesystem;

const Error ErrNotGitRepo = Error::sentinel("not a git repository");
const Error ErrNoCommits = Error::sentinel("git repository has no commits");

namespace {

// Enough for any answer these commands give; the rest is dropped.
constexpr std::size_t kGitOutputLimit = 1 << 20;

}  // namespace

std::string GitResult::combined() const {
  std::string all = out;
  // Adds a line break only where the streams would run together: "a" and "b" give two lines, "a\n"
  // and "b" get no extra one.
  if (!all.empty() && !err.empty() && all.back() != '\n') all += '\n';
  all += err;
  return trimmed(all);
}

GitResult runGit(const Ctx& ctx, const std::vector<std::string>& args) {
  platform::CaptureSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = platform::currentEnviron();
  spec.out_limit = kGitOutputLimit;
  spec.err_limit = kGitOutputLimit;
  platform::CaptureResult r = platform::runCaptured(ctx, spec);
  return GitResult{std::move(r.out.data), std::move(r.err.data), std::move(r.error)};
}

Result<std::string> checkGitRepo(const Ctx& ctx, const std::string& folder) {
  GitResult inside = runGit(ctx, {"-C", folder, "rev-parse", "--is-inside-work-tree"});
  // The text is checked as well as the status, because git exits 0 and prints "false" in a bare
  // repository.
  if (!inside.error.ok() || trimSpace(inside.out) != "true") return fail(ErrNotGitRepo);
  // HEAD does not resolve before the first commit, so a failure here is reported as a repository
  // without commits.
  GitResult head = runGit(ctx, {"-C", folder, "rev-parse", "--short", "HEAD"});
  if (!head.error.ok()) return fail(ErrNoCommits);
  return trimmed(head.out);
}

Result<bool> branchExists(const Ctx& ctx, const std::string& repo, const std::string& branch) {
  // The full ref name keeps a tag of the same name from counting as the branch.
  GitResult r = runGit(ctx, {"-C", repo, "show-ref", "--verify", "--quiet", "refs/heads/" + branch});
  if (r.error.ok()) return true;
  // show-ref --verify --quiet answers 1 for a missing ref and nothing else.
  if (platform::exitCode(r.error) == 1 && trimSpace(r.err).empty()) return false;
  return fail(Error::withCause(fmt::format("git show-ref {}: {}: {}", branch, r.error.message(), r.combined()),
                               r.error));
}

Error addWorktree(const Ctx& ctx, const std::string& repo, const std::string& path, const std::string& branch) {
  // With -b git creates the branch from the current HEAD and fails if the name is already taken.
  GitResult r = runGit(ctx, {"-C", repo, "worktree", "add", "-b", branch, path});
  if (r.error.ok()) return {};
  return Error::withCause(fmt::format("git worktree add {}: {}: {}", path, r.error.message(), r.combined()), r.error);
}

Error removeBelow(const std::string& root, const std::string& path) {
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path rel = p.lexically_relative(r);
  // The comparison goes by path components, not by characters. With root /h/r1, the path /h/r10
  // gives ../r10 and /h/r1/../r2 gives ../r2, both refused; the root itself gives "." and is
  // refused too, while /h/r1/a gives a and passes.
  const bool below = r.is_absolute() && p.is_absolute() && !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!below) return errorf("refusing to remove {}: not below {}", path, root);
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return errorf("remove {}: {}", path, ec.message());
  return {};
}

// The order matters: prune forgets only worktrees whose folder is gone, and git will not delete a
// branch that a registered worktree still has checked out.
void removeWorktree(const std::string& repo, const std::string& run_dir, const std::string& path,
                    const std::string& branch, Logger& log) {
  if (Error e = removeBelow(run_dir, path); !e.ok()) log.warn("remove worktree directory", {kv("path", path), kv("err", e)});
  if (repo.empty()) return;
  // Removal outlives any request: it is bounded by git itself, not a context.
  GitResult prune = runGit(background(), {"-C", repo, "worktree", "prune"});
  if (!prune.error.ok())
    log.warn("worktree prune", {kv("repo", repo), kv("err", prune.error), kv("out", prune.combined())});
  // The capital -D deletes the branch even when its commits were never merged.
  GitResult del = runGit(background(), {"-C", repo, "branch", "-D", branch});
  if (!del.error.ok())
    log.warn("delete branch", {kv("repo", repo), kv("branch", branch), kv("err", del.error), kv("out", del.combined())});
}

}  // namespace tv::runs
