/*
 * Checks a proposed page and pins down where it may be read or written. kbCheckNodeFields cleans
 * the request in place, and kbFileNameFor turns the page name into a file name. kbPlaceFor then
 * resolves links once and stores real paths relative to the space's real folder. The functions
 * that open or read a KBPlace go through openBelow, which walks from "/" by descriptors, so they
 * depend on a place made by kbPlaceFor and not on the original path.
 */
#include "kb/edit.h"

#include <fcntl.h>

#include <cerrno>

#include "base/text.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "kb/tree.h"

namespace tv::kb {

namespace {

// The limit counts bytes, not characters, so accented text reaches it sooner. Tab and newline are
// the only control characters below 0x20 let through.
Error checkKBField(std::string_view label, std::string_view v) {
  if (v.size() > kKBMaxFieldBytes) return errorf("{} dài {} byte, quá mức {}", label, v.size(), kKBMaxFieldBytes);
  for (size_t i = 0; i < v.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(v, i, len);
    bool invalid = cp == kRuneError && len == 1;
    if (!invalid && ((cp < 0x20 && cp != U'\t' && cp != U'\n') || cp == 0x7F))
      return errorf("{} chứa ký tự điều khiển U+{:04X}", label, static_cast<uint32_t>(cp));
    i += len;
  }
  return Error();
}

// `path` relative to `base` when it lies inside it ("" for base itself).
std::optional<std::string> relBelow(const std::string& base, const std::string& path) {
  if (!kbInside(base, path)) return std::nullopt;
  std::string b = cleanPath(base), p = cleanPath(path);
  if (p.size() <= b.size()) return std::string();
  // Drops the base and its separator: "/kb" and "/kb/a/b.md" lose four characters and leave
  // "a/b.md". The base "/" is its own separator, so only one goes.
  return p.substr(b == "/" ? 1 : b.size() + 1);
}

Error outsideError(std::string_view id) {
  return Error::withCause(fmt::format("{}: {} đi theo liên kết ra ngoài", errKBOutside, id), errKBOutside);
}

// A refusal of the confined walk (a link or ".." on the way) is the outside
// refusal; anything else stays as it is.
Error placeError(const Error& e, std::string_view id) {
  int err = errnoOf(e);
  if (err == ELOOP || err == EXDEV) return outsideError(id);
  return e;
}

Result<platform::DirFd> openBelow(const KBPlace& place, std::string_view rel, bool create) {
  // The base is a real path: opened from "/" without links, so a link put
  // on its way after the check is refused as well.
  auto top = platform::openRootDir("/");
  if (!top) return fail(top.error());
  // Opened without create: a space folder that has gone since the check is an error, and only
  // folders below it can be made.
  auto base = platform::openDirBeneath(*top, place.base, false, 0);
  if (!base) return fail(placeError(base.error(), place.id));
  auto dir = platform::openDirBeneath(*base, rel, create, 0700);
  if (!dir) return fail(placeError(dir.error(), place.id));
  return dir;
}

}  // namespace

// Trimming comes first, so limits apply to the text that will be kept. Fields are changed as the
// checks proceed; after an error the request may be partly cleaned.
Error kbCheckNodeFields(KBNodeRequest& req) {
  req.name = trimmed(req.name);
  req.kind = trimmed(req.kind);
  req.short_text = trimmed(req.short_text);
  req.status = lowerText(trimSpace(req.status));
  if (!kbHasVisibleText(req.name)) return Error("thiếu tên: một trang không tên là một hàng trống trong cây");
  for (const auto& [label, value] :
       {std::pair{"tên", &req.name}, {"loại", &req.kind}, {"mô tả ngắn", &req.short_text}})
    if (Error e = checkKBField(label, *value); !e.ok()) return e;
  if (req.body.size() > kKBMaxBodyBytes)
    return errorf("nội dung dài {} byte, quá mức {} — trang này đi vào bước tra cứu của mỗi tin nhắn", req.body.size(),
                  kKBMaxBodyBytes);
  if (req.tags.size() > kKBMaxTags) return errorf("quá {} thẻ", kKBMaxTags);
  if (req.refs.size() > kKBMaxRefs) return errorf("quá {} liên kết", kKBMaxRefs);
  if (!req.status.empty() && req.status != "active" && req.status != "draft" && req.status != "archived" &&
      req.status != "proposed")
    return errorf("status {} phải là active, draft hoặc archived", quote(req.status));
  // An absent list is passed on as an empty one, which cleanKBScopes turns into "shared".
  auto scopes = cleanKBScopes(req.scopes.value_or(std::vector<std::string>{}));
  if (!scopes) return scopes.error();
  req.scopes = std::move(*scopes);
  for (std::string& t : req.tags) t = trimmed(t);
  for (std::string& r : req.refs) r = trimmed(r);
  return Error();
}

// Works byte by byte: "A/B: c?" becomes "A-B- c-.md". Distinct names can map to the same file
// name, so the result is not a unique key.
Result<std::string> kbFileNameFor(std::string_view name) {
  std::string mapped;
  for (char c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        mapped += '-';
        break;
      default:
        // UTF-8 sequences never hold bytes below 0x80, so the controls are
        // exactly these bytes.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) mapped += c;
    }
  }
  // Blanks are trimmed again after the dots, since removing a dot can expose one: ". Plan ." ends
  // as "Plan". The emptiness test must precede the suffix, or "..." would become ".md".
  std::string_view s = trimSpace(mapped);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string file(trimSpace(s));
  if (file.empty()) return fail(Error("tên này không dùng được làm tên tệp"));
  file += ".md";
  if (Error e = checkKBSegment(file); !e.ok()) return fail(e);
  return file;
}

// The folder and the file are resolved separately because the page itself may be a link: folder
// and name locate the link, file locates its target. Both must lie inside the base, and a page
// that resolves to the base itself is refused.
Result<KBPlace> kbPlaceFor(const KBSpace& space, std::string_view id, const std::string& path) {
  auto base = kbEvalExisting(space.dir);
  if (!base) return fail(base.error());
  if (base->empty()) return fail(Error::withCause(fmt::format("{}: {}", errKBRootMissing, space.dir), errKBRootMissing));
  auto folder = kbEvalExisting(dirName(path));
  if (!folder) return fail(folder.error());
  auto file = kbEvalExisting(path);
  if (!file) return fail(file.error());
  auto folder_rel = relBelow(*base, *folder);
  auto file_rel = relBelow(*base, *file);
  if (!folder_rel || !file_rel || file_rel->empty()) return fail(outsideError(id));
  return KBPlace{std::string(id), *base, *folder_rel, baseName(path), *file_rel};
}

Result<platform::DirFd> kbOpenPlaceFolder(const KBPlace& place, bool create) {
  return openBelow(place, place.folder, create);
}

Result<std::string> kbReadPlaced(const KBPlace& place, size_t max) {
  auto dir = openBelow(place, dirName(place.file), false);
  if (!dir) return fail(dir.error());
  auto f = platform::openReadAt(*dir, baseName(place.file));
  if (!f) return fail(placeError(f.error(), place.id));
  // One byte beyond the limit is requested, so that a file of exactly max bytes passes while a
  // longer one is detected, not silently cut.
  auto bytes = platform::readUpTo(*f, max + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > max) return fail(errorf("{} dài hơn {} byte", place.id, max));
  return bytes;
}

std::string kbPlaceLabel(const KBPlace& place) { return joinPath(place.base, place.folder); }

}  // namespace tv::kb
