// The read-only Git view's runner around the real `git`: a hardened option
// set, an environment without any GIT_ variable of the daemon's, every output
// read through a bounded buffer, the process killed when its context ends and
// its streams given 750 ms after that. Nothing a repository's configuration
// names (hooks, fsmonitor, pager, external diff, textconv, clean and process
// filters) is ever started.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "projectfiles/wire.h"

namespace tv::projectfiles {

// The Git view's own time limit for one request's runs together.
inline constexpr auto kGitViewLimit = std::chrono::seconds(6);

struct GitOutput {
  std::string out;
  bool truncated = false;
  Error error;  // start failure, exit status, or the context's end
};

// The daemon's environment less every variable named GIT_... in any letter
// case, then the fixed entries that keep git from locking, prompting or
// paging; with `literal_pathspecs` every pathspec is a literal path (the file
// named `*` is that one file), as the Git view's `path=` means it.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& daemon_env, bool no_lazy_fetch,
                                        bool literal_pathspecs);

// One run of `git` with the hardened options, `overrides`, then `args`.
GitOutput runProjectGitRead(const Ctx& ctx, const std::string& dir, std::size_t limit,
                            const std::vector<std::string>& overrides, const std::vector<std::string>& args);

// The "-c" arguments that blank every configured clean and process filter
// and make it optional; an error text refuses the status or diff.
Result<std::vector<std::string>> projectGitFilterOverrides(const Ctx& ctx, const std::string& dir);

// One read-only run under at most kGitViewLimit (less when `ctx` ends
// sooner); "status" and "diff" get the filter overrides first.
GitOutput projectGit(const Ctx& ctx, const std::string& dir, std::size_t limit, const std::vector<std::string>& args);

// A check's run of `git` for another feature: the same hardened options,
// environment and filter overrides as the view's runs, standard error merged
// into `out` (at most `limit` bytes kept), and the whole process tree killed
// when `ctx` ends. The deadline is the caller's, carried by `ctx`.
GitOutput projectGitCheck(const Ctx& ctx, const std::string& dir, std::size_t limit,
                          const std::vector<std::string>& args);

// The project folder must be the top level of a readable repository,
// compared byte for byte after links are resolved.
Error gitProjectRoot(const Ctx& ctx, const std::string& dir);

struct IgnoredEntries {
  std::set<std::string> paths;  // project-relative, "/"-separated
  bool available = false;       // the check ran
};

// Which of `entries` Git ignores; a folder that holds a tracked file is
// never marked. Any failure gives an empty set, not available. At most 3 s,
// less when `ctx` ends.
IgnoredEntries projectIgnoredEntries(const Ctx& ctx, const std::string& dir,
                                     const std::vector<ProjectFileEntry>& entries);

}  // namespace tv::projectfiles
