// Passage retrieval: a free-text question answered with a few short
// paragraphs of the Markdown and text files below a list of folder roots.
// No index is kept: every call walks the roots (depth first, names in byte
// order), reads the files through the process-wide content cache (which
// keeps each distinct content's paragraphs folded), scores each paragraph by
// the distinct query terms it contains and keeps the best 8 within 6144
// bytes. Pure functions apart from that cache.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kb/page.h"

namespace tv::kb {

// One retrieved paragraph.
struct Passage {
  std::string file;  // the real path of its file (links resolved)
  std::string text;  // trimmed, as written
  std::string warn;  // the page warning, or empty
  int64_t score = 0;  // distinct query terms it contains
  int64_t root_rank = 0;  // position of the root whose walk found the file
  bool curated = false;   // the file lies below a "wiki" folder of that root
  bool operator==(const Passage&) const = default;
};

inline constexpr size_t kRetrieveMaxPassages = 8;
inline constexpr size_t kRetrieveMaxTextBytes = 6144;
inline constexpr size_t kRetrieveMaxFiles = 2000;
inline constexpr int64_t kRetrieveMaxFileBytes = 524288;
inline constexpr size_t kRetrieveMaxParagraphBytes = 900;

// The query terms of a question: folded (NFC, then lower case), cut at every
// code point that is neither a letter nor a decimal digit, words of at least
// two code points that are no stop word, each once, in order of appearance.
std::vector<std::string> queryTerms(std::string_view question);
// The stop words, in NFC.
const std::vector<std::string>& retrievalStopWords();

// Keeps a file (real path, content) when true.
using RetrieveFilter = std::function<bool(const std::string& path, std::string_view content)>;

// The retrieval itself over absolute folder (or file) roots, in order; an
// absent filter keeps every file. The vault guide seeded for the agents
// (kbSeededAgentFile) is never read.
std::vector<Passage> retrieveWhere(std::string_view query, const std::vector<std::string>& roots,
                                   const RetrieveFilter& filter = {});
// retrieveWhere keeping only pages that parse, are "active" and carry a scope
// scopeAllowed lets through.
std::vector<Passage> retrieveScoped(std::string_view query, const std::vector<std::string>& roots,
                                    const std::vector<std::string>& allowed_scopes);
// True when a page scope is "shared" or one of the allowed scopes (trimmed,
// lower-cased).
bool scopeAllowed(const std::vector<std::string>& page_scopes, const std::vector<std::string>& allowed_scopes);

// The paragraphs of one content that retrieval scores (cut at blank lines,
// trimmed; no fence, rule, starter placeholder or link list; at most
// kRetrieveMaxParagraphBytes), each with its fold (NFC, then lower case;
// plain ASCII only lowered), and the content's page warning. It depends on the
// bytes alone, so the content cache builds it once per distinct body and a
// warm retrieval only searches the folds.
struct ParagraphIndex {
  struct Paragraph {
    uint32_t offset = 0;  // the trimmed paragraph's place in the content
    uint32_t size = 0;
    uint32_t folded_offset = 0;  // its fold's place in `folded`
    uint32_t folded_size = 0;
  };
  std::vector<Paragraph> paragraphs;  // in content order
  std::string folded;                 // the folds, one after another
  std::string warning;                // retrieveWarning of the content
  // The page header as retrieveScoped filters on it (parseKBHead of the
  // content, whose path does not change these): parsed without error and
  // "active", its scopes, and its review date for kbReviewWarning.
  bool active = false;
  std::vector<std::string> scopes;
  std::string review_due;
  // A bit for each pair of adjacent bytes in `folded` (hashed to 4096); empty
  // for short folds, where a search costs less than the test.
  std::vector<uint64_t> pairs;
  // False only when `term` occurs in no fold: some pair of its bytes is not
  // in `pairs`.
  bool mayHold(std::string_view term) const;
  // The bytes it holds, as the cache counts them.
  size_t bytes() const {
    size_t n = paragraphs.size() * sizeof(Paragraph) + folded.size() + warning.size() + review_due.size() +
               pairs.size() * sizeof(uint64_t);
    for (const std::string& s : scopes) n += s.size();
    return n;
  }
};
// `sha256`, the content's digest when known, spares the header's parse
// working it out again.
ParagraphIndex indexParagraphs(std::string_view content, std::string_view sha256 = {});
// True when `needle` occurs in `hay`: the search scoring does in each fold.
bool holdsTerm(std::string_view hay, std::string_view needle);

// The scored paragraphs of one file (only text and score set).
std::vector<Passage> scorePassages(std::string_view content, const std::vector<std::string>& terms);
// A paragraph made only of headings and lines that start with a listed link.
bool isLinkList(std::string_view paragraph);
// The quoted block (lines starting with ">") among the first 60 lines.
std::string retrieveWarning(std::string_view content);

// A ".md" or ".txt" file, by the extension of its last element, any case.
bool memoryTextFile(std::string_view path);
// Folders retrieval never enters: dot folders, the recycle bins, "_pending",
// "reference", "__pycache__", "node_modules", and "persona" inside
// "reference".
bool skipMemoryDir(std::string_view path);
// Some element of `path` relative to `root` is "wiki" in any case.
bool memoryPathInWiki(std::string_view root, std::string_view path);
// The relative path from `base` to `target` ("" when one is absolute and the
// other is not).
std::string relativePath(std::string_view base, std::string_view target);

// The passages as typed into prompts; a single passage's rendering is a
// substring of the rendering of any list holding it.
std::string renderRetrieved(const std::vector<Passage>& passages);

// The lists' roots in order, cleaned, each folder once: roots compare by the
// cleaned form of their resolved path, byte for byte (the kept entry is the
// cleaned root as given).
std::vector<std::string> uniqueKBRoots(const std::vector<std::vector<std::string>>& lists);

// ---- The content cache.

// One file's content as the cache holds it.
struct CachedFile {
  std::shared_ptr<const std::string> body;
  std::string digest;  // SHA-256, 32 raw bytes
  std::shared_ptr<const ParagraphIndex> index;  // indexParagraphs of the body
};

inline constexpr size_t kMemoryFileCacheMaxBytes = size_t{64} << 20;

// File contents keyed by real path, stamped with size and modification time;
// equal contents share one body and its paragraph index, and both count
// towards `max_bytes`. A path whose stamp changed drops its old
// body at once (unless another path still holds it); beyond `max_bytes` of
// bodies the least recently used paths go first. A change that keeps both
// size and modification time is not seen.
class MemoryFileCache {
 public:
  explicit MemoryFileCache(size_t max_bytes = kMemoryFileCacheMaxBytes) : max_bytes_(max_bytes) {}

  // The content of `path`, whose fresh status gave `size` and `mod_ns`
  // (nanoseconds since the epoch). A read error caches nothing.
  Result<CachedFile> get(const std::string& path, int64_t size, int64_t mod_ns);

  size_t residentBytes() const;  // bytes of the bodies held and of their indexes
  size_t paths() const;
  size_t bodies() const;

 private:
  struct Stamp {
    int64_t size = 0;
    int64_t mod_ns = 0;
    std::string digest;
    std::list<std::string>::iterator lru;
  };
  struct Body {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const ParagraphIndex> index;
    size_t resident = 0;  // what it adds to bytes_
    size_t holders = 0;   // paths whose stamp names it
  };
  // The three below expect mu_ held.
  void dropPathLocked(std::unordered_map<std::string, Stamp>::iterator it);
  void releaseBodyLocked(const std::string& digest);
  void evictLocked();

  const size_t max_bytes_;
  // Guards stamps_, bodies_, lru_ and bytes_; files are read without it.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Stamp> stamps_;
  std::unordered_map<std::string, Body> bodies_;
  std::list<std::string> lru_;  // most recently used first
  size_t bytes_ = 0;
};

// The daemon's one cache.
MemoryFileCache& memoryFileCache();
// Through the daemon's cache; `info` is a fresh stat of `path`.
Result<CachedFile> cachedMemoryFile(const std::string& path, const struct stat& info);

}  // namespace tv::kb
