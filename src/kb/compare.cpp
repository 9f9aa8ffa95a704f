/*
 * Finds the pages that repeat or resemble a given page by comparing their folded words and text.
 * kbCompare takes the vault's bot-read spaces in order through one CompareWalk, whose entry count,
 * set of paths already read and result rows carry over from space to space. Each Markdown file
 * that passes the filters is parsed and scored with kbSimilarity, on body and on name, while
 * kbNormalized settles whether two bodies are equal. Rows are sorted and cut only after the walk
 * has ended.
 */
#include "kb/compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"

namespace tv::kb {

std::unordered_set<std::string> kbWords(std::string_view text) {
  std::unordered_set<std::string> out;
  const std::string folded = foldText(text);
  std::string word;
  for (size_t i = 0; i < folded.size();) {
    size_t len = 0;
    const char32_t cp = decodeRune(folded, i, len);
    if (isLetterRune(cp) || isDigitRune(cp)) {
      word.append(folded, i, len);
    } else if (!word.empty()) {
      out.insert(std::move(word));
      word.clear();
    }
    i += len;
  }
  if (!word.empty()) out.insert(std::move(word));
  return out;
}

double kbSimilarity(std::string_view a, std::string_view b) {
  const auto wa = kbWords(a), wb = kbWords(b);
  if (wa.empty() || wb.empty()) return 0;
  size_t common = 0;
  for (const std::string& w : wa) common += wb.count(w);
  // Shared words are counted in both sizes, so they are taken off once: {a, b, c} against {b, c,
  // d} gives 2 / (3 + 3 - 2) = 0.5.
  return static_cast<double>(common) / static_cast<double>(wa.size() + wb.size() - common);
}

std::string kbNormalized(std::string_view text) {
  const std::string folded = foldText(text);
  std::string out;
  for (std::string_view piece : fields(folded)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

namespace {

namespace fs = std::filesystem;

bool skippedCompareFolder(std::string_view name) {
  static const std::set<std::string, std::less<>> kSkipped = {"#recycle",    "_pending",     "reference",
                                                              "__pycache__", "$recycle.bin", "node_modules"};
  const std::string folded = foldText(name);
  return folded.starts_with(".") || kSkipped.contains(folded);
}

bool markdownName(std::string_view name) {
  return name.size() >= 3 && toLowerASCII(name.substr(name.size() - 3)) == ".md";
}

// One comparison's walk over the spaces, with its shared entry count.
struct CompareWalk {
  const KBNode& page;
  const std::string body_norm;
  std::set<std::string> read;
  size_t entries = 0;
  bool truncated = false;
  std::vector<KBComparison> rows;

  // False once the entry limit stopped the walk.
  bool count() {
    if (++entries > kKBCompareMaxEntries) {
      truncated = true;
      return false;
    }
    return true;
  }

  // Uses lstat, so a link to a page is passed over, and a file that cannot be read is skipped
  // without an error. Only active pages that parsed cleanly are scored.
  void consider(const KBSpace& space, const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!markdownName(baseName(rel)) || st.st_size > kKBCompareMaxFileBytes) return;
    if (read.contains(path)) return;
    auto bytes = readFileLimited(path, static_cast<size_t>(kKBCompareMaxFileBytes));
    if (!bytes) return;
    read.insert(path);
    KBNode n = parseKBNode(space.name + "/" + rel, *bytes);
    if (!n.parse_err.empty() || n.status != "active" || n.id == page.id) return;
    n.bot_reads = space.bot_reads;
    n.writable = space.writable;
    double body = kbSimilarity(page.body, n.body);
    const double name = kbSimilarity(page.name, n.name);
    std::string kind = "possible_overlap";
    // Equal text wins over the word score, which would be 0 for two equal bodies without letters
    // or digits. Otherwise one threshold is enough: body 0.2 with name 0.5 is kept and scores 0.5.
    if (kbNormalized(n.body) == body_norm) {
      kind = "duplicate";
      body = 1;
    } else if (body < kKBOverlapBody && name < kKBOverlapName) {
      return;
    }
    rows.push_back({std::move(n), std::move(kind), std::max(body, name)});
  }

  // Walks the folder `dir` (at `rel` below the space); false once stopped.
  bool walk(const KBSpace& space, const std::string& dir, const std::string& rel) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the entry limit cut the walk at the same place
    // on each run over unchanged folders.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Counted before the type is known, so skipped folders and files of other types use up the
      // limit too.
      if (!count()) return false;
      const std::string path = dir + "/" + name;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (skippedCompareFolder(name)) continue;
        if (!walk(space, path, child)) return false;
        continue;
      }
      consider(space, path, child);
    }
    return true;
  }
};

}  // namespace

KBCompareResult kbCompare(const KBVault& vault, const KBNode& page) {
  CompareWalk w{page, kbNormalized(page.body), {}, 0, false, {}};
  for (const KBSpace& space : vault.spaces) {
    if (!space.bot_reads || !isDir(space.dir)) continue;
    // The space folder itself is the walk's first entry.
    if (!w.count() || !w.walk(space, space.dir, "")) break;
  }
  std::sort(w.rows.begin(), w.rows.end(), [](const KBComparison& a, const KBComparison& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.node.id < b.node.id;
  });
  KBCompareResult out;
  out.truncated = w.truncated;
  // The flag therefore covers both limits: a walk stopped early and rows dropped here, after
  // sorting, so that the lowest scores go.
  if (w.rows.size() > kKBCompareMaxRows) {
    w.rows.resize(kKBCompareMaxRows);
    out.truncated = true;
  }
  out.items = std::move(w.rows);
  return out;
}

}  // namespace tv::kb
