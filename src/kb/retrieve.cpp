#include "kb/retrieve.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"
#include "kb/seed.h"

namespace tv::kb {

namespace {

std::string retrieveDigest(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// A file's modification time in nanoseconds since the epoch.
int64_t retrieveModNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

std::vector<std::string> retrievePathElements(std::string_view p) {
  std::vector<std::string> out;
  for (std::string_view e : split(p, "/"))
    if (!e.empty() && e != ".") out.emplace_back(e);
  return out;
}

// The real path of `path`, or nothing when its links cannot be resolved.
std::optional<std::string> retrieveRealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  ::free(real);
  return out;
}

// The fold of one paragraph into `out`: plain ASCII is only lower-cased (a
// NUL byte and all), the rest folded as foldText does.
void retrieveFoldInto(std::string_view s, std::string& out) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  foldTextInto(s, out);
}

// The bit of a pair of adjacent bytes in ParagraphIndex::pairs (the top 12
// bits of a multiplicative hash), and the shortest fold that gets the bits.
constexpr size_t kPairBits = 4096;
constexpr size_t kPairMinFold = 256;
inline size_t pairBit(unsigned char a, unsigned char b) {
  return static_cast<size_t>(((uint32_t{a} << 8 | b) * 2654435761u) >> 20);
}

// Calls `fn(paragraph, score)` for each indexed paragraph whose fold holds
// at least two of the terms (the one when there is one); its score is how
// many. Terms the index rules out are not searched; `live` is scratch.
template <typename Fn>
void scoreIndexed(const ParagraphIndex& index, const std::vector<std::string>& terms,
                  std::vector<std::string_view>& live, Fn&& fn) {
  const size_t need = std::min<size_t>(2, terms.size());
  live.clear();
  for (const std::string& t : terms)
    if (index.mayHold(t)) live.emplace_back(t);
  if (live.size() < need) return;
  const std::string_view folded = index.folded;
  for (const ParagraphIndex::Paragraph& p : index.paragraphs) {
    const std::string_view fold = folded.substr(p.folded_offset, p.folded_size);
    size_t count = 0;
    for (std::string_view t : live)
      if (holdsTerm(fold, t)) ++count;
    if (count >= need) fn(p, static_cast<int64_t>(count));
  }
}

// One file that gave passages: what every passage of it shares.
struct RetrieveFile {
  std::string path;  // real
  std::string warn;
  int64_t root_rank = 0;
  bool curated = false;
  std::shared_ptr<const std::string> body;  // as read, kept for the texts
};

// One scored paragraph, its text a slice of its file's body.
struct RetrieveCandidate {
  int64_t score = 0;
  uint32_t file = 0;  // index in RetrieveWalk::files_hit
  uint32_t size = 0;
  size_t offset = 0;
};

// What one call shares over all its roots.
struct RetrieveWalk {
  const std::vector<std::string>* terms = nullptr;
  const std::function<bool(const std::string&, std::string_view, const ParagraphIndex&)>* filter = nullptr;
  std::unordered_set<std::string> seen;
  size_t files = 0;
  std::vector<RetrieveFile> files_hit;
  std::vector<RetrieveCandidate> candidates;
  std::vector<std::string_view> live_terms;  // scratch for scoreIndexed
  Time now = Time::now();
};

// One root's walk: the resolved root and its rank. `canonical` when the
// resolved root is its real path, so that a folder or plain file reached
// through folders (never links) from it is its own real path too.
struct RetrieveRoot {
  std::string resolved;
  int64_t rank = 0;
  bool canonical = false;
};

// How the walk reached a file: `plain` when through folders alone from a
// canonical root and listed as a regular file; `in_wiki` when one of those
// folders is "wiki" in any case.
struct RetrieveReach {
  bool plain = false;
  bool in_wiki = false;
};

// Visits one non-folder entry; false when the root's walk must end.
bool retrieveVisitFile(RetrieveWalk& w, const RetrieveRoot& root, const std::string& path,
                       RetrieveReach reach = {}) {
  if (w.files >= kRetrieveMaxFiles) return false;
  if (!memoryTextFile(path)) return true;
  struct stat st {};
  std::string real;
  bool curated = false;
  // A regular file (no link) in a real folder is its own real path and lies
  // inside the root it was reached from; anything else is resolved.
  if (reach.plain && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    real = path;
    curated = reach.in_wiki;
  } else {
    auto resolved = retrieveRealPath(path);
    if (!resolved || !kbInside(root.resolved, *resolved)) return true;
    real = std::move(*resolved);
    if (::stat(real.c_str(), &st) != 0) return true;
    curated = memoryPathInWiki(root.resolved, real);
  }
  // The vault guide seeding writes for the agents is not knowledge to serve.
  if (kbSeededAgentFile(real)) return true;
  if (w.seen.count(real)) return true;
  // Only regular files are read: a pipe or a device would block or never end.
  if (!S_ISREG(st.st_mode) || st.st_size > kRetrieveMaxFileBytes) return true;
  w.seen.insert(real);
  ++w.files;
  auto cached = cachedMemoryFile(real, st);
  if (!cached) return true;
  std::string_view content = *cached->body;
  const ParagraphIndex& index = *cached->index;
  if (*w.filter && !(*w.filter)(real, content, index)) return true;
  const auto file = static_cast<uint32_t>(w.files_hit.size());
  scoreIndexed(index, *w.terms, w.live_terms, [&](const ParagraphIndex::Paragraph& p, int64_t score) {
    w.candidates.push_back({score, file, p.size, p.offset});
  });
  if (w.candidates.empty() || w.candidates.back().file != file) return true;
  std::string warn = index.warning;
  if (!index.review_due.empty()) {
    KBNode review_node;
    review_node.lifecycle.review_due = index.review_due;
    if (std::string review = kbReviewWarning(review_node, w.now); !review.empty())
      warn = trimmed(warn.empty() ? review : warn + " " + review);
  }
  w.files_hit.push_back({std::move(real), std::move(warn), root.rank, curated, std::move(cached->body)});
  return true;
}

// Depth first below `dir`, names in byte order; false when the root's walk
// must end. Unreadable folders are passed over. `reach` tells how `dir` was
// reached (its `plain` for the folder itself).
bool retrieveWalkDir(RetrieveWalk& w, const RetrieveRoot& root, const std::string& dir, RetrieveReach reach) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (const Entry& e : entries) {
    std::string child = prefix + e.name;
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (skipMemoryDir(child)) continue;
      if (!retrieveWalkDir(w, root, child, {reach.plain, reach.in_wiki || lowerText(e.name) == "wiki"})) return false;
      continue;
    }
    if (!retrieveVisitFile(w, root, child, {reach.plain && e.type == DT_REG, reach.in_wiki})) return false;
  }
  return true;
}

std::vector<Passage> retrieveImpl(std::string_view query, const std::vector<std::string>& roots,
                                  const std::function<bool(const std::string&, std::string_view, const ParagraphIndex&)>& filter) {
  std::vector<std::string> terms = queryTerms(query);
  if (terms.empty()) return {};
  RetrieveWalk w;
  w.terms = &terms;
  w.filter = &filter;
  for (size_t i = 0; i < roots.size(); ++i) {
    std::string cleaned = cleanPath(roots[i]);
    std::optional<std::string> real = retrieveRealPath(cleaned);
    RetrieveRoot root{real.value_or(cleaned), static_cast<int64_t>(i), real.has_value()};
    struct stat st {};
    if (::lstat(root.resolved.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      retrieveWalkDir(w, root, root.resolved, {root.canonical, false});
    } else {
      retrieveVisitFile(w, root, root.resolved);
    }
  }
  // Best score first, then the earlier root, curated pages, and path and
  // text in byte order. Candidates that compare equal are the same passage,
  // so taking them from a heap until enough are kept is the sorted order.
  auto text = [&w](const RetrieveCandidate& c) {
    return std::string_view(*w.files_hit[c.file].body).substr(c.offset, c.size);
  };
  auto before = [&w, &text](const RetrieveCandidate& a, const RetrieveCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    const RetrieveFile& fa = w.files_hit[a.file];
    const RetrieveFile& fb = w.files_hit[b.file];
    if (fa.root_rank != fb.root_rank) return fa.root_rank < fb.root_rank;
    if (fa.curated != fb.curated) return fa.curated;
    if (a.file == b.file) return text(a) < text(b);
    return fa.path < fb.path;
  };
  auto after = [&before](const RetrieveCandidate& a, const RetrieveCandidate& b) { return before(b, a); };
  std::make_heap(w.candidates.begin(), w.candidates.end(), after);
  std::vector<Passage> out;
  size_t bytes = 0;
  for (auto end = w.candidates.end(); end != w.candidates.begin() && out.size() < kRetrieveMaxPassages; --end) {
    std::pop_heap(w.candidates.begin(), end, after);
    const RetrieveCandidate& c = *(end - 1);
    if (bytes + c.size > kRetrieveMaxTextBytes) continue;
    bytes += c.size;
    const RetrieveFile& f = w.files_hit[c.file];
    out.push_back({f.path, std::string(text(c)), f.warn, c.score, f.root_rank, f.curated});
  }
  return out;
}

}  // namespace

const std::vector<std::string>& retrievalStopWords() {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> words = {
        "là",   "gì",    "của",  "cho",   "và",    "thì",   "với",   "em",   "anh",  "chị",  "mình", "tôi", "bạn",
        "ơi",   "ạ",     "à",    "ừ",     "dạ",    "vâng",  "nhé",   "nhỉ",  "nha",  "nhá",  "hả",   "chào", "xin",
        "không", "có",   "bao",  "nhiêu", "được",  "một",   "các",   "này",  "đó",   "ấy",   "hỏi",  "biết", "cần",
        "muốn", "giúp",  "the",  "what",  "is",    "a",     "of",    "for",  "hi",   "hello", "ok",  "oke"};
    // Stored composed, whatever form this file's literals have.
    for (std::string& w : words) w = foldText(w);
    return words;
  }();
  return kWords;
}

std::vector<std::string> queryTerms(std::string_view question) {
  static const std::unordered_set<std::string> kStop(retrievalStopWords().begin(), retrievalStopWords().end());
  const std::string folded = foldText(question);
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;
  std::string word;
  size_t runes = 0;
  auto flush = [&] {
    if (runes >= 2 && !kStop.count(word) && kept.insert(word).second) out.push_back(word);
    word.clear();
    runes = 0;
  };
  for (size_t i = 0; i < folded.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(folded, i, len);
    if (isLetterRune(cp) || isDigitRune(cp)) {
      word.append(folded, i, len);
      ++runes;
    } else {
      flush();
    }
    i += len;
  }
  flush();
  return out;
}

std::vector<Passage> retrieveWhere(std::string_view query, const std::vector<std::string>& roots,
                                   const RetrieveFilter& filter) {
  std::function<bool(const std::string&, std::string_view, const ParagraphIndex&)> f;
  if (filter)
    f = [&filter](const std::string& path, std::string_view content, const ParagraphIndex&) { return filter(path, content); };
  return retrieveImpl(query, roots, f);
}

std::vector<Passage> retrieveScoped(std::string_view query, const std::vector<std::string>& roots,
                                    const std::vector<std::string>& allowed_scopes) {
  return retrieveImpl(query, roots, [&allowed_scopes](const std::string&, std::string_view, const ParagraphIndex& head) {
    return head.active && scopeAllowed(head.scopes, allowed_scopes);
  });
}

bool scopeAllowed(const std::vector<std::string>& page_scopes, const std::vector<std::string>& allowed_scopes) {
  std::set<std::string, std::less<>> allowed = {"shared"};
  for (const std::string& s : allowed_scopes) allowed.insert(lowerText(trimSpace(s)));
  return std::any_of(page_scopes.begin(), page_scopes.end(),
                     [&allowed](const std::string& s) { return allowed.count(s) > 0; });
}

namespace {

#if defined(__x86_64__)
// The places `needle` (two bytes at least) may start in `hay`, tried 32 at a
// time by its first and last bytes, only those that match both compared
// whole; the last block ends at the last place, over places already tried
// when their number is no multiple of 32. At least 32 places.
__attribute__((target("avx2"))) bool holdsTermWide(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size();
  const char* p = hay.data();
  const char* const rest = needle.data() + 1;
  const size_t starts = hay.size() - n + 1;
  const __m256i first = _mm256_set1_epi8(needle.front());
  const __m256i last = _mm256_set1_epi8(needle.back());
  for (size_t i = 0;; i += 32) {
    if (i + 32 > starts) i = starts - 32;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + n - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1)
      if (std::memcmp(p + i + std::countr_zero(mask) + 1, rest, n - 2) == 0) return true;
    if (i + 32 == starts) return false;
  }
}

// Read while statics are made, so the processor's features are read first.
const bool kHasAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

// The terms are short and the paragraphs a few hundred bytes, so a
// byte-by-byte search spends its time starting over at every common first
// byte: places are tried by first and last byte, many at a time, and only
// those that match both are compared whole.
bool holdsTerm(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (n > hay.size()) return false;
  if (n == 1) return hay.find(needle.front()) != std::string_view::npos;
  const char* p = hay.data();
  const char* const rest = needle.data() + 1;
  const size_t starts = hay.size() - n + 1;  // the places a match can start
#if defined(__x86_64__)
  if (starts >= 32 && kHasAVX2) return holdsTermWide(hay, needle);
#endif
#if defined(__x86_64__)
  if (starts >= 16) {
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    // The last block ends at the last place, as in holdsTermWide.
    for (size_t i = 0;; i += 16) {
      if (i + 16 > starts) i = starts - 16;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      for (; mask != 0; mask &= mask - 1)
        if (std::memcmp(p + i + std::countr_zero(mask) + 1, rest, n - 2) == 0) return true;
      if (i + 16 == starts) return false;
    }
  }
#endif
  for (size_t i = 0; i < starts; ++i)
    if (p[i] == needle.front() && p[i + n - 1] == needle.back() && std::memcmp(p + i + 1, rest, n - 2) == 0)
      return true;
  return false;
}

bool ParagraphIndex::mayHold(std::string_view term) const {
  if (pairs.empty()) return true;
  for (size_t i = 1; i < term.size(); ++i) {
    const size_t bit = pairBit(static_cast<unsigned char>(term[i - 1]), static_cast<unsigned char>(term[i]));
    if (!(pairs[bit / 64] >> (bit % 64) & 1)) return false;
  }
  return true;
}

ParagraphIndex indexParagraphs(std::string_view content, std::string_view sha256) {
  const std::string_view placeholder = kbStarterIndexPlaceholder();
  ParagraphIndex out;
  std::string folded;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find("\n\n", start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = trimSpace(content.substr(start, end - start));
    start = end + 2;
    if (piece.empty() || piece.size() > kRetrieveMaxParagraphBytes) continue;
    if (piece.starts_with("```") || piece.starts_with("---") || piece.starts_with(placeholder)) continue;
    if (isLinkList(piece)) continue;
    retrieveFoldInto(piece, folded);
    out.paragraphs.push_back({static_cast<uint32_t>(piece.data() - content.data()), static_cast<uint32_t>(piece.size()),
                              static_cast<uint32_t>(out.folded.size()), static_cast<uint32_t>(folded.size())});
    out.folded += folded;
  }
  out.folded.shrink_to_fit();
  out.paragraphs.shrink_to_fit();
  if (out.folded.size() >= kPairMinFold) {
    out.pairs.assign(kPairBits / 64, 0);
    const auto* f = reinterpret_cast<const unsigned char*>(out.folded.data());
    for (size_t i = 1; i < out.folded.size(); ++i) {
      const size_t bit = pairBit(f[i - 1], f[i]);
      out.pairs[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  out.warning = retrieveWarning(content);
  KBNode head = sha256.empty() ? parseKBHead("", content) : parseKBHeadDigested("", content, sha256);
  out.active = head.parse_err.empty() && head.status == "active";
  out.scopes = std::move(head.scopes);
  out.review_due = std::move(head.lifecycle.review_due);
  return out;
}

std::vector<Passage> scorePassages(std::string_view content, const std::vector<std::string>& terms) {
  std::vector<Passage> out;
  std::vector<std::string_view> live;
  scoreIndexed(indexParagraphs(content), terms, live, [&](const ParagraphIndex::Paragraph& para, int64_t score) {
    Passage p;
    p.text = std::string(content.substr(para.offset, para.size));
    p.score = score;
    out.push_back(std::move(p));
  });
  return out;
}

bool isLinkList(std::string_view paragraph) {
  static const RE2 kLinkLine(R"(^[-*+][ \t]+(?:\[\[[^\]]*\]\]|\[[^\]]*\]\([^)]*\)))");
  size_t lines = 0;
  for (size_t start = 0;;) {
    const size_t end = paragraph.find('\n', start);
    std::string_view line = trimSpace(paragraph.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty()) {
      ++lines;
      // Only a line that starts with a list mark can be a link line.
      if (line.front() != '#' && ((line.front() != '-' && line.front() != '*' && line.front() != '+') ||
                                  !RE2::PartialMatch(line, kLinkLine)))
        return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines > 0;
}

std::string retrieveWarning(std::string_view content) {
  std::vector<std::string> parts;
  bool in_block = false;
  size_t start = 0;
  for (size_t n = 0; n < 60; ++n) {
    const size_t end = content.find('\n', start);
    std::string_view line = trimSpace(content.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.starts_with(">")) {
      in_block = true;
      parts.emplace_back(trimSpace(line.substr(1)));
    } else if (in_block) {
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joinStrings(parts, " ");
}

bool memoryTextFile(std::string_view path) {
  std::string base = baseName(path);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = toLowerASCII(std::string_view(base).substr(dot));
  return ext == ".md" || ext == ".txt";
}

bool skipMemoryDir(std::string_view path) {
  if (path.empty()) return false;
  const std::string name = lowerText(baseName(path));
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  static const std::set<std::string, std::less<>> kSkipped = {"#recycle",     "_pending",     "reference",
                                                              "__pycache__", "$recycle.bin", "node_modules"};
  if (kSkipped.count(name)) return true;
  return name == "persona" && lowerText(baseName(dirName(path))) == "reference";
}

std::string relativePath(std::string_view base, std::string_view target) {
  if (isAbsPath(base) != isAbsPath(target)) return "";
  std::vector<std::string> b = retrievePathElements(cleanPath(base));
  std::vector<std::string> t = retrievePathElements(cleanPath(target));
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::vector<std::string> rel;
  for (size_t i = common; i < b.size(); ++i) rel.emplace_back("..");
  for (size_t i = common; i < t.size(); ++i) rel.push_back(t[i]);
  return rel.empty() ? "." : joinStrings(rel, "/");
}

bool memoryPathInWiki(std::string_view root, std::string_view path) {
  std::string rel = relativePath(root, path);
  if (rel.empty()) return false;
  for (std::string_view e : split(rel, "/"))
    if (lowerText(e) == "wiki") return true;
  return false;
}

std::string renderRetrieved(const std::vector<Passage>& passages) {
  std::string out;
  for (size_t i = 0; i < passages.size(); ++i) {
    const Passage& p = passages[i];
    if (i) out += '\n';
    out += "--- file: " + p.file + "\n";
    if (!p.warn.empty()) out += "!!! CẢNH BÁO CỦA TRANG NÀY: " + p.warn + "\n";
    out += p.text + "\n";
  }
  return out;
}

std::vector<std::string> uniqueKBRoots(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;
  for (const std::vector<std::string>& list : lists) {
    for (const std::string& root : list) {
      std::string cleaned = cleanPath(root);
      std::string key = cleanPath(retrieveRealPath(cleaned).value_or(cleaned));
      if (keys.insert(key).second) out.push_back(std::move(cleaned));
    }
  }
  return out;
}

// ---- Cache

Result<CachedFile> MemoryFileCache::get(const std::string& path, int64_t size, int64_t mod_ns) {
  {
    std::lock_guard lock(mu_);
    if (auto it = stamps_.find(path); it != stamps_.end()) {
      if (it->second.size == size && it->second.mod_ns == mod_ns) {
        if (auto body = bodies_.find(it->second.digest); body != bodies_.end()) {
          lru_.splice(lru_.begin(), lru_, it->second.lru);
          return CachedFile{body->second.bytes, it->second.digest, body->second.index};
        }
      }
      // The stamp changed: the body it named goes now, not when evicted.
      dropPathLocked(it);
    }
  }
  auto read = readFileLimited(path, static_cast<size_t>(kRetrieveMaxFileBytes) * 4);
  if (!read) return fail(read.error());
  auto bytes = std::make_shared<const std::string>(std::move(*read));
  std::string digest = retrieveDigest(*bytes);
  auto index = std::make_shared<const ParagraphIndex>(indexParagraphs(*bytes, digest));
  const size_t resident = bytes->size() + index->bytes();
  if (resident > max_bytes_) return CachedFile{bytes, digest, index};
  std::lock_guard lock(mu_);
  if (auto old = stamps_.find(path); old != stamps_.end()) dropPathLocked(old);
  auto [body, inserted] = bodies_.try_emplace(digest);
  if (inserted) {
    body->second.bytes = bytes;
    body->second.index = std::move(index);
    body->second.resident = resident;
    bytes_ += resident;
  }
  ++body->second.holders;
  lru_.push_front(path);
  stamps_[path] = Stamp{size, mod_ns, digest, lru_.begin()};
  CachedFile out{body->second.bytes, digest, body->second.index};
  evictLocked();
  return out;
}

void MemoryFileCache::dropPathLocked(std::unordered_map<std::string, Stamp>::iterator it) {
  std::string digest = std::move(it->second.digest);
  lru_.erase(it->second.lru);
  stamps_.erase(it);
  releaseBodyLocked(digest);
}

void MemoryFileCache::releaseBodyLocked(const std::string& digest) {
  auto body = bodies_.find(digest);
  if (body == bodies_.end()) return;
  if (--body->second.holders > 0) return;
  bytes_ -= body->second.resident;
  bodies_.erase(body);
}

void MemoryFileCache::evictLocked() {
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    auto it = stamps_.find(lru_.back());
    if (it == stamps_.end()) {
      lru_.pop_back();
      continue;
    }
    dropPathLocked(it);
  }
}

size_t MemoryFileCache::residentBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MemoryFileCache::paths() const {
  std::lock_guard lock(mu_);
  return stamps_.size();
}

size_t MemoryFileCache::bodies() const {
  std::lock_guard lock(mu_);
  return bodies_.size();
}

MemoryFileCache& memoryFileCache() {
  static MemoryFileCache cache;
  return cache;
}

Result<CachedFile> cachedMemoryFile(const std::string& path, const struct stat& info) {
  return memoryFileCache().get(path, static_cast<int64_t>(info.st_size), retrieveModNanos(info));
}

}  // namespace tv::kb
