// The folders the viewer and the folder picker may reach, computed per
// request: the user's home folder, every registered project's folder, every
// live session's working folder and the temporary folder, each with its links
// resolved. Inside the daemon's own home only the home vault ("brain") and
// "worktrees" are reachable, whatever root the home lies under.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::views {

// Folders beyond the home and temporary ones (projects, live sessions).
using ExtraRoots = std::function<std::vector<std::string>()>;

class AllowedFolders {
 public:
  AllowedFolders(std::string daemon_home, ExtraRoots extra);

  struct Snapshot {
    std::vector<std::string> roots;  // real paths that exist, the user's home first, no repeats
    std::string daemon_home;         // real path, "" when it does not resolve
    std::vector<std::string> home_open;  // the daemon home's reachable folders (real paths)
    // True when `real` (a path with every link resolved) is a root or lies
    // below one at a "/" boundary, and is not a closed part of the daemon home.
    bool allows(std::string_view real) const;
  };
  Snapshot snapshot() const;

 private:
  std::string daemon_home_;
  ExtraRoots extra_;
};

// The path with every link resolved, "" when it does not resolve.
std::string realPath(const std::string& p);
// `p` is `root` or lies below it at a "/" boundary.
bool underRoot(std::string_view p, std::string_view root);
// The user's home folder ($HOME when absolute, else the password entry), "".
std::string userHome();

}  // namespace tv::views
