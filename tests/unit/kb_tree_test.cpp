/*
 * Exercises the read side of a knowledge space: folder listings, subtrees, filtered views, text
 * search, the pending queue and reference lookup. Each test plants files with put under the
 * fixture's temporary space, calls one or more readers and unwraps the results with KB_TAKE. The
 * readers share a pattern: a missing folder or a reached cap is a successful result with a note,
 * while a folder that may not be read is an error. A problem in a single file goes into that row's
 * parse_err and leaves the other rows intact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kb/tree.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

// `name` bound to the value of a result that must hold one.
#define KB_TAKE(name, expr)                                        \
  auto name##_result = (expr);                                     \
  ASSERT_TRUE(name##_result.has_value()) << name##_result.error().message(); \
  auto& name = *name##_result

// Makes the parent folders first, so a test can name a nested path directly; binary mode keeps the
// byte counts exact.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<KBNode>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

struct KBTree : ::testing::Test {
  test::TempDir tmp;
  // Members are initialised in declaration order, so tmp has to stay above space, whose folder
  // path is built from it.
  KBSpace space{"wiki", tmp.join("wiki"), true, true, true};
  std::string at(const std::string& rel) { return space.dir + "/" + rel; }
};

TEST_F(KBTree, ChildrenOrderFoldersFirstThenRowsByFoldedKey) {
  fs::create_directories(at("Zeta"));
  fs::create_directories(at("alpha"));
  put(at("b.md"), "---\nname: A page\n---\nx\n");
  put(at("a.md"), "plain\n");
  put(at("Ảnh.png"), "12345");
  put(at(".kb-x.tmp"), "hidden");
  KB_TAKE(r, kbReadChildren(space, "wiki", space.dir));
  // Byte order would put Zeta before alpha, as Z is 0x5A and a is 0x61; the folded key reverses
  // them. The page in b.md shows its header name, and the dot file gets no row.
  EXPECT_EQ(names(r.nodes), (std::vector<std::string>{"alpha", "Zeta", "a", "A page", "Ảnh.png"}));
  EXPECT_TRUE(r.nodes[0].dir);
  EXPECT_TRUE(r.nodes[0].scopes.empty());
  EXPECT_EQ(r.nodes[2].id, "wiki/a.md");
  // Listing rows leave the body out, although a.md has text.
  EXPECT_TRUE(r.nodes[2].body.empty());
  EXPECT_EQ(r.nodes[4].size, 5);
  EXPECT_FALSE(r.nodes[4].writable);
  EXPECT_EQ(r.nodes[4].parse_err, kKBNotPageNote);
  EXPECT_FALSE(r.truncated);
}

TEST_F(KBTree, ChildrenCapAndMissingFolder) {
  // One page more than the cap of 500, so the listing has to drop a row and say so.
  for (int i = 0; i < 501; ++i) put(at(fmt::format("p{:03}.md", i)), "x");
  KB_TAKE(r, kbReadChildren(space, "wiki", space.dir));
  EXPECT_EQ(r.nodes.size(), 500u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.note, "nhánh này có nhiều hơn 500 hàng; chỉ hiện phần đầu");
  KB_TAKE(m, kbReadChildren(space, "wiki/none", at("none")));
  EXPECT_TRUE(m.missing);
  EXPECT_EQ(m.note, "thư mục chưa tồn tại");
}

TEST_F(KBTree, AFolderThatMayNotBeReadIsAnErrorNotMissing) {
  put(at("locked/a.md"), "x");
  // The child may run as another user, who needs to pass through these two folders. Otherwise the
  // refusal would come from a parent and not from the locked folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(space.dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  // Root reads every folder, so the reads run in a child that gives root up.
  test::ForkedChild child([&](int, int to_parent) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 2 makes the wait check below fail if either step does.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    auto kids = kbReadChildren(space, "wiki/locked", at("locked"));
    test::ForkedChild::writeLine(to_parent, kids ? "listed, missing " + std::to_string(kids->missing)
                                                 : kids.error().message());
    auto tree = kbSubtree(space, "wiki/locked", at("locked"), 3);
    test::ForkedChild::writeLine(to_parent, tree ? "walked" : tree.error().message());
    return 0;
  });
  const std::string denied = "wiki/locked: " + std::string(std::strerror(EACCES));
  EXPECT_EQ(child.readLine(), denied);
  EXPECT_EQ(child.readLine(), denied);
  EXPECT_EQ(child.wait(), 0);
  ::chmod(at("locked").c_str(), 0700);
}

TEST_F(KBTree, HeadReadCutsLongHeaders) {
  // A header that does not close within the head: no problem in the row.
  put(at("long.md"), "---\nname: L\nx: " + std::string(9000, 'a') + "\n---\nbody\n");
  // A page of 8210 bytes with an oversized header: the problem shows.
  std::string header = "x: " + std::string(8200 - 4, 'b') + "\n";
  std::string page = "---\n" + header + "---\n";
  // The header is 3 + 8196 + 1 = 8200 bytes, over the limit of 8192. With two fences of 4 bytes
  // the page stands at 8208, so two more letters bring it to 8210.
  page += std::string(8210 - page.size(), 'c');
  put(at("big.md"), page);
  KBNode l = kbHeadNode("wiki/long.md", at("long.md"), space);
  EXPECT_EQ(l.parse_err, "");
  // The size is that of the whole file, not of the part that was read.
  EXPECT_GT(l.size, 9000);
  KBNode b = kbHeadNode("wiki/big.md", at("big.md"), space);
  EXPECT_NE(b.parse_err.find("quá mức 8192"), std::string::npos) << b.parse_err;
  EXPECT_EQ(b.size, 8210);
  // A file that cannot be opened still yields a row: parent and name come from the id, and the
  // failure goes into parse_err.
  KBNode gone = kbHeadNode("wiki/x/gone.md", at("x/gone.md"), space);
  EXPECT_EQ(gone.parent_id, "wiki/x");
  EXPECT_EQ(gone.name, "gone");
  EXPECT_EQ(gone.parse_err.rfind("không mở được: ", 0), 0u);
}

TEST_F(KBTree, SubtreeBudgetsAndDepth) {
  // 5 folders and 2250 pages make 2255 rows, over the tree budget of 2000, while 450 pages a
  // folder stay below the listing cap of 500.
  for (int f = 0; f < 5; ++f)
    for (int i = 0; i < 450; ++i) put(at(fmt::format("f{}/p{:03}.md", f, i)), "x");
  // Depth 0 stands for the default, which the note below gives as 12 levels.
  KB_TAKE(r, kbSubtree(space, "wiki", space.dir, 0));
  size_t rows = 0;
  // Each folder counts as a row along with its pages; the root is not counted.
  for (const auto& c : r.node.children) rows += 1 + c.children.size();
  EXPECT_EQ(rows, 2000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.note, "cây bị cắt ở 2000 node hoặc 12 tầng — phần còn lại vẫn có trên đĩa");
  EXPECT_EQ(r.node.node.name, "wiki");
  KB_TAKE(d1, kbSubtree(space, "wiki", space.dir, 1));
  EXPECT_EQ(d1.node.children.size(), 5u);
  EXPECT_TRUE(d1.node.children[0].children.empty());
  EXPECT_EQ(d1.note, "cây bị cắt ở 2000 node hoặc 1 tầng — phần còn lại vẫn có trên đĩa");
}

TEST_F(KBTree, ViewFiltersAndByteOrder) {
  put(at("b.md"), "---\nname: b\ntags: [sales]\nkb_review_due: 2001-01-01T00:00:00Z\n---\n");
  put(at("x/B.md"), "---\nname: B\nkb_reviewed_at: 2020-01-01T00:00:00Z\n---\n");
  put(at(".h/a.md"), "---\nname: a\nstatus: draft\n---\n");
  KBViewFilter all;
  KB_TAKE(v, kbView(space, all));
  // Sorted by the bytes of the name, so B (0x42) comes before a (0x61). Paths would give a, b, B.
  // The page in the dot folder is included.
  EXPECT_EQ(names(v.nodes), (std::vector<std::string>{"B", "a", "b"}));
  struct Case {
    KBViewFilter f;
    std::vector<std::string> want;
  } cases[] = {
      {{"due", "", "", "", ""}, {"b"}},
      {{"unreviewed", "", "", "", ""}, {"a", "b"}},
      {{"", " DRAFT ", "", "", ""}, {"a"}},
      {{"", "", "", "Sales", ""}, {"b"}},
      {{"", "", "", "", "SHARED"}, {"B", "a", "b"}},
      {{"other", "", "", "", ""}, {"B", "a", "b"}},
  };
  // Status and tag match whatever the case, and the status is trimmed. Pages without a scope match
  // SHARED, and an unknown review value filters nothing. Pages without kb_reviewed_at count as
  // unreviewed.
  for (const auto& c : cases) {
    KB_TAKE(got, kbView(space, c.f));
    EXPECT_EQ(names(got.nodes), c.want) << c.f.review << c.f.status << c.f.tag << c.f.scope;
  }
  KBSpace gone{"raw", tmp.join("raw"), true, true, false};
  KB_TAKE(g, kbView(gone, all));
  EXPECT_EQ(g.note, "thư mục " + gone.dir + " chưa tồn tại");
}

TEST_F(KBTree, SearchFoldsCaseAndTakesFirstLine) {
  put(at("a.md"), "one\ntwo\nBẢNG GIÁ mới\nx\nx\nx\nx\nx\nbảng giá cũ\n");
  put(at("big.md"), "bảng giá\n" + std::string(600 * 1024, 'x'));
  put(at(".hidden/c.md"), "bảng giá\n");
  put(at("long.md"), "bảng giá " + std::string(300, 'y') + "\n");
  KB_TAKE(r, kbSearch(space, "  bảng giá "));
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].id, "wiki/a.md");
  EXPECT_EQ(r.hits[0].line, 3);
  EXPECT_EQ(r.hits[0].text, "BẢNG GIÁ mới");
  // The cut counts characters, not bytes: 9 for the phrase with its space plus 191 make 200, then
  // the ellipsis.
  EXPECT_EQ(r.hits[1].text, "bảng giá " + std::string(191, 'y') + "…");
  KB_TAKE(blank, kbSearch(space, "   "));
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_EQ(blank.note, "");
}

TEST_F(KBTree, SearchStopsAfterTheHitCap) {
  for (int i = 0; i < 201; ++i) put(at(fmt::format("p{:03}.md", i)), "giá\n");
  KB_TAKE(r, kbSearch(space, "Giá"));
  EXPECT_EQ(r.hits.size(), 200u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.note, "quá 200 trang khớp — thu hẹp từ khoá lại");
}

TEST_F(KBTree, PendingItemsAndFilter) {
  KBSpace q{"_pending", tmp.join("kb-pending"), true, false, true};
  put(q.dir + "/wiki/b.md", "---\nstatus: proposed\n---\n" + std::string(1300, 'z'));
  put(q.dir + "/wiki/a.md", "---\nstatus: draft\n---\nx\n");
  put(q.dir + "/raw/c.md", "---\nstatus: proposed\n---\n");
  KB_TAKE(r, kbReadPending(q, ""));
  ASSERT_EQ(r.items.size(), 3u);
  // The path below the queue folder is the id the page would get once accepted, and its first
  // segment names the target space. Items come back in the order of that id.
  EXPECT_EQ(r.items[0].target_id, "raw/c.md");
  EXPECT_EQ(r.items[0].target_space, "raw");
  EXPECT_EQ(r.items[0].node.id, "_pending/raw/c.md");
  // A wrong status does not hide the item; it stays listed with the problem noted.
  EXPECT_EQ(r.items[1].node.parse_err, "tệp trong hàng chờ nhưng status là draft");
  // 1300 letters are cut to 1200, and the ellipsis goes on a line of its own.
  EXPECT_EQ(r.items[2].node.body, std::string(1200, 'z') + "\n…");
  KB_TAKE(w, kbReadPending(q, "wiki"));
  EXPECT_EQ(w.items.size(), 2u);
  KBSpace none{"_pending", tmp.join("nope"), true, false, false};
  KB_TAKE(n, kbReadPending(none, ""));
  EXPECT_EQ(n.note, "chưa có đề xuất nào — hàng chờ được đổ vào bằng `tellvane kb propose`");
}

TEST_F(KBTree, LinksLeadingOutAreNeverRead) {
  put(tmp.join("outside/secret.md"), "---\nname: Secret\n---\nbảng giá bí mật\n");
  put(at("ok.md"), "bảng giá\n");
  ASSERT_EQ(::symlink(tmp.join("outside/secret.md").c_str(), at("leak.md").c_str()), 0);
  ASSERT_EQ(::symlink(at("ok.md").c_str(), at("alias.md").c_str()), 0);
  KB_TAKE(c, kbReadChildren(space, "wiki", space.dir));
  // A link that stays inside the space reads like a page. One that leads out keeps a row under its
  // file name, never the name in the outside header, while search and view drop it.
  ASSERT_EQ(names(c.nodes), (std::vector<std::string>{"alias", "leak", "ok"}));
  EXPECT_EQ(c.nodes[1].parse_err.rfind("không mở được: ", 0), 0u) << c.nodes[1].parse_err;
  EXPECT_NE(c.nodes[1].parse_err.find("đi theo liên kết ra ngoài"), std::string::npos);
  EXPECT_EQ(c.nodes[0].parse_err, "");
  KB_TAKE(s, kbSearch(space, "bảng giá"));
  ASSERT_EQ(s.hits.size(), 2u);
  EXPECT_EQ(s.hits[0].id, "wiki/alias.md");
  EXPECT_EQ(s.hits[1].id, "wiki/ok.md");
  KB_TAKE(v, kbView(space, {}));
  EXPECT_EQ(names(v.nodes), (std::vector<std::string>{"alias", "ok"}));
}

TEST_F(KBTree, RefsCountDangling) {
  KBVault v;
  v.spaces = {space};
  put(at("a.md"), "x");
  fs::create_directories(at("dir"));
  // A reference has to name a file: the folder counts as dangling just like the missing page,
  // which makes 2.
  auto [rows, dangling] = kbResolveRefs(v, {"wiki/a.md", "wiki/missing.md", "wiki/dir"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "wiki/a.md");
  EXPECT_EQ(dangling, 2);
}

// U+2800, the blank braille pattern, and U+200B, the zero width space, are not white space in
// Unicode, so a plain space test would take them for text.
TEST(KBVisibleText, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"", false}, {" \t\n", false}, {"\u3000", false}, {"\u2800\u2800", false},
               {"\u200b", false}, {".", true}, {" a ", true}, {"\u2800x", true}};
  for (const auto& c : cases) EXPECT_EQ(kbHasVisibleText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tv::kb
