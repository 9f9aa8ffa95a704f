#include "views/allowed.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tv::views {

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (p.empty() || ::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

bool underRoot(std::string_view p, std::string_view root) {
  if (root == "/") return !p.empty() && p.front() == '/';
  if (!p.starts_with(root)) return false;
  return p.size() == root.size() || p[root.size()] == '/';
}

std::string userHome() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] == '/') return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir != nullptr &&
      out->pw_dir[0] == '/')
    return out->pw_dir;
  return "";
}

AllowedFolders::AllowedFolders(std::string daemon_home, ExtraRoots extra)
    : daemon_home_(std::move(daemon_home)), extra_(std::move(extra)) {}

AllowedFolders::Snapshot AllowedFolders::snapshot() const {
  Snapshot s;
  auto add = [&s](const std::string& p) {
    std::string r = realPath(p);
    if (!r.empty() && std::find(s.roots.begin(), s.roots.end(), r) == s.roots.end()) s.roots.push_back(r);
  };
  add(userHome());
  if (extra_)
    for (const std::string& p : extra_()) add(p);
  const char* tmp = std::getenv("TMPDIR");
  add(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  s.daemon_home = realPath(daemon_home_);
  if (!s.daemon_home.empty()) {
    for (const char* sub : {"brain", "worktrees"}) {
      std::string r = realPath(s.daemon_home + "/" + sub);
      // A link inside the home pointing elsewhere opens nothing new.
      if (!r.empty() && underRoot(r, s.daemon_home)) {
        s.home_open.push_back(r);
        add(r);
      }
    }
  }
  return s;
}

bool AllowedFolders::Snapshot::allows(std::string_view real) const {
  if (real.empty() || real.front() != '/') return false;
  if (!daemon_home.empty() && underRoot(real, daemon_home)) {
    return std::any_of(home_open.begin(), home_open.end(), [&](const std::string& o) { return underRoot(real, o); });
  }
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return underRoot(real, r); });
}

}  // namespace tv::views
