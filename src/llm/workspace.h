// The gateway agent's file layer over its session's project folder: paths
// confined to the folder (relative, no "..", no private component, no
// symbolic link anywhere below the root), UTF-8 text reads and atomic writes
// of bounded size, a bounded listing, and four fixed checks. Every file
// operation runs through descriptors of folders opened below the project
// root (platform/rooted.h), so a link or rename swapped in after the checks
// cannot lead out. Refusals are Vietnamese texts the model reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::llm {

inline constexpr std::size_t kWorkspaceReadLimit = 262144;
inline constexpr std::size_t kWorkspaceWriteLimit = 262144;
inline constexpr std::size_t kWorkspaceListLimit = 200;
inline constexpr std::size_t kWorkspaceCheckOutputLimit = 65536;
inline constexpr std::chrono::seconds kWorkspaceCheckLimit{90};

// "không đọc qua symbolic link": a link met below the project root.
extern const Error ErrWorkspaceLink;

// ".git", ".tellvane", "node_modules" in any letter case, a name that
// begins with ".env" in any letter case, or a name the project files keep
// for themselves (their trash, their edit temporaries: base/reserved_names.h).
// A case-insensitive file system (casefolded ext4, vfat, exFAT) treats ".GIT"
// as the repository itself.
bool workspacePrivateName(std::string_view name);

// The project-relative path `rel` checked and cleaned: "/"-separated, "."
// and ".." folded, never empty, never the root itself.
Result<std::string> workspaceRelPath(std::string_view rel);

// The absolute path of an existing regular file of the project under the
// same rules as every file tool (relative, inside, no private component, no
// link on the way), for handing the file to another program.
Result<std::string> workspaceFilePath(const std::string& root, std::string_view rel);

// The absolute path of `rel` under the same rules, for a file another
// program reads (`must_exist`: an existing regular file) or writes (the file
// and its folders may be missing; what exists on the way is a folder, never
// a link, and the file itself, when there, is a regular file).
Result<std::string> workspacePath(const std::string& root, std::string_view rel, bool must_exist);

// The file's text: a regular file of at most 256 KiB of UTF-8.
Result<std::string> readWorkspaceFile(const std::string& root, std::string_view rel);
// Writes `content` atomically: a temporary ".tellvane-write-*" file (0600)
// made in the target's folder, flushed, then renamed onto the target.
// Missing folders are made with mode 0700.
Error writeWorkspaceFile(const std::string& root, std::string_view rel, std::string_view content);
// The first 200 files met walking depth-first in name order from `rel`
// (blank or "." for the whole project), as sorted project-relative paths.
// Private folders are not entered, private files and links are passed over.
Result<std::vector<std::string>> listWorkspaceFiles(const std::string& root, std::string_view rel);

// One run of a check: what it printed (standard output and error together,
// at most `limit` bytes kept), whether more was printed, and the start
// failure, exit error or the context's error.
struct CheckRun {
  std::string out;
  bool truncated = false;
  Error error;
};
using CheckRunner = std::function<CheckRun(const Ctx& ctx, const std::string& dir, std::size_t limit,
                                           const std::vector<std::string>& args)>;

// How the checks reach their programs: `git` through a hardened runner given
// by the daemon, `go` from the daemon's PATH in its own process group.
struct CheckRunners {
  CheckRunner git;
  CheckRunner go = runGoCheck;
  std::chrono::milliseconds limit = kWorkspaceCheckLimit;

  static CheckRun runGoCheck(const Ctx& ctx, const std::string& dir, std::size_t limit,
                             const std::vector<std::string>& args);
};

// The report of one check ("git_status", "git_diff", "go_test", "go_build");
// it never fails, failures are worded in the report. The check runs under a
// limit of its own, not under the caller's context.
std::string runWorkspaceCheck(const std::string& root, std::string_view action, const CheckRunners& runners);

}  // namespace tv::llm
