/*
 * Walks up from the folder until a .git entry turns up, then reads HEAD and commondir from the git
 * directory it leads to. A .git directory is used as it is, while a .git file is followed through
 * its gitdir line. An unreadable entry or HEAD yields the empty checkout.
 */
#include "session/checkout.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"
#include "session/agent_data.h"

namespace tv::session {

namespace {

// git's own files are small; anything larger is not one of them.
constexpr size_t kGitFileMax = 64 * 1024;

std::string parentOf(const std::string& dir) {
  auto slash = dir.rfind('/');
  // The root is its own parent, which is how the upward walk knows it has run out of folders.
  if (slash == std::string::npos || slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string joinRel(const std::string& base, std::string_view p) {
  if (!p.empty() && p.front() == '/') return kb::cleanPath(p);
  return kb::cleanPath(base + "/" + std::string(p));
}

bool isDir(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

SessionCheckout sessionCheckout(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return {};
  std::string dir = kb::cleanPath(folder);
  std::string gitDir;
  for (;;) {
    const std::string entry = dir == "/" ? "/.git" : dir + "/.git";
    struct stat sb {};
    if (::stat(entry.c_str(), &sb) != 0) {
      // Only a missing entry sends the walk upwards; an error such as EACCES may hide a nearer
      // repository, so it ends the search.
      if (errno != ENOENT && errno != ENOTDIR) return {};
      std::string up = parentOf(dir);
      if (up == dir) return {};
      dir = up;
      continue;
    }
    if (S_ISDIR(sb.st_mode)) {
      gitDir = entry;
      break;
    }
    auto text = readFileLimited(entry, kGitFileMax);
    if (!text) return {};
    std::string_view t = trimSpace(*text);
    if (!t.starts_with("gitdir: ")) return {};
    // A relative gitdir counts from the folder holding the .git file, not from the daemon's
    // working directory.
    gitDir = joinRel(dir, trimSpace(t.substr(8)));
    break;
  }
  auto head = readFileLimited(gitDir + "/HEAD", kGitFileMax);
  if (!head) return {};
  SessionCheckout c;
  c.root = dir;
  if (auto common = readFileLimited(gitDir + "/commondir", kGitFileMax)) {
    std::string_view cd = trimSpace(*common);
    // For a git directory /r/.git/worktrees/w, a commondir of "../.." resolves to /r/.git, and
    // that directory must exist.
    c.worktree = !cd.empty() && isDir(joinRel(gitDir, cd));
  }
  std::string_view h = trimSpace(*head);
  if (h.starts_with("ref: refs/heads/")) {
    // 16 is the length of the prefix, so "ref: refs/heads/fix/a" gives "fix/a", slashes kept.
    c.branch = std::string(h.substr(16));
  } else if (h.size() == 40 || h.size() == 64) {
    if (!allHex(h)) return {};
    c.branch = "HEAD@" + std::string(h.substr(0, 7));
  }
  return c;
}

}  // namespace tv::session
