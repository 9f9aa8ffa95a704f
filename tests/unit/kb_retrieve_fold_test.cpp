// Retrieval against a plain reference of itself: every paragraph folded the
// long way (composed by utf8proc, then lowered; plain ASCII only lowered),
// every file resolved with realpath and parsed whole, every candidate a full
// passage sorted with all the others. The corpus mixes Vietnamese written
// composed and decomposed, capitals, diacritics, invalid bytes, NUL bytes,
// link lists, warnings, curated folders, links, and pages that nearly match.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "kb/retrieve.h"
#include "kb/seed.h"
#include "kb/vault.h"
#include "support/fold_reference.h"
#include "support/temp_dir.h"

namespace tv::kb::retrieve_reference {
namespace {

namespace fs = std::filesystem;

// ---- The reference.

std::string refFold(std::string_view s) {
  // Composition cannot change bytes below 0x80, so plain ASCII needs lowering alone. An empty
  // string takes this branch too, since all_of holds for an empty range.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return toLowerASCII(s);
  return test::composedThenLowered(s);
}

// A paragraph is a link list when its non-blank lines are all headings or bullets that begin with
// a link. One line that is neither settles it as false, and a paragraph of blank lines is no list.
// A lone "# Heading" counts as one.
bool refIsLinkList(std::string_view paragraph) {
  // The bullet needs at least one space or tab after it, so "-[x](y)" does not match. The pattern
  // is anchored at the start only, so text after the link is allowed.
  static const RE2 kLinkLine(R"(^[-*+][ \t]+(?:\[\[[^\]]*\]\]|\[[^\]]*\]\([^)]*\)))");
  size_t lines = 0;
  for (std::string_view raw : split(paragraph, "\n")) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    ++lines;
    if (line.front() == '#') continue;
    if (!RE2::PartialMatch(line, kLinkLine)) return false;
  }
  return lines > 0;
}

// Takes the first run of quote lines and joins them with single spaces. In a/raw/mixed.md the
// lines "> Bảng giá cũ" and "> đã hết hạn" give "Bảng giá cũ đã hết hạn". Without a quote the
// result is empty.
std::string refWarning(std::string_view content) {
  std::vector<std::string> parts;
  bool in_block = false;
  size_t n = 0;
  for (std::string_view raw : split(content, "\n")) {
    if (n++ >= 60) break;
    std::string_view line = trimSpace(raw);
    if (!line.starts_with(">")) {
      // Lines before the quote, front matter included, are passed over; the first other line after
      // it ends it, so a later quote is not added.
      if (in_block) break;
      continue;
    }
    in_block = true;
    parts.emplace_back(trimSpace(line.substr(1)));
  }
  return joinStrings(parts, " ");
}

// Two different terms must occur, or one when the question has just one. With no terms the need
// would be zero and plain paragraphs would pass with score 0, which is why refRetrieve returns
// before it gets here.
std::vector<Passage> refScore(std::string_view content, const std::vector<std::string>& terms) {
  const size_t need = std::min<size_t>(2, terms.size());
  std::vector<Passage> out;
  size_t start = 0;
  // The bound includes content.size(), where substr is still valid and gives an empty piece. After
  // the last paragraph start becomes size + 2, which ends the loop.
  while (start <= content.size()) {
    size_t end = content.find("\n\n", start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = trimSpace(content.substr(start, end - start));
    start = end + 2;
    // The size is taken after trimming and in bytes. In a/raw/mixed.md the 880 x's with " giá vé"
    // make 889 bytes and stay, while the 900 y's with the same ending make 909 and are left out.
    if (piece.empty() || piece.size() > kRetrieveMaxParagraphBytes) continue;
    // The piece is judged by how it begins, so a front matter block without a blank line inside
    // goes as a whole, and so does "--- giá vé".
    if (piece.starts_with("```") || piece.starts_with("---") || piece.starts_with(kbStarterIndexPlaceholder())) continue;
    if (refIsLinkList(piece)) continue;
    const std::string folded = refFold(piece);
    size_t count = 0;
    // A term adds one however often it occurs, and it may lie inside a longer word, as "giá" does
    // in "giáp".
    for (const std::string& t : terms)
      if (folded.find(t) != std::string::npos) ++count;
    if (count < need) continue;
    Passage p;
    p.text = std::string(piece);
    p.score = static_cast<int64_t>(count);
    out.push_back(std::move(p));
  }
  return out;
}

// One walk serves all the roots of a question. Because seen and files carry over from root to
// root, a page reachable from two roots belongs to the first one, and the file limit covers the
// roots together.
struct RefWalk {
  std::vector<std::string> terms;
  bool scoped = false;
  std::unordered_set<std::string> seen;
  size_t files = 0;
  std::vector<Passage> candidates;
};

// False means the file limit is reached and the walk must stop. A page that is skipped for another
// reason returns true, so its neighbours are still visited.
bool refVisit(RefWalk& w, const std::string& root, int64_t rank, const std::string& path) {
  if (w.files >= kRetrieveMaxFiles) return false;
  if (!memoryTextFile(path)) return true;
  // The checks below need the resolved path: a link is judged by where its target lies, and a page
  // reached under two names is taken once. realpath allocates the result, so it is copied and then
  // freed.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return true;
  const std::string real = r;
  ::free(r);
  // Pages dropped here do not count towards the file limit. From root "a", links/outside.md
  // resolves into "b" and is dropped, while links/again.md stands for raw/gia.md, which is then
  // already seen when "raw" is walked.
  if (!kbInside(root, real) || kbSeededAgentFile(real) || w.seen.count(real)) return true;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kRetrieveMaxFileBytes) return true;
  w.seen.insert(real);
  // The file is counted before it is read and before the scope check, so an unreadable page or a
  // draft still uses up one place of the limit.
  ++w.files;
  auto cached = cachedMemoryFile(real, st);
  if (!cached) return true;
  const std::string& content = *cached->body;
  KBNode node = parseKBNode(real, content);
  // A scoped search keeps a page whose header parsed without error, whose status is active and
  // whose scopes admit a reader with none.
  if (w.scoped && !(node.parse_err.empty() && node.status == "active" && scopeAllowed(node.scopes, {}))) return true;
  std::string warn = refWarning(content);
  if (std::string review = kbReviewWarning(node); !review.empty())
    warn = trimmed(warn.empty() ? review : warn + " " + review);
  const bool curated = memoryPathInWiki(root, real);
  for (Passage& p : refScore(content, w.terms)) {
    p.file = real;
    p.warn = warn;
    p.root_rank = rank;
    p.curated = curated;
    w.candidates.push_back(std::move(p));
  }
  return true;
}

bool refWalkDir(RefWalk& w, const std::string& root, int64_t rank, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> entries;  // name, folder
  // is_directory follows links, so the second test is what keeps linked folders from being walked.
  // They go to refVisit as if they were files, and "wiki-link" fails its name check there.
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    entries.emplace_back(e.path().filename().string(), e.is_directory() && !e.is_symlink());
  // The directory iterator promises no order. Sorting by name fixes which files come before the
  // limit and which name of a linked page is met first.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    const std::string child = dir + "/" + name;
    if (is_dir) {
      if (!skipMemoryDir(child) && !refWalkDir(w, root, rank, child)) return false;
    } else if (!refVisit(w, root, rank, child)) {
      return false;
    }
  }
  return true;
}

// Needs roots that exist, since fs::canonical throws for a missing one. The roots are resolved
// because refVisit compares them with resolved page paths.
std::vector<Passage> refRetrieve(std::string_view query, const std::vector<std::string>& roots, bool scoped) {
  RefWalk w;
  w.terms = queryTerms(query);
  w.scoped = scoped;
  if (w.terms.empty()) return {};
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string root = fs::canonical(roots[i]).string();
    if (fs::is_directory(fs::symlink_status(root))) {
      // The result can be ignored: once the limit is reached, the first visit under the next root
      // returns false at once.
      refWalkDir(w, root, static_cast<int64_t>(i), root);
    } else {
      refVisit(w, root, static_cast<int64_t>(i), root);
    }
  }
  // The root's place in the list outweighs the curated flag, so a plain page of the first root
  // precedes a curated one of the second when their scores are equal. Path and text then settle
  // ties.
  std::stable_sort(w.candidates.begin(), w.candidates.end(), [](const Passage& a, const Passage& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.root_rank != b.root_rank) return a.root_rank < b.root_rank;
    if (a.curated != b.curated) return a.curated;
    if (a.file == b.file) return a.text < b.text;
    return a.file < b.file;
  });
  std::vector<Passage> out;
  size_t bytes = 0;
  for (Passage& p : w.candidates) {
    if (out.size() >= kRetrieveMaxPassages) break;
    // A passage that does not fit is passed over instead of ending the selection, so a shorter one
    // further down can still use the remaining bytes.
    if (bytes + p.text.size() > kRetrieveMaxTextBytes) continue;
    bytes += p.text.size();
    out.push_back(std::move(p));
  }
  return out;
}

// ---- The corpus.

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // test reads it. Binary mode writes them unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

// A literal with NUL bytes in it, whole.
template <size_t N>
std::string withNul(const char (&s)[N]) {
  // N counts the closing zero, so N - 1 bytes keep the inner NULs. Building the string from the
  // pointer alone would stop at the first one.
  return std::string(s, N - 1);
}

const std::vector<std::string> kQuestions = {
    "Giá vé tàu đi Đà Lạt tháng mới bao nhiêu?",
    "GIA\u0301 VE\u0301 ĐI ĐA\u0300 LA\u0323T",  // decomposed capitals
    "giá phòng khách sạn Huế",
    "lịch đặt xe",
    "Da Lat price",
    "quicknote DEF",
    "ứng dụng",
    "kelvin 5",
};

// Pages whose paragraphs match, nearly match, or are left out by rule.
const std::vector<std::pair<std::string, std::string>> kPages = {
    {"a/raw/gia.md", "Giá vé tàu đi Đà Lạt: 300.000₫.\n\nGIÁ VÉ THÁNG MỚI tăng.\n\ngiá vé"},
    {"a/raw/nfd.md", "Gia\u0301 ve\u0301 ta\u0300u đi Đa\u0300 La\u0323t.\n\nGIA\u0301 PHO\u0300NG KHA\u0301CH SA\u0323N HUÊ\u0301"},
    {"a/raw/near.md",
     "Gia ve tau di Da Lat (no marks).\n\nĐà Lạc và Lạt-xê.\n\nlạ t, đ à, giáp vệ\n\nDa Lat price in USD"},
    {"a/raw/mixed.md",
     "> Bảng giá cũ\n> đã hết hạn\n\ngIÁ Vé ĐÀ lạt\n\n## Lịch\n- [[đặt xe]]\n- [Giá vé](gia.md)\n\n```\ngiá vé\n```\n\n"
     "--- giá vé\n\nLịch đặt xe tháng mới: gọi trước.\n\n" + std::string(880, 'x') + " giá vé\n\n" +
         std::string(900, 'y') + " giá vé"},
    {"a/raw/bytes.md", withNul("quicknote\0DEF here\n\nĐà Lạt\0 giá vé\n\nGiá vé \xff\xfe Đà Lạt\n\ngi\xc3\xa1 v\xc3\xa9 \xe1\xba")},
    {"a/raw/other.md", "Ứng dụng ỨNG DỤNG ứng dụng\n\n5 \u212A kelvin\n\n\u0130stanbul giá vé ĐÀ LẠT \u023A"},
    {"a/wiki/gia.md", "Giá vé Đà Lạt tháng mới.\n\nGiá phòng Huế."},
    {"a/Wiki/deep/lich.md", "---\nstatus: active\n---\n\nLịch đặt xe đi Đà Lạt."},
    {"a/raw/draft.md", "---\nstatus: draft\n---\n\nGiá vé Đà Lạt, bản nháp."},
    {"a/raw/due.md", "---\nkb_review_due: 2001-01-01T00:00:00Z\n---\n\nGiá vé tàu đi Huế."},
    {"a/raw/notes.txt", "giá vé tàu, giá phòng khách\n\nĐẶT XE LỊCH"},
    {"a/raw/skip.pdf", "giá vé tàu"},
    {"a/.hidden/gia.md", "giá vé tàu"},
    // Folds long enough for the index's byte pairs, which rule out the
    // terms they lack.
    {"a/raw/long.md", "Lịch đặt xe đi Huế tuần này, giá phòng khách sạn mới. Lịch đặt xe đi Huế tuần này, giá phòng "
                      "khách sạn mới.\n\nBiển Nha Trang THÁNG MỚI: vé tàu 250.000₫, vé tàu 300.000₫, vé tàu "
                      "400.000₫, gọi trước.\n\nGIÁ VÉ ĐÀ LẠT, ứng dụng, kelvin 5 quicknote, Da Lat price."},
    {"a/raw/market.md", "Chợ quán trưa, núi biển xanh, chợ quán trưa, núi biển xanh, chợ quán trưa, núi biển xanh, chợ "
                        "quán trưa, núi biển xanh, chợ quán trưa, núi biển xanh.\n\nGiá chợ trưa, giá quán trưa, giá "
                        "núi, giá biển, giá chợ trưa, giá quán trưa, giá núi, giá biển."},
    {"b/wiki/gia.md", "Giá vé tàu đi Đà Lạt tháng mới."},
    {"b/gia.md", "giá vé đà lạt"},
};

class KBRetrieveReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // The corpus is written afresh for each test, so rewritten pages do not carry over to another.
    // "a/wiki" and "a/Wiki" are separate folders where the file system tells case apart.
    for (const auto& [rel, text] : kPages) writeText(tmp_.join(rel), text);
    // A link to a page of the same root and one to a page outside it.
    fs::create_directories(tmp_.join("a/links"));
    fs::create_symlink(tmp_.join("a/raw/gia.md"), tmp_.join("a/links/again.md"));
    fs::create_symlink(tmp_.join("b/gia.md"), tmp_.join("a/links/outside.md"));
    fs::create_symlink(tmp_.join("a/wiki"), tmp_.join("a/raw/wiki-link"));
  }
  test::TempDir tmp_;
};

TEST_F(KBRetrieveReference, ParagraphScoresMatchTheReference) {
  for (const std::string& q : kQuestions) {
    const std::vector<std::string> terms = queryTerms(q);
    for (const auto& [rel, text] : kPages) {
      SCOPED_TRACE(q + " / " + rel);
      // The text goes in whole, header included, and no disk is involved, so a difference here
      // lies in splitting, folding or counting and not in the walk.
      EXPECT_EQ(scorePassages(text, terms), refScore(text, terms));
      EXPECT_EQ(isLinkList(text), refIsLinkList(text));
      EXPECT_EQ(retrieveWarning(text), refWarning(text));
    }
  }
}

// The questions over each list of roots, retrieved and by the reference;
// the number of questions answered.
size_t compareWithReference(const std::vector<std::vector<std::string>>& root_lists) {
  size_t answered = 0;
  for (const std::string& q : kQuestions) {
    for (const std::vector<std::string>& roots : root_lists) {
      SCOPED_TRACE(q + " / " + joinStrings(roots, ", "));
      const std::vector<Passage> want = refRetrieve(q, roots, false);
      EXPECT_EQ(retrieveWhere(q, roots), want);
      EXPECT_EQ(retrieveScoped(q, roots, {}), refRetrieve(q, roots, true));
      if (!want.empty()) ++answered;
    }
  }
  return answered;
}

TEST_F(KBRetrieveReference, RetrievalMatchesTheReference) {
  // The lists vary what the order depends on: one root, two roots, the other order with a nested
  // folder, and single files. In the last list again.md resolves to the same page as the first
  // root and so adds nothing.
  const std::vector<std::vector<std::string>> root_lists = {
      {tmp_.join("a")},
      {tmp_.join("a"), tmp_.join("b")},
      {tmp_.join("b"), tmp_.join("a/raw")},
      {tmp_.join("a/raw/gia.md"), tmp_.join("a/links/again.md"), tmp_.join("b")},
  };
  // Eight questions over four lists make 32 comparisons, of which more than 24 must find
  // something.
  const size_t answered = compareWithReference(root_lists);
  // The corpus answers most of them: the comparison is not of empty lists.
  EXPECT_GT(answered, kQuestions.size() * 3);
}

// The cache keeps each body's folds and header: a page rewritten between
// retrievals is searched in its new folds and filtered by its new header,
// and a page given the bytes of another shares that one's.
TEST_F(KBRetrieveReference, RewrittenPagesAreSearchedAnew) {
  const std::vector<std::vector<std::string>> roots = {{tmp_.join("a")}, {tmp_.join("b"), tmp_.join("a/raw")}};
  // This first pass puts the old pages through retrieval, so the second pass below would show any
  // result still taken from their old contents.
  compareWithReference(roots);
  // Five seconds ahead gives the rewritten pages a new stamp even when the rewrite falls within
  // the same clock tick as the first writing. It is set after the write, which would otherwise
  // replace it.
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  auto rewrite = [&](const std::string& rel, const std::string& text) {
    writeText(tmp_.join(rel), text);
    fs::last_write_time(tmp_.join(rel), later);
  };
  rewrite("a/raw/gia.md", "Lịch đặt xe tháng mới.\n\nGiá phòng Huế, giá vé tàu.");
  rewrite("a/raw/market.md", "Kelvin 5 \u212A, quicknote DEF, ứng dụng mới.\n\n" + std::string(300, 'z') + " Đà Lạt giá vé");
  rewrite("b/gia.md", "Gia\u0301 ve\u0301 ta\u0300u đi Đa\u0300 La\u0323t.");
  // These are the bytes just given to b/gia.md, so two paths under different roots now have equal
  // contents.
  rewrite("a/raw/notes.txt", "Gia\u0301 ve\u0301 ta\u0300u đi Đa\u0300 La\u0323t.");
  // Headers change too: a page becomes a draft, a draft active and due.
  rewrite("a/wiki/gia.md", "---\nstatus: draft\n---\n\nGiá vé Đà Lạt tháng mới.\n\nGiá phòng Huế.");
  rewrite("a/raw/draft.md", "---\nkb_review_due: 2001-01-01T00:00:00Z\n---\n\nGiá vé Đà Lạt, bản nháp.");
  EXPECT_GT(compareWithReference(roots), kQuestions.size());
}

}  // namespace
}  // namespace tv::kb::retrieve_reference
