// The folders the viewer and the folder picker may reach, computed per
// request: the user's home folder, every registered project's folder and the
// temporary folder, each with its links resolved. Inside the daemon's own
// home only the home vault ("brain") and "worktrees" are reachable, whatever
// root the home lies under. A live session's working folder is a root of its
// own only when those already reach it: a session started in "/" widens
// nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::views {

// Folders beyond the home and temporary ones.
using ExtraRoots = std::function<std::vector<std::string>()>;

class AllowedFolders {
 public:
  // `projects` are roots; `sessions` (live sessions' folders) only within them;
  // `home_extra` are roots that also open inside the daemon home (a folder
  // strictly below it: the home itself never opens whole).
  AllowedFolders(std::string daemon_home, ExtraRoots projects, ExtraRoots sessions = {}, ExtraRoots home_extra = {});

  struct Snapshot {
    std::vector<std::string> roots;  // real paths that exist, the user's home first, no repeats
    std::string daemon_home;         // real path, "" when it does not resolve
    std::vector<std::string> home_open;  // the daemon home's reachable folders (real paths)
    // True when `real` (a path with every link resolved) is a root or lies
    // below one at a "/" boundary, and is not a closed part of the daemon home.
    bool allows(std::string_view real) const;
    // "ngoài các thư mục được phép: " and the roots, ", "-separated.
    std::string outsideText() const;
  };
  Snapshot snapshot() const;

 private:
  std::string daemon_home_;
  ExtraRoots projects_, sessions_, home_extra_;
};

// The path with every link resolved, "" when it does not resolve.
std::string realPath(const std::string& p);
// The absolute clean path `p` with the links of its longest existing
// ancestor resolved and the missing rest appended: where `p` would lie,
// whether or not it exists. "" when not even "/" resolves.
std::string reachedPath(const std::string& p);
// `p` is `root` or lies below it at a "/" boundary.
bool underRoot(std::string_view p, std::string_view root);
// The user's home folder ($HOME when absolute, else the password entry), "".
std::string userHome();

}  // namespace tv::views
