/*
 * Judges the home folder and then its logs folder from one stat call each, against the same three
 * rules: a folder, owned by the effective user, not writable by others. The first failure ends the
 * check, and nothing on disk is changed.
 */
#include "config/homecheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"

namespace tv::config {

namespace {

// `what` names the folder in the texts ("home folder", "logs folder").
Error checkFolder(std::string_view what, const std::string& path, const struct stat& st) {
  uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode)) return errorf("{} {} is not a folder", what, path);
  if (st.st_uid != me)
    return errorf("{} {} belongs to uid {}, not to you (uid {}): run chown {} {} or set TELLVANE_HOME to a folder of "
                  "your own",
                  what, path, st.st_uid, me, me, path);
  if ((st.st_mode & 022) != 0) return errorf("{} {} is writable by others: run chmod 700 {}", what, path, path);
  return Error();
}

}  // namespace

Error checkHomeSafe(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a home reached through one is judged by the folder it points to.
  if (::stat(dir.c_str(), &st) != 0) return pathError("stat home folder", dir, errno);
  if (Error e = checkFolder("home folder", dir, st); !e.ok()) return e;
  std::string logs = dir + (dir.ends_with('/') ? "logs" : "/logs");
  // lstat reports the link itself, which the next test needs.
  if (::lstat(logs.c_str(), &st) != 0) return errno == ENOENT ? Error() : pathError("stat logs folder", logs, errno);
  if (S_ISLNK(st.st_mode)) return errorf("logs folder {} is a symbolic link: remove it", logs);
  return checkFolder("logs folder", logs, st);
}

}  // namespace tv::config
