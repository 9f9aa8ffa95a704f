#include "platform/path_writers.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tv::platform {

namespace {

// Without a limit, two links that point at each other would keep the walk going for ever.
constexpr int kMaxLinks = 40;

// The names of `p` pushed so that the first one is taken next.
void pushNames(std::vector<std::string>& todo, std::string_view p) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    // Doubled and trailing slashes give no name: "/a//b/" yields a and b, which are pushed as b,
    // a.
    if (slash > at) names.emplace_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_back(std::move(*it));
}

// "/a/b" gives "/a"; both "/a" and "/" give "/", so ".." never climbs above the root.
std::string parentOf(const std::string& folder) {
  size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

}  // namespace

Result<PathWriters> pathWriters(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail(errorf("{} is not an absolute path", path));
  const uid_t me = ::geteuid();
  PathWriters out;
  // Only the first fault is told; the walk goes on to find the real path.
  auto judge = [&](const std::string& at, const struct stat& st) {
    if (out.other) return;
    const bool folder = S_ISDIR(st.st_mode);
    OtherWriter w;
    w.path = at;
    w.folder = folder;
    w.owner = st.st_uid;
    w.group = st.st_gid;
    // 022 covers the write bits of group and others: mode 0775 leaves 020 and is group only, 0777
    // leaves 022 and is not.
    w.group_only = (st.st_mode & 022) == 020;
    if (st.st_uid != me && st.st_uid != 0) {
      w.why = OtherWriter::Why::kOwner;
    } else if (S_ISLNK(st.st_mode)) {
      return;  // a link's own mode means nothing; its folder is judged
    } else if (folder && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      // With the sticky bit, users cannot remove or rename each other's entries, so a root-owned
      // folder of mode 1777 is not reported.
      w.why = OtherWriter::Why::kOpenFolder;
    } else if (!folder && (st.st_mode & 022) != 0) {
      w.why = OtherWriter::Why::kWritable;
    } else {
      return;
    }
    out.other = std::move(w);
  };

  struct stat st {};
  if (::lstat("/", &st) != 0) return fail(pathError("stat", "/"));
  judge("/", st);
  std::vector<std::string> todo;
  pushNames(todo, path);
  std::string cur = "/";
  bool at_folder = true;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    // Once a file has been reached, any further name fails, even "." or "..".
    if (!at_folder) return fail(pathError("stat", cur + "/" + name, ENOTDIR));
    if (name == ".") continue;
    if (name == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + name : cur + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return fail(pathError("stat", next));
    judge(next, st);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(pathError("resolve", path, ELOOP));
      // st_size is the length of the target, but some file systems, /proc among them, report 0.
      // The extra byte shows a cut: 10 characters get 11 bytes, and if all 11 are filled the text
      // may be longer.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return fail(pathError("readlink", next));
      if (static_cast<size_t>(n) >= target.size()) return fail(pathError("readlink", next, ENAMETOOLONG));
      target.resize(static_cast<size_t>(n));
      // A relative target starts from the link's own folder, which `cur` still is because it has
      // not moved on to `next`.
      if (target.starts_with('/')) cur = "/";
      pushNames(todo, target);
      continue;
    }
    cur = std::move(next);
    at_folder = S_ISDIR(st.st_mode);
  }
  out.real = std::move(cur);
  return out;
}

// ERANGE means the buffer was too small, so it is doubled, up to 1 MiB. A group without a name, or
// a failed lookup, gives the number, as in "gid 1000".
std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(1024);
  int rc = 0;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc == 0 && found != nullptr && found->gr_name != nullptr && *found->gr_name != '\0') return found->gr_name;
  return "gid " + std::to_string(gid);
}

}  // namespace tv::platform
