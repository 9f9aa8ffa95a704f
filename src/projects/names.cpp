#include "projects/names.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>

#include "base/text.h"
#include "kb/paths.h"

namespace tv::projects {

namespace {

bool hiddenRune(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF;
}

}  // namespace

Result<std::string> cleanProjectName(std::string_view raw) {
  std::string name(trimSpace(raw));
  if (name.empty()) return fail(Error("tên dự án không được để trống"));
  size_t runes = runeCount(name);
  if (runes > kMaxProjectNameRunes)
    return fail(errorf("tên dự án dài {} ký tự, tối đa {}", runes, kMaxProjectNameRunes));
  if (name == "." || name == "..") return fail(errorf("tên dự án không được là {}", quote(name)));
  if (name.find_first_of("/\\") != std::string::npos)
    return fail(Error("tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới"));
  for (size_t i = 0; i < name.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(name, i, len);
    if (!(cp == kRuneError && len == 1) && hiddenRune(cp))
      return fail(errorf("tên dự án chứa ký tự ẩn (U+{:04X})", static_cast<uint32_t>(cp)));
    i += len;
  }
  return name;
}

Error checkProjectPath(const std::string& path, Error* stat_failure) {
  if (!kb::isAbsPath(path)) return Error("path must be absolute");
  struct stat st {};
  Error why;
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
