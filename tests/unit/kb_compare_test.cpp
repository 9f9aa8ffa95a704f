// Word overlap of pages: the word sets, their similarity and the normalised
// text, with capitals and decomposed accents; and the comparison walk over a
// vault's bot-read spaces with its limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kb/compare.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

// "Việt" with its accents decomposed, the dot below after the circumflex.
const std::string kVietDecomposed = "Vie\u0302\u0323t";

// The result is compared as a set, so neither the order nor repeats in what kbWords returns matter
// here. Underscore, hyphen, dot and slash split words, while letters and digits in a row stay
// together, as in giá2024k. The digit ٣ counts as a word, but ½, ² and ⅷ do not, although they
// stand for numbers.
TEST(KBWords, FoldedRunsOfLettersAndDigits) {
  struct Case {
    std::string text;
    std::set<std::string> words;
  } cases[] = {
      {"", {}},
      {"Giá MỚI, giá mới!", {"giá", "mới"}},
      {"ĐÀ LẠT · đà lạt", {"đà", "lạt"}},
      {"Tiếng " + kVietDecomposed, {"tiếng", "việt"}},
      {"phòng 101, tầng ٣", {"phòng", "101", "tầng", "٣"}},
      {"a_b-c/d.e", {"a", "b", "c", "d", "e"}},
      {"½ ² ⅷ — …", {}},
      {"giá2024k", {"giá2024k"}},
  };
  for (const Case& c : cases) {
    auto got = kbWords(c.text);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.words) << c.text;
  }
}

// Shared words divided by the words of both sets together: {a, b, c} and {b, c, d} share 2 of 4,
// giving 0.5, and one word against four gives 0.25. Two texts without any word score 0, so the
// empty union needs its own answer.
TEST(KBSimilarity, JaccardOfTheWordSets) {
  struct Case {
    std::string a, b;
    double want;
  } cases[] = {
      {"a b c", "b c d", 0.5},
      {"GIÁ combo", "giá COMBO combo", 1},
      {"tiếng việt", "TIẾNG " + kVietDecomposed, 1},
      {"", "a", 0},
      {"a", "", 0},
      {"...", "!!!", 0},
      {"a b", "c d", 0},
      {"một hai ba bốn", "một", 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(kbSimilarity(c.a, c.b), c.want) << c.a << " | " << c.b;
    EXPECT_DOUBLE_EQ(kbSimilarity(c.b, c.a), c.want) << "symmetric: " << c.a << " | " << c.b;
  }
}

// Unlike kbWords this keeps punctuation, so "a,b" stays one piece. No-break, ideographic and em
// spaces separate pieces just as tabs do.
TEST(KBNormalized, FoldedPiecesJoinedBySingleSpaces) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  Giá\t\tMỚI \n ", "giá mới"},
      {"A\u00a0B\u3000C\u2003D", "a b c d"},
      {kVietDecomposed + "  NAM", "việt nam"},
      {"a,b  c", "a,b c"},
  };
  for (const Case& c : cases) EXPECT_EQ(kbNormalized(c.text), c.want) << c.text;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a walk
// started afterwards sees the whole text.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string page(const std::string& name, const std::string& body, const std::string& status = "active") {
  return "---\nname: " + name + "\nstatus: " + status + "\n---\n" + body + "\n";
}

// tmp must stay declared before vault, whose initialiser takes its paths from it.
struct KBCompareWalk : ::testing::Test {
  test::TempDir tmp;
  KBVault vault{tmp.path(),
                {{"wiki", tmp.join("wiki"), true, true, true},
                 {"raw", tmp.join("raw"), true, false, true},
                 {"_pending", tmp.join("pending"), true, false, true}},
                "home",
                tmp.join("pending")};
  // Lives in memory only; no test writes this page to disk. Its body sets the three words that the
  // pages on disk repeat or avoid.
  KBNode probe() {
    KBNode n;
    n.id = "_pending/wiki/p.md";
    n.name = "Giá combo";
    n.body = "giá combo mới";
    return n;
  }
  // Keeps the order of the result, so comparing against a vector checks the sorting too.
  std::vector<std::string> ids(const KBCompareResult& r) {
    std::vector<std::string> out;
    for (const KBComparison& c : r.items) out.push_back(c.node.id);
    return out;
  }
};

TEST_F(KBCompareWalk, OnlyActiveRegularPagesOfBotReadSpacesOutsideSkippedFolders) {
  writeFile(tmp.join("wiki/a.md"), page("A", "Giá  COMBO mới"));
  writeFile(tmp.join("wiki/B.MD"), page("B", "giá combo mới"));
  writeFile(tmp.join("wiki/c.txt"), page("C", "giá combo mới"));
  writeFile(tmp.join("wiki/draft.md"), page("D", "giá combo mới", "draft"));
  writeFile(tmp.join("wiki/Node_Modules/n.md"), page("N", "giá combo mới"));
  writeFile(tmp.join("wiki/.hidden/h.md"), page("H", "giá combo mới"));
  writeFile(tmp.join("wiki/REFERENCE/r.md"), page("R", "giá combo mới"));
  writeFile(tmp.join("raw/x.md"), page("X", "giá combo mới"));
  writeFile(tmp.join("outside/o.md"), page("O", "giá combo mới"));
  // Neither a linked file nor a linked folder may be followed, or text from outside the space
  // would enter the result.
  fs::create_symlink(tmp.join("outside/o.md"), tmp.join("wiki/link.md"));
  fs::create_symlink(tmp.join("outside"), tmp.join("wiki/linked"));
  KBCompareResult r = kbCompare(vault, probe());
  // B.MD comes first because names sort by byte, capitals before small letters. It also shows that
  // the extension matches in either case, as the skipped folder names do.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"wiki/B.MD", "wiki/a.md"}));
  EXPECT_FALSE(r.truncated);
  for (const KBComparison& c : r.items) {
    EXPECT_EQ(c.kind, "duplicate");
    EXPECT_EQ(c.score, 1);
  }
}

TEST_F(KBCompareWalk, StopsAfterAThousandEntries) {
  // The space folder is the first entry: 999 files fit, a thousandth does not.
  for (int i = 0; i < 999; ++i) writeFile(tmp.join("wiki/f" + std::to_string(1000 + i) + ".md"), page("F", "khác"));
  // Sorts after f1000 to f1998, so it is the entry past the limit and the only page that shares
  // words with the probe.
  writeFile(tmp.join("wiki/zz.md"), page("Z", "giá combo mới"));
  KBCompareResult r = kbCompare(vault, probe());
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.items.empty());
  // One file less makes 1 folder + 998 + zz.md = 1000 entries, which is still within the limit.
  fs::remove(tmp.join("wiki/f1000.md"));
  r = kbCompare(vault, probe());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(ids(r), std::vector<std::string>{"wiki/zz.md"});
}

}  // namespace
}  // namespace tv::kb
