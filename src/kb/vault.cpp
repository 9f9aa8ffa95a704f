/*
 * Turns a home folder and one environment variable into a list of named spaces, then maps page ids
 * onto files inside them. An id passes through splitKBID, which normalises and checks its text,
 * before resolve looks up the space and joins the rest to its folder. Containment is tested first
 * on the spelling of the path and then on its location with links followed. resolveForWrite builds
 * on resolve and adds the rules for writing. The exists flags are a snapshot from when the vault
 * was built, so the write path asks the file system again.
 */
#include "kb/vault.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"

namespace tv::kb {

// Refusals put one of these into their text and also pass it as the cause, so the kind of refusal
// survives whatever detail the message adds.
const Error errKBBadID = Error::sentinel("id không hợp lệ");
const Error errKBOutside = Error::sentinel("đường dẫn nằm ngoài kho tri thức");
const Error errKBReservedName = Error::sentinel("tên bị Windows giữ làm tên thiết bị");
const Error errKBOnlyMD = Error::sentinel("chỉ ghi được tệp .md");
const Error errKBReadOnly = Error::sentinel("phân hệ này chỉ đọc");
const Error errKBRootMissing = Error::sentinel("thư mục gốc của phân hệ không tồn tại");
const Error errKBNoVault = Error::sentinel("chưa có kho tri thức nào đọc được");

namespace {

// Both limits count bytes, not letters: a name of 70 three-byte letters is 210 bytes and already
// too long.
constexpr size_t kMaxIDBytes = 1024;
constexpr size_t kMaxSegmentBytes = 200;

// The queue is writable but not marked as read by the agents. It is listed even when its folder is
// missing, because resolveForWrite can create it.
KBSpace pendingSpace(const std::string& dir) {
  return KBSpace{std::string(kPendingSpace), dir, true, false, isDir(dir)};
}

// Empty elements are dropped, so "/a//b/" gives a and b, and "/" gives nothing. The leading slash
// is lost too, so callers must test for absolute paths themselves.
std::vector<std::string> pathElements(std::string_view p) {
  std::vector<std::string> out;
  for (std::string_view e : split(p, "/"))
    if (!e.empty()) out.emplace_back(e);
  return out;
}

}  // namespace

bool isDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> kbRootsFromEnv() {
  const char* env = std::getenv("TELLVANE_ZALO_KB_DIRS");
  std::string_view raw = env ? trimSpace(env) : std::string_view();
  std::vector<std::string> out;
  if (raw.empty()) return out;
  // Starts with one empty piece so that back() is valid from the first character.
  std::vector<std::string> pieces(1);
  bool quoted = false;
  for (char c : raw) {
    if (c == '"') {
      // Quotes only switch the state and are not kept: "/a;b";/c gives /a;b and /c. A quote left
      // open makes the rest of the value one piece.
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  for (const std::string& piece : pieces) {
    std::string p(trimSpace(piece));
    if (p.empty()) continue;
    // A relative piece is taken from the working directory. If getcwd fails it stays relative, and
    // with several roots kbCommonParent then finds no parent.
    if (!isAbsPath(p)) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) p = joinPath(cwd, p);
    }
    out.push_back(cleanPath(p));
  }
  return out;
}

// Finds the longest run of leading path elements that all roots have in common: /data/kb/a and
// /data/kb/b give /data/kb. A lone root gives its parent folder, and the file system root counts
// as no parent.
std::string kbCommonParent(const std::vector<std::string>& roots) {
  if (roots.empty()) return "";
  if (roots.size() == 1) {
    std::string parent = dirName(cleanPath(roots[0]));
    return pathElements(parent).empty() ? "" : parent;
  }
  std::vector<std::vector<std::string>> elems;
  for (const std::string& r : roots) {
    // Names compare byte for byte: on Linux /KB and /kb are different folders.
    if (!isAbsPath(r)) return "";
    elems.push_back(pathElements(r));
  }
  // The run starts as the whole first root and can only shrink as each root is compared with it.
  size_t run = elems[0].size();
  for (const auto& e : elems) {
    size_t n = 0;
    while (n < run && n < e.size() && e[n] == elems[0][n]) ++n;
    run = n;
  }
  if (run == 0) return "";
  // Each root must lie strictly below the shared folder. /kb and /kb/raw share /kb, which is
  // itself a root, so the answer is empty; duplicate roots end the same way.
  for (const auto& e : elems)
    if (e.size() <= run) return "";
  std::string out;
  for (size_t i = 0; i < run; ++i) out += "/" + elems[0][i];
  return out;
}

// Builds the name from the folder's lower-cased last element, with a "-" for each character that
// is not a letter, digit, "_" or "-", and trims dashes at both ends. "Ghi chú (2024)" becomes
// "ghi-chú--2024".
std::string kbSpaceNameFor(std::string_view folder, std::set<std::string>& taken) {
  std::string lower = lowerText(baseName(folder));
  std::string name;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(lower, i, len);
    // An undecodable byte comes back as kRuneError with length 1, so it turns into a single dash
    // and the loop moves on by one byte.
    bool keep = !(cp == kRuneError && len == 1) &&
                (isLetterRune(cp) || isDigitRune(cp) || cp == U'_' || cp == U'-');
    if (keep) {
      name.append(lower, i, len);
    } else {
      name += '-';
    }
    i += len;
  }
  size_t b = name.find_first_not_of('-');
  name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('-') - b + 1);
  // resolve takes the first space whose name matches, so a configured folder must not carry a
  // built-in space's name and hide it.
  if (name.empty() || name == kPendingSpace || name == kReferenceSpace) name = "kb";
  std::string chosen = name;
  // Numbering starts at 2: three folders called wiki become wiki, wiki-2 and wiki-3.
  for (int n = 2; taken.count(chosen); ++n) chosen = fmt::format("{}-{}", name, n);
  taken.insert(chosen);
  return chosen;
}

// Returns a list of none or one, so callers can append it without a separate test.
std::vector<KBSpace> kbReferenceSpace(const std::string& root) {
  std::string dir = joinPath(root, kReferenceSpace);
  if (root.empty() || !isDir(dir)) return {};
  return {KBSpace{std::string(kReferenceSpace), dir, false, false, true}};
}

KBVault resolveKBVault(const std::string& home) {
  KBVault v;
  v.pending_dir = joinPath(home, "kb-pending");
  std::vector<std::string> roots = kbRootsFromEnv();
  if (!roots.empty()) {
    std::string parent = kbCommonParent(roots);
    v.root = parent;
    v.origin = parent.empty() ? "split" : "roots";
    std::set<std::string> taken;
    // The order of the roots decides the names, and so the page ids: with /a/wiki and /b/wiki,
    // swapping them changes which folder "wiki/x.md" points to. Missing folders are still listed,
    // so that noVaultNote can report them.
    for (const std::string& r : roots)
      v.spaces.push_back(KBSpace{kbSpaceNameFor(r, taken), r, true, true, isDir(r)});
    if (!parent.empty())
      for (KBSpace& s : kbReferenceSpace(parent)) v.spaces.push_back(std::move(s));
  } else {
    v.root = joinPath(home, "brain");
    v.origin = "home";
    for (const char* name : {"wiki", "raw"}) {
      std::string dir = joinPath(v.root, name);
      v.spaces.push_back(KBSpace{name, dir, true, true, isDir(dir)});
    }
    for (KBSpace& s : kbReferenceSpace(v.root)) v.spaces.push_back(std::move(s));
  }
  v.spaces.push_back(pendingSpace(v.pending_dir));
  return v;
}

// Only the part before the first dot counts: "aux.tar.md" is tested as "aux" and refused, while
// "console.md" passes.
bool kbReservedDeviceName(std::string_view seg) {
  static const std::set<std::string, std::less<>> kDevices = [] {
    std::set<std::string, std::less<>> names = {"con", "prn", "aux", "nul"};
    for (char d = '1'; d <= '9'; ++d) {
      names.insert(std::string("com") + d);
      names.insert(std::string("lpt") + d);
    }
    return names;
  }();
  // The names are ASCII and no other character folds onto their letters, so
  // ASCII case folding decides.
  return kDevices.count(toLowerASCII(seg.substr(0, seg.find('.')))) > 0;
}

// The first failing rule decides the error, so ".." is tested before the rule on trailing dots,
// which would also match it. An empty segment passes. Slashes, colons and control characters are
// not tested here; splitKBID deals with them beforehand.
Error checkKBSegment(std::string_view seg) {
  if (seg == "..") return Error::withCause(fmt::format("{}: chứa {}", errKBBadID, quote("..")), errKBBadID);
  if (seg.size() > kMaxSegmentBytes)
    return Error::withCause(fmt::format("{}: một đoạn tên dài {} byte, quá mức {}", errKBBadID, seg.size(),
                 kMaxSegmentBytes), errKBBadID);
  if (!seg.empty() && (seg.back() == ' ' || seg.back() == '.'))
    return Error::withCause(fmt::format("{}: {} kết thúc bằng khoảng trắng hoặc dấu chấm — Windows sẽ cắt đi",
                 errKBBadID, quote(seg)), errKBBadID);
  if (kbReservedDeviceName(seg))
    return Error::withCause(fmt::format("{}: {}", errKBReservedName, quote(seg)), errKBReservedName);
  for (char c : seg) {
    if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') {
      std::string ch = c == '"' ? "'\"'" : fmt::format("'{}'", c);
      return Error::withCause(fmt::format("{}: {} chứa ký tự {} mà Windows không cho phép trong tên tệp", errKBBadID,
                   quote(seg), ch), errKBBadID);
    }
  }
  return Error();
}

Result<KBID> splitKBID(std::string_view raw) {
  std::string id(trimSpace(raw));
  if (id.empty()) return fail(Error::withCause(fmt::format("{}: rỗng", errKBBadID), errKBBadID));
  if (id.size() > kMaxIDBytes)
    return fail(Error::withCause(fmt::format("{}: dài {} byte, quá mức {}", errKBBadID, id.size(), kMaxIDBytes), errKBBadID));
  // Backslashes must become slashes before any segment is examined, so that "a\..\b" is split and
  // its ".." found.
  for (char& c : id)
    if (c == '\\') c = '/';
  for (size_t i = 0; i < id.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(id, i, len);
    if (!(cp == kRuneError && len == 1) && (cp < 0x20 || cp == 0x7F))
      return fail(Error::withCause(fmt::format("{}: chứa ký tự điều khiển U+{:04X}", errKBBadID, static_cast<uint32_t>(cp)), errKBBadID));
    i += len;
  }
  if (id.find(':') != std::string::npos)
    return fail(Error::withCause(fmt::format("{}: id không được chứa dấu hai chấm", errKBBadID), errKBBadID));
  std::string_view rest = id;
  // Only one leading slash is dropped, so "//wiki/a" yields an empty space name.
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // This has to run before cleanPath, which would fold "a/../b" into "b" and hide the "..".
  for (std::string_view seg : split(rest, "/"))
    if (seg == "..") return fail(Error::withCause(fmt::format("{}: chứa đoạn {}", errKBBadID, quote("..")), errKBBadID));
  KBID out;
  size_t slash = rest.find('/');
  out.space = std::string(rest.substr(0, slash));
  std::string tail = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  // The added slash makes the tail absolute for cleaning: "wiki/a//./b.md" gives the space wiki
  // and rel "a/b.md", while "wiki" and "wiki/" both give an empty rel.
  std::string cleaned = cleanPath("/" + tail);
  out.rel = cleaned == "/" ? std::string() : cleaned.substr(1);
  // Only rel is held to the file-name rules; the space name has to equal a listed one in resolve
  // instead.
  for (std::string_view seg : split(out.rel, "/")) {
    if (seg.empty()) continue;
    if (Error e = checkKBSegment(seg); !e.ok()) return fail(e);
  }
  return out;
}

// Compares whole elements rather than a text prefix, so /kb2/a is not inside /kb. A path is inside
// itself. Nothing is looked up on disk, so links go unnoticed here.
bool kbInside(std::string_view base, std::string_view target) {
  if (base.empty() || target.empty()) return false;
  if (isAbsPath(base) != isAbsPath(target)) return false;
  std::vector<std::string> b = pathElements(cleanPath(base));
  std::vector<std::string> t = pathElements(cleanPath(target));
  // A cleaned "." stands for no elements at all, which lets the base "." contain "a/b".
  if (b.size() == 1 && b[0] == ".") b.clear();
  if (t.size() == 1 && t[0] == ".") t.clear();
  if (t.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != t[i]) return false;
  // Cleaned paths keep ".." only in front: a target that climbs above the
  // base is outside it.
  return t.size() == b.size() || t[b.size()] != "..";
}

// Climbs to the nearest existing ancestor, resolves that, and puts the missing names back. If
// /v/wiki links to /d/w and holds no "new", then /v/wiki/new/p.md gives /d/w/new/p.md.
Result<std::string> kbEvalExisting(const std::string& path) {
  std::string cur = cleanPath(path);
  std::vector<std::string> missing;
  struct stat st {};
  // lstat sees a dangling link as existing, so the climb stops there and realpath reports an
  // error, instead of the link passing for a name not yet created.
  while (::lstat(cur.c_str(), &st) != 0) {
    std::string parent = dirName(cur);
    if (parent == cur) return std::string();
    missing.push_back(baseName(cur));
    cur = parent;
  }
  char* real = ::realpath(cur.c_str(), nullptr);
  if (!real) {
    // errno is read at once, before another call can overwrite it.
    Error e = errnoError();
    return fail(wrap(e, "resolve links of {}", cur));
  }
  std::string out(real);
  ::free(real);
  // Names were gathered deepest first, so they are joined in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = joinPath(out, *it);
  return out;
}

Result<std::pair<KBSpace, std::string>> KBVault::resolve(std::string_view id) const {
  auto parsed = splitKBID(id);
  if (!parsed) return fail(parsed.error());
  const KBSpace* space = nullptr;
  for (const KBSpace& s : spaces)
    if (s.name == parsed->space) {
      space = &s;
      break;
    }
  if (!space) return fail(Error::withCause(fmt::format("{}: không có phân hệ {}", errKBBadID, quote(parsed->space)), errKBBadID));
  std::string path = parsed->rel.empty() ? space->dir : joinPath(space->dir, parsed->rel);
  if (!kbInside(space->dir, path)) return fail(Error::withCause(fmt::format("{}: {}", errKBOutside, id), errKBOutside));
  auto real = kbEvalExisting(path);
  if (real && !real->empty()) {
    // The space folder may itself be a link, so its real location is the base. With /v/wiki linked
    // to /d/w, a page really at /d/w/p.md would otherwise look outside.
    auto base = kbEvalExisting(space->dir);
    std::string b = base && !base->empty() ? *base : space->dir;
    if (!kbInside(b, *real))
      return fail(Error::withCause(fmt::format("{}: {} đi theo liên kết ra ngoài", errKBOutside, id), errKBOutside));
  }
  // The path goes back as spelled, links unresolved, and the file need not exist.
  return std::pair{*space, path};
}

// Refusals come in a fixed order: whatever resolve rejects, then a read-only space, then a name
// that is not .md, then a missing folder. Only the space folder is ever created here, not folders
// below it.
Result<std::pair<KBSpace, std::string>> KBVault::resolveForWrite(std::string_view id) const {
  auto r = resolve(id);
  if (!r) return r;
  const auto& [space, path] = *r;
  if (!space.writable) return fail(Error::withCause(fmt::format("{}: {}", errKBReadOnly, space.name), errKBReadOnly));
  std::string base = baseName(path);
  size_t dot = base.find_last_of('.');
  // The last dot decides, in any letter case: "note.MD" is accepted and "a.md.txt" is refused.
  std::string ext = dot == std::string::npos ? std::string() : toLowerASCII(base.substr(dot));
  // The space folder itself has no page name, whatever its folder is called.
  auto parsed = splitKBID(id);
  if (ext != ".md" || (parsed && parsed->rel.empty()))
    return fail(Error::withCause(fmt::format("{}: {}", errKBOnlyMD, id), errKBOnlyMD));
  if (isDir(space.dir)) return r;
  // A missing configured folder may be a drive that is not plugged in, and creating it would send
  // pages to the wrong place. The home vault and the queue are the daemon's own, so they are
  // created, open to their owner only.
  if (origin == "home" || space.name == kPendingSpace) {
    if (Error e = ensureDir(space.dir, 0700); !e.ok()) return fail(wrap(e, "tạo {}", space.dir));
    return r;
  }
  return fail(Error::withCause(fmt::format("{}: {} — ổ chưa cắm hay đường dẫn đã đổi?", errKBRootMissing, space.dir), errKBRootMissing));
}

// One missing folder is enough for a note. The queue is left out because it is created on demand.
std::string KBVault::noVaultNote() const {
  std::vector<std::string> missing;
  for (const KBSpace& s : spaces)
    if (s.name != kPendingSpace && !s.exists) missing.push_back(s.dir);
  if (missing.empty()) return "";
  if (origin == "home") return "Kho tri thức chưa được dựng. Nó sẽ tự tạo ở " + root + " khi bạn thêm trang đầu tiên.";
  return "Không thấy thư mục đã cấu hình trong TELLVANE_ZALO_KB_DIRS: " + joinStrings(missing, ", ") +
         ". Ổ chưa cắm, hay đường dẫn đã đổi?";
}

KBVaultStatusInfo KBVaultStatus(const std::string& home) {
  KBVault v = resolveKBVault(home);
  KBVaultStatusInfo out{v.root, v.origin, {}};
  for (const KBSpace& s : v.spaces)
    if (s.exists && s.name != kPendingSpace && s.name != kReferenceSpace) out.spaces.push_back(s.name);
  return out;
}

std::vector<std::string> kbUnreachableRoots(const std::vector<KBVault>& vaults) {
  std::vector<std::string> out;
  for (const KBVault& v : vaults) {
    std::string root(trimSpace(v.root));
    // A vault of origin "split" has no root to name, so it is passed over.
    if (root.empty()) continue;
    bool any = false;
    for (const KBSpace& s : v.spaces) any = any || s.exists;
    if (!any) out.push_back(root);
  }
  return out;
}

// Opens with a blank line to stand apart from the prompt before it. The text tells the agent that
// empty lookups mean the vault could not be read, so it should not conclude that pages are missing
// or propose new ones.
std::string kbUnreachableBlock(const std::vector<std::string>& roots) {
  if (roots.empty()) return "";
  return "\n\n[CẢNH BÁO KHO TRI THỨC]\n"
         "Kho sau đang KHÔNG TRUY CẬP ĐƯỢC lúc này: " +
         joinStrings(roots, "; ") +
         "\n"
         "Nghĩa là mọi phép tra ở lô này trả rỗng vì ĐỌC KHÔNG ĐƯỢC, không phải vì kho thiếu nội dung. "
         "ĐỪNG kết luận \"kho chưa có\" và đừng đề xuất viết trang mới. Nếu câu trả lời cần căn cứ từ kho "
         "thì nói rõ là chưa tra được và hẹn kiểm lại.\n";
}

}  // namespace tv::kb
