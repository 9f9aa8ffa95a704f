/*
 * Works out which folders may be reached and tells whether a path lies within them. snapshot
 * resolves each candidate with realPath and gathers those that exist; allows then compares whole
 * path elements through underRoot, so it needs a path that is already resolved. A snapshot is a
 * plain value, so a request that keeps one judges by a single set of roots.
 */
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

// Peels elements off the end until the remainder resolves. If only /tmp exists, /tmp/a/b shrinks
// to /tmp/a and then /tmp while rest grows to b and then a/b. The missing part is appended as
// written, so a ".." in it would stay unresolved; hence the need for a clean path.
std::string reachedPath(const std::string& p) {
  if (p.empty() || p.front() != '/') return "";
  std::string head = p, rest;
  for (;;) {
    std::string r = realPath(head);
    if (!r.empty()) return rest.empty() ? r : (r == "/" ? r + rest : r + "/" + rest);
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return "";
    std::string last = head.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool underRoot(std::string_view p, std::string_view root) {
  if (root == "/") return !p.empty() && p.front() == '/';
  if (!p.starts_with(root)) return false;
  // With root /home/a, /home/ab shares the prefix but has "b" where the slash must be.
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

AllowedFolders::AllowedFolders(std::string daemon_home, ExtraRoots projects, ExtraRoots sessions, ExtraRoots home_extra)
    : daemon_home_(std::move(daemon_home)),
      projects_(std::move(projects)),
      sessions_(std::move(sessions)),
      home_extra_(std::move(home_extra)) {}

AllowedFolders::Snapshot AllowedFolders::snapshot() const {
  Snapshot s;
  auto add = [&s](const std::string& p) {
    std::string r = realPath(p);
    if (!r.empty() && std::find(s.roots.begin(), s.roots.end(), r) == s.roots.end()) s.roots.push_back(r);
  };
  add(userHome());
  if (projects_)
    for (const std::string& p : projects_()) add(p);
  const char* tmp = std::getenv("TMPDIR");
  add(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
  s.daemon_home = realPath(daemon_home_);
  if (!s.daemon_home.empty()) {
    std::vector<std::string> open = {s.daemon_home + "/brain", s.daemon_home + "/worktrees"};
    if (home_extra_)
      for (const std::string& p : home_extra_()) open.push_back(p);
    for (const std::string& p : open) {
      std::string r = realPath(p);
      // A link inside the home pointing elsewhere opens nothing new there.
      if (r.empty() || r == s.daemon_home || !underRoot(r, s.daemon_home)) continue;
      if (std::find(s.home_open.begin(), s.home_open.end(), r) == s.home_open.end()) s.home_open.push_back(r);
      // Also listed as a root for outsideText, though allows judges paths inside the home by
      // home_open alone.
      add(r);
    }
  }
  // Outside the home an extra root is a root like a project's.
  if (home_extra_)
    for (const std::string& p : home_extra_())
      if (std::string r = realPath(p); !r.empty() && (s.daemon_home.empty() || !underRoot(r, s.daemon_home))) add(r);
  // Sessions come last because allows tests them against the roots gathered so far.
  if (sessions_)
    for (const std::string& p : sessions_())
      if (s.allows(realPath(p))) add(p);
  return s;
}

std::string AllowedFolders::Snapshot::outsideText() const {
  std::string out = "ngoài các thư mục được phép: ";
  for (size_t i = 0; i < roots.size(); ++i) out += (i ? ", " : "") + roots[i];
  return out;
}

bool AllowedFolders::Snapshot::allows(std::string_view real) const {
  if (real.empty() || real.front() != '/') return false;
  // Tested before the roots, since a root that contains the daemon home would otherwise admit all
  // of it.
  if (!daemon_home.empty() && underRoot(real, daemon_home)) {
    return std::any_of(home_open.begin(), home_open.end(), [&](const std::string& o) { return underRoot(real, o); });
  }
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return underRoot(real, r); });
}

}  // namespace tv::views
