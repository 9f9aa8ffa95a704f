/*
 * Checks the name and the folder given for a project. Both checks stop at the first rule broken
 * and return it as an error; only the folder check touches the disk.
 */
#include "projects/names.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "kb/paths.h"

namespace tv::projects {

Result<std::string> cleanProjectName(std::string_view raw) {
  std::string name(trimSpace(raw));
  if (name.empty()) return fail(Error("tên dự án không được để trống"));
  // Counted in code points, not bytes: 64 letters "ế" of three bytes each take 192 bytes and still
  // pass.
  size_t runes = runeCount(name);
  if (runes > kMaxProjectNameRunes)
    return fail(errorf("tên dự án dài {} ký tự, tối đa {}", runes, kMaxProjectNameRunes));
  if (name == "." || name == "..") return fail(errorf("tên dự án không được là {}", quote(name)));
  if (name.find_first_of("/\\") != std::string::npos)
    return fail(Error("tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới"));
  if (Error e = checkShownName(name, "tên dự án"); !e.ok()) return fail(e);
  return name;
}

Error checkProjectPath(const std::string& path, Error* stat_failure) {
  if (!kb::isAbsPath(path)) return Error("path must be absolute");
  struct stat st {};
  Error why;
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(path.c_str(), &st) != 0) {
    why = errnoError();
  } else if (!S_ISDIR(st.st_mode)) {
    why = errnoError(ENOTDIR);
  }
  if (why.ok()) return Error();
  if (stat_failure) *stat_failure = why;
  return errorf("path {} is not an existing directory", quote(path));
}

}  // namespace tv::projects
