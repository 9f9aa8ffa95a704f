/*
 * Checks project-relative paths and builds the strings that go with serving project files.
 * projectFilePath judges and normalises the text alone, while projectFileNoLinks looks at the disk
 * and refuses symlinks along the way. ProjectEntryCheck applies the same name rules to a single
 * directory entry without assembling its full path, so a change to the rules in one has to be made
 * in the other.
 */
#include "http/project_paths.h"

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "kb/paths.h"
#include "store/shortid.h"

namespace tv::http {

namespace {

constexpr std::size_t kMaxPathBytes = 2048;

// No file name resolves to a device on this system, so names Windows keeps
// for its devices (nul.txt, AUX.c, com1.log) are ordinary names here.
bool localPath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::string clean = kb::cleanPath(p);
  return clean != ".." && !clean.starts_with("../");
}

bool reservedComponent(std::string_view part) {
  if (part == "..") return true;
  // Compared in lower case, so ".Git" is reserved as well.
  std::string lower = kb::lowerText(part);
  return lower == ".git" || lower == ".tellvane" || projectReservedName(part);
}

}  // namespace

Result<std::string> projectFilePath(std::string_view path, bool allow_root) {
  if (path.size() > kMaxPathBytes) return fail(Error("Đường dẫn quá dài (tối đa 2048 byte)"));
  std::string p(path);
  // Done before any check, so "a\..\b" is split and judged exactly like "a/../b".
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() && allow_root) p = ".";
  if (!localPath(p) || p.find(':') != std::string::npos || p.find('\0') != std::string::npos)
    return fail(Error("Đường dẫn phải nằm trong dự án"));
  // Looks at the path before it is cleaned, so a ".." that cleaning would cancel out, as in
  // "a/../b", is refused too.
  for (std::string_view part : split(p, "/"))
    if (reservedComponent(part)) return fail(Error("Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án"));
  std::string clean = kb::cleanPath(p);
  if (clean == "." && !allow_root) return fail(Error("Chọn file, không chọn thư mục gốc"));
  return clean;
}

// prefix_ counts the folder and its slash: "src" gives 4, so a name of up to 2044 bytes fits the
// 2048 limit. The root adds nothing.
ProjectEntryCheck::ProjectEntryCheck(std::string_view folder)
    : root_(folder.empty() || folder == "."), prefix_(root_ ? 0 : folder.size() + 1) {}

bool ProjectEntryCheck::allows(std::string_view name) const {
  if (prefix_ + name.size() > kMaxPathBytes) return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // A backslash separates like a slash. Below the root the folder's own
  // components come first, so only the root can be left or named again.
  if (root_ && name.starts_with('\\')) return false;
  // At the root a name like ".\." would mean the root itself, so it is refused; below the root it
  // is allowed.
  bool only_dots = true;
  for (std::string_view part : split(name, "\\")) {
    if (reservedComponent(part)) return false;
    if (!part.empty() && part != ".") only_dots = false;
  }
  return !(root_ && only_dots);
}

Error projectFileNoLinks(const platform::Root& root, std::string_view rel) {
  std::string prefix;
  // Every prefix is tested in turn, the last component included: "a/b/c" checks "a", "a/b" and
  // "a/b/c".
  for (std::string_view part : split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    auto st = root.lstat(prefix);
    if (!st) {
      // Nothing can exist below a missing component, so the walk ends well here and a path yet to
      // be created passes.
      if (errnoOf(st.error()) == ENOENT) return Error();
      return st.error();
    }
    if (S_ISLNK(st->st_mode)) return Error("Không thao tác qua symlink");
  }
  return Error();
}

std::string projectFileRevision(const struct stat& st) {
  // Negating as unsigned is defined even for the lowest int64_t, where signed negation would
  // overflow. -255 prints as "-ff".
  auto hex = [](int64_t v) { return v < 0 ? fmt::format("-{:x}", -static_cast<uint64_t>(v)) : fmt::format("{:x}", v); };
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // A change of time, size or mode changes the text. A 16-byte file with mode 0100644 modified at
  // one second past the epoch gives "3b9aca00-10-81a4".
  return fmt::format("{}-{}-{:x}", hex(mtime), hex(static_cast<int64_t>(st.st_size)), static_cast<uint32_t>(st.st_mode));
}

std::string projectRandomID() {
  unsigned char b[16];
  // An empty result means the random source failed, so callers have to check for it.
  if (!store::systemRandom(b, sizeof b).ok()) return "";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string attachmentDisposition(std::string_view name) {
  auto tspecial = [](unsigned char c) {
    return c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool ascii = true, token = !name.empty();
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    if (tspecial(c)) token = false;
  }
  // The simplest form that fits is used: "a.txt" goes bare, "my file.txt" is quoted, and "é.txt"
  // becomes UTF-8''%C3%A9.txt. An empty name is not a token and comes out as filename="".
  if (token) return fmt::format("attachment; filename={}", name);
  if (ascii) {
    bool printable = true;
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f) printable = false;
    // A name with a control character such as a line break falls through to the percent form, so
    // it does not reach the header raw.
    if (printable) {
      std::string q = "attachment; filename=\"";
      for (char c : name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return q + "\"";
    }
  }
  // RFC 2231 extended value: attribute characters stay, the rest is %XX.
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    // '*', ''' and '%' have a meaning of their own in the extended form, so they are escaped
    // although a plain token may hold them.
    bool attr = c > 0x20 && c < 0x7f && !tspecial(c) && c != '*' && c != '\'' && c != '%';
    if (attr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

}  // namespace tv::http
