// Passage retrieval over real folders: the query terms, paragraph scoring,
// the walk with its limits and links, the order and selection of passages,
// root de-duplication, rendering, and the bounded content cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kb/retrieve.h"
#include "kb/seed.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Opening the stream empties an existing file, so the same helper also rewrites a page, as the
// cache test does.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Passages carry resolved paths, so expected paths must be resolved too. fs::canonical throws for
// a missing file, so the page has to be written first.
std::string realOf(const std::string& path) { return fs::canonical(path).string(); }

// Keeps the order and the repeats: a file that gives two passages appears twice, which lets the
// tests check ranking as well as membership.
Strings filesOf(const std::vector<Passage>& ps) {
  Strings out;
  for (const Passage& p : ps) out.push_back(p.file);
  return out;
}

Strings textsOf(const std::vector<Passage>& ps) {
  Strings out;
  for (const Passage& p : ps) out.push_back(p.text);
  return out;
}

TEST(KBRetrieve, QueryTerms) {
  struct Case {
    std::string question;
    Strings terms;
  };
  // Terms come out lowered and composed, in order of first appearance and without repeats: "giá
  // vé, giá phòng" gives "giá" once. Apostrophes, hyphens and underscores separate words, and a
  // question made of filler words leaves an empty list.
  const std::vector<Case> cases = {
      {"là gì của cho và? a b c !!!", {}},
      {"giá bao nhiêu vậy?", {"giá", "vậy"}},
      {"giá vé, giá phòng", {"giá", "vé", "phòng"}},
      {"GIÁ VÉ ĐI ĐÀ LẠT", {"giá", "vé", "đi", "đà", "lạt"}},
      // The same question typed with combining marks.
      {"GIA\u0301 VE\u0301 ĐI ĐA\u0300 LA\u0323T", {"giá", "vé", "đi", "đà", "lạt"}},
      {"phòng_101's giờ-mở", {"phòng", "101", "giờ", "mở"}},
      {"Hello WHAT is the price", {"price"}},
      {"Chào bạn, KHÔNG có gì", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(queryTerms(c.question), c.terms);
  }
  EXPECT_EQ(retrievalStopWords().size(), 51u);
}

TEST(KBRetrieve, ScorePassages) {
  // The case below adds " giá" to this text, so the paragraph would score if its opening did not
  // rule it out.
  const std::string placeholder =
      "Chưa có trang nào. Thêm trang rồi ghi nó vào đây — đây là chỗ agent xem trước khi đi tìm.";
  // "giá " takes 5 bytes, because "á" takes two, and 895 more make 900. That is the largest
  // paragraph kept; the same text with one more "x" is dropped.
  const std::string p900 = "giá " + std::string(895, 'x');
  ASSERT_EQ(p900.size(), 900u);
  struct Case {
    std::string name;
    std::string content;
    Strings terms;
    Strings texts;
    std::vector<int64_t> scores;
  };
  // Texts are returned trimmed but in their original spelling, although the terms are looked for
  // in the fold. "giá thôi" holds one term of three and falls short of two. "\r\n\r\n" contains no
  // "\n\n", so the CR LF case stays one paragraph with its returns inside.
  const std::vector<Case> cases = {
      {"one term", "Giá vé 10k\n\nkhác", {"giá"}, {"Giá vé 10k"}, {1}},
      {"three terms need two", "giá thôi\n\ngiá và vé\n\nvé phòng giá", {"giá", "vé", "phòng"},
       {"giá và vé", "vé phòng giá"}, {2, 3}},
      {"substrings count", "ban ngày", {"an"}, {"ban ngày"}, {1}},
      {"decomposed text folds", "GIA\u0301 ve\u0301", {"giá", "vé"}, {"GIA\u0301 ve\u0301"}, {2}},
      {"900 bytes kept", p900 + "\n\n" + p900 + "x", {"giá"}, {p900}, {1}},
      {"fences, rules, placeholder, link lists", "```\ngiá\n```\n\n---\ngiá: 1\n---\n\n" + placeholder +
                                                     " giá\n\n# Giá\n- [[giá]]\n* [giá](x.md) thêm\n\n  giá thật  ",
       {"giá"}, {"giá thật"}, {1}},
      {"CR LF lines are one paragraph", "giá\r\n\r\nvé", {"giá"}, {"giá\r\n\r\nvé"}, {1}},
      {"nothing to find", "", {"giá"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scorePassages(c.content, c.terms);
    // Texts and scores are compared as two lists in the order of the document; scorePassages does
    // not sort by score.
    EXPECT_EQ(textsOf(got), c.texts);
    std::vector<int64_t> scores;
    for (const Passage& p : got) scores.push_back(p.score);
    EXPECT_EQ(scores, c.scores);
  }
}

// The search of a term in a fold against std::string_view::find, around the
// sixteen-place blocks and their overlapping last block: matches at every
// place, near matches that differ only inside, bytes of UTF-8.
TEST(KBRetrieve, TermSearchIsFind) {
  // The needles run from one byte to more than sixteen, so some are longer than a block. The
  // Vietnamese ones have more bytes than letters: "giá" is four and "lạt" five.
  const Strings needles = {"a", "ab", "đà", "tàu", "giá", "lạt", "tháng", "xxxxxxxxxxxxxxxxxxxy", "abcabcabcabcabcabc"};
  size_t found = 0, checked = 0;
  for (const std::string& needle : needles) {
    // Up to 70 bytes covers texts shorter than the needle, texts below one block, and four blocks
    // with six bytes left over.
    for (size_t len = 0; len <= 70; ++len) {
      std::string base(len, 'x');
      for (size_t i = 0; i < len; i += 3) base[i] = 'b';  // first or last bytes of some needles
      std::vector<std::string> hays = {base};
      // The sum is compared with len, since len - needle.size() would wrap round for a needle
      // longer than the text. Such lengths test the plain base alone.
      for (size_t at = 0; at + needle.size() <= len; ++at) {
        std::string hit = base;
        hit.replace(at, needle.size(), needle);
        hays.push_back(hit);
        // With two bytes the middle index would be 1, the last byte, and the change would no
        // longer be hidden inside. From three bytes on, both ends stay as they were.
        if (needle.size() >= 3) {
          std::string near = hit;
          near[at + needle.size() / 2] ^= 0x01;  // first and last bytes still match
          hays.push_back(near);
        }
      }
      for (const std::string& hay : hays) {
        // The expected answer comes from the finished text and not from how it was built, so a
        // needle that happens to arise elsewhere in it is still judged correctly.
        const bool want = std::string_view(hay).find(needle) != std::string_view::npos;
        // A failed assertion ends the test, so one fault does not print thousands of lines.
        ASSERT_EQ(holdsTerm(hay, needle), want) << "needle " << needle << " in " << hay;
        found += want;
        ++checked;
      }
    }
  }
  // An empty term counts as held, as it does for find, and a term longer than the text does not.
  EXPECT_EQ(holdsTerm("", ""), true);
  EXPECT_EQ(holdsTerm("ab", "abc"), false);
  // More than a third of the checks must be matches; otherwise a search that mostly answers no
  // could look well tested.
  EXPECT_GT(found, checked / 3);
}

TEST(KBRetrieve, LinkListsAndWarnings) {
  // Blank lines between entries are ignored and words may follow a link, but one plain line or
  // bullet makes the whole paragraph ordinary text. White space alone is no list.
  const std::vector<std::pair<std::string, bool>> lists = {
      {"# Heading", true},
      {"## A\n- [[Trang]]\n+ [x](y) and more\n\n* [[b]]", true},
      {"-\t[x](y)", true},
      {"- plain item", false},
      {"-[x](y)", false},
      {"# A\ntext", false},
      {"   \n  ", false},
  };
  for (const auto& [text, want] : lists) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isLinkList(text), want);
  }
  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"---\nname: x\n---\n> Cũ rồi\n>  kiểm lại \nthân\n> sau", "Cũ rồi kiểm lại"},
      {"no quote", ""},
      {std::string(60, '\n') + "> too late", ""},
      {std::string(59, '\n') + ">  last line ", "last line"},
  };
  for (const auto& [content, want] : warnings) {
    SCOPED_TRACE(content);
    EXPECT_EQ(retrieveWarning(content), want);
  }
}

TEST(KBRetrieve, FolderFileAndWikiRules) {
  // Folder names are compared without regard to case. A persona folder is skipped directly under
  // reference but not under wiki, and an empty path is not skipped.
  const std::vector<std::pair<std::string, bool>> dirs = {
      {"/v/.git", true},         {"/v/Node_Modules", true},   {"/v/_pending", true},
      {"/v/REFERENCE", true},    {"/v/#recycle", true},       {"/v/$RECYCLE.BIN", true},
      {"/v/__pycache__", true},  {"/v/Reference/Persona", true}, {"/v/wiki/persona", false},
      {"/v/wiki", false},        {"", false},                 {"/v/raw", false},
  };
  for (const auto& [path, want] : dirs) {
    SCOPED_TRACE(path);
    EXPECT_EQ(skipMemoryDir(path), want);
  }
  // The last extension decides, whatever its case: "a.md.pdf" is no text file although ".md"
  // occurs in its name.
  const std::vector<std::pair<std::string, bool>> files = {
      {"/v/a.md", true}, {"/v/a.TXT", true}, {"/v/a.md.pdf", false}, {"/v/readme", false}, {"/v/x.mdx", false}};
  for (const auto& [path, want] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(memoryTextFile(path), want);
  }
  // A folder named wiki counts when it lies below the root. The root's own name does not, so
  // "/v/wiki/a.md" is outside the wiki for root "/v/wiki", while a second wiki folder deeper down
  // counts again. The whole name must match, so "wikis" does not.
  const std::vector<std::tuple<std::string, std::string, bool>> wiki = {
      {"/v", "/v/wiki/a.md", true},         {"/v", "/v/raw/WIKI/b/a.md", true},
      {"/v/wiki", "/v/wiki/a.md", false},   {"/v/wiki", "/v/wiki/x/wiki/a.md", true},
      {"/v", "/v/wikis/a.md", false},       {"/v", "relative/wiki/a.md", false},
  };
  for (const auto& [root, path, want] : wiki) {
    SCOPED_TRACE(path);
    EXPECT_EQ(memoryPathInWiki(root, path), want);
  }
}

TEST(KBRetrieve, RenderingKeepsEachPassageASubstring) {
  Passage a{"/v/a.md", "giá 1", "Cũ", 1, 0, false};
  Passage b{"/v/b.md", "giá 2", "", 1, 0, false};
  EXPECT_EQ(renderRetrieved({a}), "--- file: /v/a.md\n!!! CẢNH BÁO CỦA TRANG NÀY: Cũ\ngiá 1\n");
  // Passages are rendered independently with one extra newline between them, so the text of each
  // stands unchanged in the result. An empty warning leaves out its line altogether.
  const std::string both = renderRetrieved({a, b});
  EXPECT_EQ(both, renderRetrieved({a}) + "\n" + renderRetrieved({b}));
  EXPECT_EQ(renderRetrieved({}), "");
}

class KBRetrieveTree : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return tmp_.join(rel); }
  void page(const std::string& rel, const std::string& text) const { writeText(path(rel), text); }
  test::TempDir tmp_;
};

TEST_F(KBRetrieveTree, OrderRanksCuratedPagesAndPaths) {
  page("a/raw/z.md", "giá vé\n\ngiá vé khác");
  page("a/wiki/y.md", "giá vé");
  page("a/raw/b.md", "giá vé phòng");
  page("b/wiki/x.md", "giá vé");
  // Three terms need two. b.md holds all three and leads; the others score 2. Among those, root
  // "a" precedes "b" even though b/wiki/x.md is curated, y.md precedes z.md because it is curated,
  // and the two passages of z.md follow the order of their texts.
  auto got = retrieveWhere("giá vé phòng", {path("a"), path("b")});
  EXPECT_EQ(filesOf(got), (Strings{realOf(path("a/raw/b.md")), realOf(path("a/wiki/y.md")),
                                   realOf(path("a/raw/z.md")), realOf(path("a/raw/z.md")), realOf(path("b/wiki/x.md"))}));
  EXPECT_EQ(got[0].score, 3);
  EXPECT_EQ(got[2].text, "giá vé");
  EXPECT_EQ(got[3].text, "giá vé khác");
  EXPECT_TRUE(got[1].curated);
  EXPECT_FALSE(got[0].curated);
  EXPECT_EQ(got[4].root_rank, 1);
}

TEST_F(KBRetrieveTree, SelectionKeepsEightWithinTheByteBudget) {
  // "giá " is 5 bytes: nine passages of 700 bytes, eight fit.
  for (int i = 0; i < 9; ++i) page("eight/p" + std::to_string(i) + ".md", "giá " + std::string(695, 'a' + i));
  // Eight times 700 is 5600 bytes, below the budget of 6144, so here the count ends the selection.
  // The scores are equal, so paths decide and p8.md is the one left out.
  auto eight = retrieveWhere("giá", {path("eight")});
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().file, realOf(path("eight/p7.md")));

  // Seven of 900 bytes come first; the seventh would pass 6144 bytes, a
  // later passage of 700 still fits.
  Strings want;
  // "giá vé " is 9 bytes, so these are 900 each. Six make 5400; a seventh would make 6300 and is
  // passed over, while small.md, later by path, brings the total to 6100 and fits.
  for (int i = 0; i < 7; ++i) {
    const std::string rel = "budget/big" + std::to_string(i) + ".md";
    page(rel, "giá vé " + std::string(900 - 9, 'x'));
    if (i < 6) want.push_back(realOf(path(rel)));
  }
  page("budget/small.md", "giá vé " + std::string(700 - 9, 'y'));
  want.push_back(realOf(path("budget/small.md")));
  auto budget = retrieveWhere("giá vé", {path("budget")});
  EXPECT_EQ(filesOf(budget), want);
  size_t bytes = 0;
  for (const Passage& p : budget) bytes += p.text.size();
  EXPECT_EQ(bytes, 6u * 900 + 700);
}

TEST_F(KBRetrieveTree, FileCountAndSizeLimits) {
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    // Four padded digits make the order of names the order of numbers, and "zz.md" sorts behind
    // them all.
    std::snprintf(name, sizeof name, "many/f%04d.txt", i);
    page(name, "khác");
  }
  page("many/zz.md", "giá");  // the 2001st in walk order
  page("later/a.md", "giá");
  // The 2000 files that do not match use up the limit before zz.md, and the limit is not renewed
  // for the second root.
  EXPECT_TRUE(retrieveWhere("giá", {path("many"), path("later")}).empty());
  // With the other root first its file is the first counted, and the 2000th
  // is the last "many" file read.
  EXPECT_EQ(filesOf(retrieveWhere("giá", {path("later"), path("many")})), (Strings{realOf(path("later/a.md"))}));

  // 524288 bytes is 512 KiB. "giá " takes 5 of them, so exact.md lies on the limit and over.md one
  // byte above it.
  page("size/exact.md", "giá " + std::string(524288 - 5, 'x'));
  page("size/over.md", "giá " + std::string(524289 - 5, 'x'));
  ASSERT_EQ(fs::file_size(path("size/exact.md")), 524288u);
  auto sized = retrieveWhere("giá", {path("size")});
  // Paragraphs over 900 bytes are never passages; the filter sees what was read.
  Strings read;
  // The sizes cannot be told apart by passages, because neither file yields one, so the filter
  // records the paths that were read. It returns true to let them through.
  retrieveWhere("giá", {path("size")}, [&read](const std::string& p, std::string_view) {
    read.push_back(p);
    return true;
  });
  EXPECT_TRUE(sized.empty());
  EXPECT_EQ(read, (Strings{realOf(path("size/exact.md"))}));
}

TEST_F(KBRetrieveTree, LinksPrivateFoldersAndOverlappingRoots) {
  page("outside/secret.md", "giá bí mật");
  page("v/wiki/a.md", "giá công khai");
  page("v/.hidden/h.md", "giá ẩn");
  page("v/node_modules/n.md", "giá gói");
  page("v/reference/r.md", "giá tham khảo");
  page("ref/reference/persona/p.md", "giá nhân vật");
  page("ref/reference/doc.md", "giá tài liệu");
  fs::create_symlink(path("outside/secret.md"), path("v/wiki/link.md"));
  fs::create_symlink(path("outside"), path("v/wiki/outdir"));
  fs::create_symlink(path("v/wiki/a.md"), path("v/wiki/same.md"));
  ::mkfifo(path("v/wiki/pipe.md").c_str(), 0600);

  // The nested root comes first, so a.md belongs to rank 0 and is not taken again under "v", nor
  // through same.md. pipe.md has a text file's name but is a FIFO; opening one to read normally
  // waits for a writer, so it must be ruled out before it is opened.
  auto got = retrieveWhere("giá", {path("v/wiki"), path("v")});
  EXPECT_EQ(filesOf(got), (Strings{realOf(path("v/wiki/a.md"))}));
  EXPECT_EQ(got[0].root_rank, 0);
  // A root named reference is walked; its persona folder is not.
  EXPECT_EQ(filesOf(retrieveWhere("giá", {path("ref/reference")})), (Strings{realOf(path("ref/reference/doc.md"))}));
  // A single file is a root of its own; a missing root gives nothing.
  EXPECT_EQ(filesOf(retrieveWhere("giá", {path("outside/secret.md"), path("missing")})),
            (Strings{realOf(path("outside/secret.md"))}));
  // No term: nothing is walked.
  bool walked = false;
  // The filter serves as a probe: "v" holds a readable page, so a walk would set the flag.
  EXPECT_TRUE(retrieveWhere("là gì ạ", {path("v")}, [&walked](const std::string&, std::string_view) {
                walked = true;
                return true;
              }).empty());
  EXPECT_FALSE(walked);
}

TEST_F(KBRetrieveTree, ScopesStatusAndReviewWarnings) {
  page("s/active.md", "---\nname: a\nstatus: active\n---\n\n> Cũ\n\ngiá một");
  page("s/draft.md", "---\nname: d\nstatus: draft\n---\n\ngiá hai");
  page("s/staff.md", "---\nname: s\nscopes: [staff]\n---\n\ngiá ba");
  page("s/broken.md", "---\nname: b\n\ngiá bốn");
  page("s/due.md", "---\nname: due\nkb_review_due: 2001-02-03T00:00:00Z\n---\n\ngiá năm");
  page("s/plain.txt", "giá sáu");
  // A reader without scopes gets the pages whose status is active or not given. The draft, the
  // staff page and broken.md, whose header is never closed, are left out. The rest tie on score
  // and follow their paths.
  auto shared = retrieveScoped("giá", {path("s")}, {});
  EXPECT_EQ(textsOf(shared), (Strings{"giá một", "giá năm", "giá sáu"}));
  // The quote is a paragraph of its own without the term, so it reaches the reader as the warning
  // of the passage and not as a passage.
  EXPECT_EQ(shared[0].warn, "Cũ");
  // The review date lies in the past, so the page stays due whenever the test runs. The warning
  // shows the day without the time.
  EXPECT_EQ(shared[1].warn,
            "Tài liệu đã đến hạn kiểm tra lại (2001-02-03). Xác nhận tính hiện hành trước khi dùng.");
  // The reader's scope matches without regard to case or surrounding spaces. staff.md joins at the
  // end because its path sorts after plain.txt.
  auto staff = retrieveScoped("giá", {path("s")}, {" STAFF "});
  EXPECT_EQ(textsOf(staff), (Strings{"giá một", "giá năm", "giá sáu", "giá ba"}));
  EXPECT_TRUE(scopeAllowed({"shared"}, {}));
  EXPECT_FALSE(scopeAllowed({"staff"}, {"sales"}));
}

TEST_F(KBRetrieveTree, TheSeededVaultGuideIsNoKnowledge) {
  // A managed brain that publishes its whole folder: the root is a walk root,
  // the guide seeding wrote for the agents lies right in it.
  KBVault v{path("brain"), {KBSpace{"brain", path("brain"), true, true, true}}, "project-managed", path("pending")};
  auto seeded = seedKBVault(v);
  // Both parts matter: the call must succeed, and the value it returns must be true.
  ASSERT_TRUE(seeded && *seeded);
  page("brain/wiki/topics/gia-phong.md",
       "---\nname: Giá phòng\n---\n\nBot trả lời khách: giá phòng đơn là 500 nghìn một đêm.");
  // A page of the user's that happens to bear the guide's name stays knowledge.
  page("brain/wiki/CLAUDE.md", "Khách hỏi giá phòng đôi thì bot trả lời 800 nghìn.");
  const std::string question = "Bot trả lời khách hỏi giá phòng như thế nào?";
  const std::string guide = realOf(path("brain/CLAUDE.md"));
  auto scoped = retrieveScoped(question, {path("brain")}, {});
  EXPECT_EQ(filesOf(scoped), (Strings{realOf(path("brain/wiki/CLAUDE.md")),
                                      realOf(path("brain/wiki/topics/gia-phong.md"))}));
  bool read_guide = false;
  // This search has no scopes and a filter that admits everything, so the guide's absence cannot
  // come from its header. The flag keeps its value once set, whatever page is read afterwards.
  retrieveWhere(question, {path("brain"), path("brain/CLAUDE.md")}, [&](const std::string& p, std::string_view) {
    read_guide = read_guide || p == guide;
    return true;
  });
  EXPECT_FALSE(read_guide) << "neither under the vault nor as a root of its own";
  EXPECT_TRUE(kbSeededAgentFile(guide));
  // The test does not write log.md itself, and realOf throws for a missing file, so seeding made
  // it. Being seeded is therefore not enough to be treated as an agent file.
  EXPECT_FALSE(kbSeededAgentFile(realOf(path("brain/log.md"))));
}

TEST_F(KBRetrieveTree, UniqueRootsCompareResolvedPathsByteForByte) {
  fs::create_directories(path("Sales"));
  fs::create_directories(path("sales"));
  fs::create_symlink(path("sales"), path("alias"));
  // The first list gives Sales, without its slash, and sales. In the second, alias resolves to
  // sales and "Sales/../Sales" to Sales, so both are repeats, while the missing "nope" is kept.
  // "nope/" then equals it once its slash is gone.
  EXPECT_EQ(uniqueKBRoots({{path("Sales") + "/", path("sales")}, {path("alias"), path("Sales/../Sales"), path("nope")},
                           {path("nope/")}}),
            (Strings{path("Sales"), path("sales"), path("nope")}));
  page("Sales/a.md", "giá lớn");
  page("sales/a.md", "giá nhỏ");
  EXPECT_EQ(textsOf(retrieveWhere("giá", uniqueKBRoots({{path("Sales"), path("sales")}}))),
            (Strings{"giá lớn", "giá nhỏ"}));
}

// ---- Cache

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The seconds are widened to 64 bits before the multiplication, which would not fit in 32. Five
// seconds and 7 nanoseconds give 5000000007.
int64_t modNanos(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

// Looks a page up under the size and time it has on disk now. Tests that need an outdated stamp
// call cache.get directly.
Result<CachedFile> getFrom(MemoryFileCache& cache, const std::string& path) {
  struct stat st = statOf(path);
  return cache.get(path, st.st_size, modNanos(st));
}

// What one body with its paragraph index adds to the cache.
size_t resident(const std::string& body) { return body.size() + indexParagraphs(body).bytes(); }

TEST_F(KBRetrieveTree, CacheReadsAChangedFileAndDropsTheOldBody) {
  MemoryFileCache cache;
  page("c/a.md", "one");
  auto first = getFrom(cache, path("c/a.md"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->body, "one");
  // Same stamp: the cached body, even though the bytes changed under it.
  struct stat st = statOf(path("c/a.md"));
  // "two" is as long as "one", and the stamp was taken before this write, so nothing passed to the
  // cache tells of the change.
  page("c/a.md", "two");
  auto same = cache.get(path("c/a.md"), st.st_size, modNanos(st));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same->body, "one");
  EXPECT_EQ(same->body.get(), first->body.get());
  // A new stamp: read again, the superseded body gone.
  page("c/a.md", "three!");
  // "three!" is six bytes against three, so the stamp differs by size even if both writes got the
  // same time.
  auto changed = getFrom(cache, path("c/a.md"));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed->body, "three!");
  // The paragraph index is the new body's.
  ASSERT_TRUE(changed->index);
  EXPECT_EQ(changed->index->folded, "three!");
  // The earlier result still holds the old index after the cache has let it go, so a caller may go
  // on using what it was given.
  EXPECT_EQ(first->index->folded, "one");
  EXPECT_EQ(cache.bodies(), 1u);
  EXPECT_EQ(cache.residentBytes(), resident("three!"));
  // A body shared by two paths stays while one of them still holds it.
  page("c/b.md", "three!");
  ASSERT_TRUE(getFrom(cache, path("c/b.md")).has_value());
  EXPECT_EQ(cache.bodies(), 1u);
  // The new text has four bytes instead of six, so the change is noticed by size. b.md still holds
  // "three!", which makes two bodies.
  page("c/a.md", "four");
  ASSERT_TRUE(getFrom(cache, path("c/a.md")).has_value());
  EXPECT_EQ(cache.bodies(), 2u);
  EXPECT_EQ(cache.residentBytes(), resident("three!") + resident("four"));
  // A read error caches nothing and leaves no stale entry.
  fs::remove(path("c/a.md"));
  // No entry has size 1 and time 1, so the cache must read the file, which is gone. The entry for
  // a.md goes with its body "four", leaving b.md alone.
  EXPECT_FALSE(cache.get(path("c/a.md"), 1, 1).has_value());
  EXPECT_EQ(cache.paths(), 1u);
  EXPECT_EQ(cache.residentBytes(), resident("three!"));
}

TEST_F(KBRetrieveTree, CacheBoundHoldsUnderManyDistinctFiles) {
  MemoryFileCache cache(10 * 1024);
  page("many/f0.md", std::string(1000, 'a'));
  auto first = getFrom(cache, path("many/f0.md"));
  ASSERT_TRUE(first.has_value());
  for (int i = 1; i < 100; ++i) {
    const std::string rel = "many/f" + std::to_string(i) + ".md";
    // The number at the end keeps the bodies distinct when the letter comes round again: 1 and 27
    // both give "b". Equal bodies would be shared and would not fill the cache.
    page(rel, std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i));
    ASSERT_TRUE(getFrom(cache, path(rel)).has_value());
    // The first file stays in use, so it is never the least recently used.
    ASSERT_TRUE(getFrom(cache, path("many/f0.md")).has_value());
    // Checked after each insertion, so the bound may not be passed even for a while.
    ASSERT_LE(cache.residentBytes(), 10u * 1024) << i;
  }
  // Bodies are 1000 to 1002 bytes, so ten take at most 10018 of the 10240 and leave 222 for their
  // indexes; eleven would need at least 11000.
  EXPECT_EQ(cache.paths(), 10u);
  auto again = getFrom(cache, path("many/f0.md"));
  ASSERT_TRUE(again.has_value());
  // The same pointer shows that the body stayed in the cache throughout. A page evicted and read
  // again would have equal text at another address.
  EXPECT_EQ(again->body.get(), first->body.get());
  // A body larger than the whole bound is served but not kept.
  page("big.md", std::string(20 * 1024, 'x'));
  auto big = getFrom(cache, path("big.md"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->body->size(), 20u * 1024);
  EXPECT_LE(cache.residentBytes(), 10u * 1024);
  // The oversized page also pushes nothing out: the ten paths from before are still there.
  EXPECT_EQ(cache.paths(), 10u);
}

}  // namespace
}  // namespace tv::kb
