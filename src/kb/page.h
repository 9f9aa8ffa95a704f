// Knowledge page files: Markdown with a small front-matter header between two
// "---" lines. Parsing is lenient (a damaged header never hides a page, the
// problem goes into parse_err), writing keeps header lines outside the known
// keys, and files are only ever replaced atomically, so readers need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "kb/vault.h"

namespace tv::kb {

// The page stamps, each stored under its own header key when not empty.
struct KBLifecycle {
  std::string created_at;    // kb_created_at, UTC RFC 3339 to the second
  std::string updated_at;    // kb_updated_at
  std::string reviewed_at;   // kb_reviewed_at
  std::string review_due;    // kb_review_due
  std::string source;        // kb_source, one line of at most 1024 bytes
  std::string sid;           // kb_sid
  std::string operation_id;  // kb_operation
  std::string supersedes;    // kb_supersedes

  // The header lines of the non-empty stamps, in field order.
  std::vector<std::string> frontmatter() const;
  bool operator==(const KBLifecycle&) const = default;
};

// A page or a folder row.
struct KBNode {
  KBLifecycle lifecycle;
  std::string revision;  // SHA-256 hex of exactly the bytes parsed
  std::string id;
  std::string parent_id;
  std::string name;
  std::string kind;
  std::string short_line;  // header "short"
  std::string body;
  std::vector<std::string> tags;
  std::string status = "active";
  std::vector<std::string> scopes = {"shared"};
  std::vector<std::string> refs;
  bool dir = false;
  int64_t size = 0;
  bool bot_reads = false;
  bool writable = false;
  std::string parse_err;
  std::vector<std::string> extra;  // unknown header lines, written back, never sent
};

inline constexpr size_t kKBMaxHeaderBytes = 8192;
inline constexpr size_t kKBMaxTags = 32;
inline constexpr size_t kKBMaxScopes = 32;
inline constexpr size_t kKBMaxRefs = 64;
inline constexpr size_t kKBMaxScopeBytes = 64;
inline constexpr size_t kKBMaxSourceBytes = 1024;

// Never fails; problems go into parse_err.
KBNode parseKBNode(std::string_view id, std::string_view bytes);
// The same without the body (a row of a listing).
KBNode parseKBHead(std::string_view id, std::string_view bytes);
// parseKBHead of bytes whose SHA-256 (32 raw bytes) is already known.
KBNode parseKBHeadDigested(std::string_view id, std::string_view bytes, std::string_view sha256);

struct KBFrontmatterSplit {
  std::string body;
  std::string header;
};
Result<KBFrontmatterSplit> splitKBFrontmatter(std::string_view text);
void applyKBFrontmatter(KBNode& node, std::string_view header);
// A list value: inline ("[a, b]" or "a, b") or, for an empty value, the block
// of "- item" lines after lines[index]. Returns the items and the index of the
// last line consumed.
std::pair<std::vector<std::string>, size_t> kbReadList(std::string_view value,
                                                       const std::vector<std::string_view>& lines,
                                                       size_t index, size_t max);
std::string kbUnquote(std::string_view v);
std::string kbQuote(std::string_view v);
// Trimmed, lower-cased, de-duplicated scopes; ["shared"] when none is left.
Result<std::vector<std::string>> cleanKBScopes(const std::vector<std::string>& scopes);
// The last element of the id without its extension.
std::string kbNodeName(std::string_view id);

std::string serializeKBNode(const KBNode& node);
// Replaces `path` through a hidden ".kb-*.tmp" file in the same folder (made
// with mode 0700 and its parents when missing).
Error writeKBFileAtomic(const std::string& path, std::string_view bytes);
// The same inside an already opened folder; `dir_label` names it in errors.
Error writeKBFileAtomicAt(int dirfd, const std::string& dir_label, const std::string& name,
                          std::string_view bytes);
// The same for a file that must not exist yet: the finished file is moved in
// without ever replacing anything at `name` (EEXIST when something is there).
Error writeKBFileNewAt(int dirfd, const std::string& dir_label, const std::string& name, std::string_view bytes);
Result<KBNode> readKBNode(std::string_view id, const std::string& path, const KBSpace& space);

// Sets the stamps before a write: previous ones are carried over, updated_at
// becomes `now`, requested source and review dates are checked and applied.
Error stampKBNode(KBNode& node, const KBLifecycle* previous, const KBLifecycle* requested,
                  Time now = Time::now());
// The review notice for a page whose review is due or whose due date is
// unreadable, else empty.
std::string kbReviewWarning(const KBNode& node, Time now = Time::now());

}  // namespace tv::kb
