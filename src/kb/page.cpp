/*
 * Converts knowledge pages between file bytes and KBNode, and writes them to disk. Reading splits
 * the text at its "---" fences, applies the header lines to a node already filled with defaults
 * from its id, and records problems in parse_err instead of failing. serializeKBNode writes the
 * same keys back, with unknown lines carried through in extra. stampKBNode sets the lifecycle
 * fields before a page is serialized, and the file writers put the bytes in a flushed temporary
 * file before giving it its final name.
 */
#include "kb/page.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"
#include "platform/rooted.h"

namespace tv::kb {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view trimCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Empty items are dropped and do not count towards max; once max items are held, later ones are
// silently ignored.
std::vector<std::string> splitItems(std::string_view s, size_t max) {
  std::vector<std::string> out;
  for (std::string_view item : split(s, ",")) {
    std::string v = kbUnquote(item);
    if (!v.empty() && out.size() < max) out.push_back(std::move(v));
  }
  return out;
}

// year-month-day as midnight UTC.
std::optional<Time> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Gives -1 for a non-digit, which the range tests below reject, so signs and blanks inside the
  // ten characters fail too.
  auto num = [&](size_t from, size_t len) {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000-02-29 is accepted, 1900-02-29 is
  // not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max_day = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  return Time::fromUnix(Time::daysFromCivil(y, m, d) * 86400);
}

std::string stampText(const Time& t) { return formatRFC3339(t.utc()); }

// An empty request clears the field. A full timestamp is tried before a plain date, which becomes
// midnight UTC; both are stored as UTC text. The field is left as it was when neither form fits.
Error stampDate(std::string& field, const std::string& requested) {
  if (requested.empty()) {
    field.clear();
    return Error();
  }
  if (auto t = parseRFC3339(requested)) {
    field = stampText(*t);
    return Error();
  }
  if (auto d = parseDate(requested)) {
    field = stampText(*d);
    return Error();
  }
  return errorf("ngày kiểm tra không hợp lệ: {}", requested);
}

struct StampKey {
  const char* key;
  std::string KBLifecycle::*field;
};
// One table serves both directions: applyKBFrontmatter looks keys up here and
// KBLifecycle::frontmatter writes them in this order, so a row added here is both read and
// written.
constexpr StampKey kStampKeys[] = {
    {"kb_created_at", &KBLifecycle::created_at}, {"kb_updated_at", &KBLifecycle::updated_at},
    {"kb_reviewed_at", &KBLifecycle::reviewed_at}, {"kb_review_due", &KBLifecycle::review_due},
    {"kb_source", &KBLifecycle::source},           {"kb_sid", &KBLifecycle::sid},
    {"kb_operation", &KBLifecycle::operation_id},  {"kb_supersedes", &KBLifecycle::supersedes},
};

}  // namespace

std::vector<std::string> KBLifecycle::frontmatter() const {
  std::vector<std::string> out;
  for (const StampKey& k : kStampKeys) {
    const std::string& v = this->*k.field;
    if (!v.empty()) out.push_back(std::string(k.key) + ": " + kbQuote(v));
  }
  return out;
}

// Takes the last path segment and cuts it at its last dot only: "a/plan.v2.md" gives "plan.v2".
std::string kbNodeName(std::string_view id) {
  std::string_view last = id.substr(id.find_last_of('/') == std::string_view::npos ? 0 : id.find_last_of('/') + 1);
  size_t dot = last.find_last_of('.');
  if (dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

std::string kbUnquote(std::string_view raw) {
  std::string_view v = trimSpace(raw);
  if (v.size() < 2 || v.front() != v.back() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
  char q = v.front();
  std::string_view inner = v.substr(1, v.size() - 2);
  if (q == '\'') return std::string(inner);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      out += inner[++i];
    } else {
      out += inner[i];
    }
  }
  return out;
}

std::string kbQuote(std::string_view v) {
  if (v.empty()) return "\"\"";
  // The early return for empty text is what makes front() and back() valid here. A backslash alone
  // needs no quotes, because kbUnquote leaves unquoted text untouched.
  bool needs = v.front() == ' ' || v.back() == ' ' ||
               v.find_first_of(":#\"'[]{}&*!|>%@\n\t") != std::string_view::npos;
  if (!needs) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // A header value must fit on one line, so line breaks and tabs become blanks; such a value
      // does not read back exactly as it was.
      case '\n':
      case '\t': out += ' '; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Items are lower-cased before they are compared, so "Ops" and "ops " give one "ops". A single bad
// item fails the whole list, and blank items are ignored. A successful result is never empty,
// since "shared" fills in.
Result<std::vector<std::string>> cleanKBScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const std::string& item : scopes) {
    std::string s = lowerText(trimSpace(item));
    if (s.empty()) continue;
    if (s.size() > kKBMaxScopeBytes) return fail(errorf("scope {} dài quá {} byte", quote(item), kKBMaxScopeBytes));
    for (size_t i = 0; i < s.size();) {
      size_t len = 0;
      char32_t cp = decodeRune(s, i, len);
      bool ok = !(cp == kRuneError && len == 1) && (isLetterRune(cp) || isDigitRune(cp) || cp == U'-' || cp == U'_');
      if (!ok) return fail(errorf("scope {} chỉ được chứa chữ, số, gạch ngang hoặc gạch dưới", quote(item)));
      i += len;
    }
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  if (out.empty()) out.push_back("shared");
  return out;
}

// Accepts "[a, b]", "a, b" on the key's line, or "- a" lines after it, and returns the index of
// the last line used. With "refs:" at index 3 and two "- " lines below, that is 5, and the
// caller's loop goes on at 6.
std::pair<std::vector<std::string>, size_t> kbReadList(std::string_view value,
                                                       const std::vector<std::string_view>& lines,
                                                       size_t index, size_t max) {
  if (!value.empty() && value.front() == '[') {
    value.remove_prefix(1);
    if (!value.empty() && value.back() == ']') value.remove_suffix(1);
    return {splitItems(value, max), index};
  }
  if (!value.empty()) return {splitItems(value, max), index};
  std::vector<std::string> out;
  while (index + 1 < lines.size()) {
    std::string_view t = trimSpace(lines[index + 1]);
    if (!startsWith(t, "- ")) break;
    std::string item = kbUnquote(t.substr(2));
    if (!item.empty() && out.size() < max) out.push_back(std::move(item));
    // Advances for items dropped as empty or over max as well; otherwise the caller would read
    // them again as stray lines.
    ++index;
  }
  return {out, index};
}

namespace {

// Both views point into the text given to splitFrontmatterViews, so that text must outlive them.
struct FrontmatterViews {
  std::string_view body, header;
};

// Header and body are the runs of lines between and after the fences,
// taken whole from the text: the same as joining their lines again.
Result<FrontmatterViews> splitFrontmatterViews(std::string_view text) {
  const size_t first_end = text.find('\n');
  // Without an opening fence on the very first line the whole text is body, which is no error.
  if (trimCR(text.substr(0, first_end)) != "---") return FrontmatterViews{text, {}};
  if (first_end == std::string_view::npos) return fail(Error("frontmatter mở bằng --- nhưng không có dòng --- đóng"));
  const size_t header_start = first_end + 1;
  FrontmatterViews out;
  for (size_t pos = header_start;;) {
    const size_t end = text.find('\n', pos);
    if (trimCR(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)) == "---") {
      // The newline before the closing fence is left out. In "---\na: 1\n---\n\nhi" the header
      // starts at 4 and the closing fence at 9, so 9 - 1 - 4 = 4 characters, "a: 1", are taken.
      if (pos > header_start) out.header = text.substr(header_start, pos - 1 - header_start);
      if (end != std::string_view::npos) out.body = text.substr(end + 1);
      break;
    }
    if (end == std::string_view::npos) return fail(Error("frontmatter mở bằng --- nhưng không có dòng --- đóng"));
    pos = end + 1;
  }
  // Removes one newline, the blank line serializeKBNode puts after the fence; without this, each
  // read and rewrite would add a line to the body.
  if (!out.body.empty() && out.body.front() == '\n') out.body.remove_prefix(1);
  return out;
}

}  // namespace

Result<KBFrontmatterSplit> splitKBFrontmatter(std::string_view text) {
  auto v = splitFrontmatterViews(text);
  if (!v) return fail(v.error());
  return KBFrontmatterSplit{std::string(v->body), std::string(v->header)};
}

// Fills the node from header lines, where a later line for the same key overrides an earlier one.
// Lines it does not understand go to extra as they stand, so that rewriting the page keeps them.
// Problems are noted in parse_err and the remaining lines are still applied.
void applyKBFrontmatter(KBNode& node, std::string_view header) {
  std::vector<std::string_view> lines = split(header, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimCR(lines[i]);
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    if (startsWith(t, "- ") || line.find(':') == std::string_view::npos) {
      node.extra.emplace_back(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string key = lowerText(trimSpace(line.substr(0, colon)));
    std::string_view value = trimSpace(line.substr(colon + 1));
    bool stamp = false;
    for (const StampKey& k : kStampKeys)
      if (key == k.key) {
        node.lifecycle.*k.field = kbUnquote(value);
        stamp = true;
      }
    if (stamp) continue;
    if (key == "name") {
      std::string v = kbUnquote(value);
      // A blank name leaves the one derived from the page id in place.
      if (!v.empty()) node.name = std::move(v);
    } else if (key == "kind") {
      node.kind = kbUnquote(value);
    } else if (key == "short") {
      node.short_line = kbUnquote(value);
    } else if (key == "status") {
      std::string v = lowerText(kbUnquote(value));
      if (v.empty()) continue;
      if (v == "draft" || v == "active" || v == "archived" || v == "proposed") {
        node.status = v;
      } else {
        // The node still gets a valid status, but parse_err marks it, and the comparison walk, for
        // one, passes over pages with parse_err set.
        node.status = "active";
        node.parse_err = fmt::format("status {} không hợp lệ", quote(v));
      }
    } else if (key == "tags") {
      std::tie(node.tags, i) = kbReadList(value, lines, i, kKBMaxTags);
    } else if (key == "refs") {
      std::tie(node.refs, i) = kbReadList(value, lines, i, kKBMaxRefs);
    } else if (key == "scopes") {
      std::vector<std::string> items;
      std::tie(items, i) = kbReadList(value, lines, i, kKBMaxScopes);
      auto cleaned = cleanKBScopes(items);
      if (cleaned) {
        node.scopes = std::move(*cleaned);
      } else {
        node.parse_err = cleaned.error().message();
        node.scopes.clear();
      }
    } else {
      node.extra.emplace_back(line);
      // An unknown key takes its indented and "- " lines with it, so a nested value is not torn
      // apart or read as known keys. A blank line ends the block.
      while (i + 1 < lines.size()) {
        std::string_view next = trimCR(lines[i + 1]);
        std::string_view nt = trimSpace(next);
        if (nt.empty() || !(startsWith(next, " ") || startsWith(nt, "- "))) break;
        node.extra.emplace_back(next);
        ++i;
      }
    }
  }
}

namespace {

// `sha256`, when not empty, is the raw digest of `bytes`.
KBNode parseKBNodeKeeping(std::string_view id, std::string_view bytes, bool keep_body, std::string_view sha256 = {}) {
  // The id, parent, fallback name, size and revision are set first, so a page with a broken header
  // can still be listed. Size and revision cover the bytes as given, including a byte order mark.
  KBNode n;
  n.id = std::string(id);
  size_t slash = id.find_last_of('/');
  n.parent_id = slash == std::string_view::npos ? std::string() : std::string(id.substr(0, slash));
  n.name = kbNodeName(id);
  n.size = static_cast<int64_t>(bytes.size());
  n.revision = sha256.empty() ? sha256Hex(bytes) : hexEncode(sha256);
  std::string_view text = bytes;
  if (startsWith(text, kBOM)) text.remove_prefix(kBOM.size());
  auto parts = splitFrontmatterViews(text);
  if (!parts) {
    n.parse_err = parts.error().message();
    // With no closing fence there is no telling header from body, so the whole text is kept as
    // body and nothing is applied.
    if (keep_body) n.body = std::string(text);
    return n;
  }
  if (keep_body) n.body = std::string(parts->body);
  if (!parts->header.empty()) {
    if (parts->header.size() > kKBMaxHeaderBytes) {
      n.parse_err = fmt::format("frontmatter dài {} byte, quá mức {}", parts->header.size(), kKBMaxHeaderBytes);
    } else {
      applyKBFrontmatter(n, parts->header);
    }
  }
  return n;
}

}  // namespace

KBNode parseKBNode(std::string_view id, std::string_view bytes) { return parseKBNodeKeeping(id, bytes, true); }

KBNode parseKBHead(std::string_view id, std::string_view bytes) { return parseKBNodeKeeping(id, bytes, false); }

// The digest must be the raw SHA-256 of these same bytes: it becomes the revision unchecked, and a
// different one would not match what parseKBNode gives for the file.
KBNode parseKBHeadDigested(std::string_view id, std::string_view bytes, std::string_view sha256) {
  return parseKBNodeKeeping(id, bytes, false, sha256);
}

// Optional fields are left out when empty, while name, status and scopes are written each time.
// Lines in extra go out verbatim after the known keys, so the caller must keep "---" lines out of
// them.
std::string serializeKBNode(const KBNode& n) {
  std::string out = "---\n";
  out += "name: " + kbQuote(n.name) + "\n";
  if (!n.kind.empty()) out += "kind: " + kbQuote(n.kind) + "\n";
  if (!n.short_line.empty()) out += "short: " + kbQuote(n.short_line) + "\n";
  out += "status: " + n.status + "\n";
  auto quotedList = [](const std::vector<std::string>& items) {
    std::vector<std::string> q;
    for (const std::string& s : items) q.push_back(kbQuote(s));
    std::string list = "[";
    list += joinStrings(q, ", ");
    list += ']';
    return list;
  };
  out += "scopes: " + (n.scopes.empty() ? std::string("[shared]") : quotedList(n.scopes)) + "\n";
  if (!n.tags.empty()) out += "tags: " + quotedList(n.tags) + "\n";
  if (!n.refs.empty()) {
    out += "refs:\n";
    for (const std::string& r : n.refs) out += "  - " + kbQuote(r) + "\n";
  }
  for (const std::string& l : n.lifecycle.frontmatter()) out += l + "\n";
  for (const std::string& l : n.extra) out += l + "\n";
  out += "---\n\n";
  out += n.body;
  // The file ends in a newline even for an empty body; a body that already has one is not changed.
  if (n.body.empty() || n.body.back() != '\n') out += '\n';
  return out;
}

namespace {

// Writes `bytes` to a new hidden temporary file in the folder, flushed and
// closed, and moves it to `name`: replacing what is there, or never.
Error writeKBFileAt(int dirfd, const std::string& dir_label, const std::string& name, std::string_view bytes,
                    bool replace) {
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try; other errors end the loop at once,
  // with errno still set for the report below.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char rnd[8];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      Error e = errnoError();
      return wrap(e, "tạo tệp tạm trong {}", dir_label);
    }
    tmp = ".kb-" + hexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp";
    // O_EXCL guarantees a file that did not exist before, and 0600 keeps it to its owner; the
    // rename carries that mode over to the final name.
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error e = errnoError();
    return wrap(e, "tạo tệp tạm trong {}", dir_label);
  }
  // Takes the error already built, because close and unlinkat may overwrite errno. It must run on
  // each failure from here on, or the temporary file stays behind.
  auto failed = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return e;
  };
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = errnoError();
      return failed(wrap(e, "ghi tệp tạm"));
    }
    // write may accept only part of the data, so the loop continues with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename: otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) {
    Error e = errnoError();
    return failed(wrap(e, "sync tệp tạm"));
  }
  int rc = ::close(fd);
  // Cleared before the result is tested, so that failed() cannot close the same descriptor number
  // a second time.
  fd = -1;
  if (rc != 0) {
    Error e = errnoError();
    return failed(wrap(e, "đóng tệp tạm"));
  }
  if (replace) {
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
      Error e = errnoError();
      return failed(wrap(e, "đổi tên vào {}", joinPath(dir_label, name)));
    }
  } else {
    // The DirFd below gets a duplicate of its own, so dirfd remains the caller's to close.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      Error e = errnoError();
      return failed(wrap(e, "đổi tên vào {}", joinPath(dir_label, name)));
    }
    if (Error e = platform::publishNoReplaceAt(platform::DirFd(dup), tmp, name); !e.ok())
      return failed(wrap(e, "đổi tên vào {}", joinPath(dir_label, name)));
  }
  ::fsync(dirfd);  // best effort: the rename is in place either way
  return Error();
}

}  // namespace

Error writeKBFileAtomicAt(int dirfd, const std::string& dir_label, const std::string& name,
                          std::string_view bytes) {
  return writeKBFileAt(dirfd, dir_label, name, bytes, true);
}

// Fails when the name already exists, where writeKBFileAtomicAt would replace the file; the
// temporary file is removed in that case.
Error writeKBFileNewAt(int dirfd, const std::string& dir_label, const std::string& name, std::string_view bytes) {
  return writeKBFileAt(dirfd, dir_label, name, bytes, false);
}

Error writeKBFileAtomic(const std::string& path, std::string_view bytes) {
  std::string dir = dirName(path);
  if (Error e = ensureDir(dir, 0700); !e.ok()) return wrap(e, "tạo thư mục {}", dir);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Error e = errnoError();
    return wrap(e, "tạo tệp tạm trong {}", dir);
  }
  Error e = writeKBFileAtomicAt(dfd, dir, baseName(path), bytes);
  ::close(dfd);
  return e;
}

// The bot_reads and writable flags come from the space, not from the page's own header. A
// malformed page is still a successful read, so callers must look at parse_err.
Result<KBNode> readKBNode(std::string_view id, const std::string& path, const KBSpace& space) {
  // Pages are small; the limit only stops a huge file from exhausting memory.
  auto bytes = readFileLimited(path, 64ull << 20);
  if (!bytes) return fail(wrap(bytes.error(), "đọc {}", id));
  KBNode n = parseKBNode(id, *bytes);
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  return n;
}

// With previous given, its whole lifecycle replaces the node's, so edited text cannot alter the
// creation time. A request then sets only source, reviewed_at and review_due, and its empty fields
// clear them. On an error the node is already partly stamped and should not be saved.
Error stampKBNode(KBNode& node, const KBLifecycle* previous, const KBLifecycle* requested, Time now) {
  std::string now_text = stampText(now);
  if (previous) {
    node.lifecycle = *previous;
  } else if (node.lifecycle.created_at.empty()) {
    node.lifecycle.created_at = now_text;
  }
  node.lifecycle.updated_at = now_text;
  if (!requested) return Error();
  const std::string& src = requested->source;
  if (src.size() > kKBMaxSourceBytes || src.find_first_of("\r\n") != std::string::npos)
    return Error("nguồn dài quá 1024 byte hoặc chứa xuống dòng");
  node.lifecycle.source = std::string(trimSpace(src));
  if (Error e = stampDate(node.lifecycle.reviewed_at, requested->reviewed_at); !e.ok()) return e;
  return stampDate(node.lifecycle.review_due, requested->review_due);
}

std::string kbReviewWarning(const KBNode& node, Time now) {
  const std::string& due = node.lifecycle.review_due;
  if (due.empty()) return "";
  auto t = parseRFC3339(due);
  if (!t) return "Ngày kiểm tra lại của tài liệu không hợp lệ; cần người quản lý kiểm tra.";
  // The due instant itself already counts as due: for midnight UTC of a day, the warning starts at
  // that moment.
  if (now < *t) return "";
  Time::Civil c = t->civil();
  return fmt::format("Tài liệu đã đến hạn kiểm tra lại ({:04d}-{:02d}-{:02d}). Xác nhận tính hiện hành trước khi dùng.",
                     c.year, c.month, c.day);
}

}  // namespace tv::kb
