/*
 * Checks how a vault is chosen and how ids become paths inside it. resolveKBVault takes the
 * folders listed in TELLVANE_ZALO_KB_DIRS, or the home vault when the variable is unset, and
 * records which spaces exist at that moment, so a test must set the variable and make its folders
 * before the call. An id is split into space and relative path, then resolve or resolveForWrite
 * turns it into a path and refuses links that lead out. The small helpers for common parents,
 * space names, containment and clipping are checked with tables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kb/paths.h"
#include "kb/vault.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

// The environment belongs to the whole process, so the vault must be resolved while the guard
// lives. The destructor unsets the variable and does not bring back an earlier value.
struct EnvGuard {
  explicit EnvGuard(const std::string& v) { ::setenv("TELLVANE_ZALO_KB_DIRS", v.c_str(), 1); }
  ~EnvGuard() { ::unsetenv("TELLVANE_ZALO_KB_DIRS"); }
};

std::vector<std::string> names(const KBVault& v) {
  std::vector<std::string> out;
  for (const auto& s : v.spaces) out.push_back(s.name);
  return out;
}

TEST(KBVault, HomeVaultOnFreshHome) {
  ::unsetenv("TELLVANE_ZALO_KB_DIRS");
  test::TempDir home;
  KBVault v = resolveKBVault(home.path());
  EXPECT_EQ(v.origin, "home");
  EXPECT_EQ(v.root, home.join("brain"));
  EXPECT_EQ(v.pending_dir, home.join("kb-pending"));
  // The reference space is absent here, since it joins the list only once its folder exists; the
  // other three are listed even when missing.
  ASSERT_EQ(names(v), (std::vector<std::string>{"wiki", "raw", "_pending"}));
  for (const auto& s : v.spaces) EXPECT_FALSE(s.exists) << s.name;
  EXPECT_TRUE(v.spaces[0].writable && v.spaces[0].bot_reads);
  EXPECT_TRUE(v.spaces[2].writable && !v.spaces[2].bot_reads);
  EXPECT_EQ(v.noVaultNote(), "Kho tri thức chưa được dựng. Nó sẽ tự tạo ở " + home.join("brain") +
                                 " khi bạn thêm trang đầu tiên.");

  fs::create_directories(home.join("brain/reference"));
  fs::create_directories(home.join("brain/wiki"));
  fs::create_directories(home.join("brain/raw"));
  // The first vault does not notice folders made after it was resolved, hence the second call.
  v = resolveKBVault(home.path());
  ASSERT_EQ(names(v), (std::vector<std::string>{"wiki", "raw", "reference", "_pending"}));
  EXPECT_FALSE(v.spaces[2].writable);
  EXPECT_FALSE(v.spaces[2].bot_reads);
  EXPECT_EQ(v.noVaultNote(), "");
  // Leaves out reference and _pending, the two spaces with bot_reads off.
  EXPECT_EQ(KBVaultStatus(home.path()).spaces, (std::vector<std::string>{"wiki", "raw"}));
}

TEST(KBVault, ConfiguredRoots) {
  test::TempDir t;
  fs::create_directories(t.join("KB/Sales"));
  fs::create_directories(t.join("KB/reference"));
  {
    // Entries are split at semicolons, trimmed and freed of their quotes, and the blank one at the
    // end is dropped, which leaves two roots.
    EnvGuard env(" " + t.join("KB/Sales") + ";\"" + t.join("KB/Support") + "\"; ");
    KBVault v = resolveKBVault(t.join("home"));
    EXPECT_EQ(v.origin, "roots");
    EXPECT_EQ(v.root, t.join("KB"));
    // Configured spaces take the folder's name in lower case. The reference space is not
    // configured: it is found in the common parent, KB.
    ASSERT_EQ(names(v), (std::vector<std::string>{"sales", "support", "reference", "_pending"}));
    EXPECT_TRUE(v.spaces[0].exists);
    EXPECT_FALSE(v.spaces[1].exists);
    EXPECT_EQ(v.noVaultNote(), "Không thấy thư mục đã cấu hình trong TELLVANE_ZALO_KB_DIRS: " + t.join("KB/Support") +
                                   ". Ổ chưa cắm, hay đường dẫn đã đổi?");
    // Only the queue folder is missing too: the root counts as unreachable only
    // when no space exists at all.
    EXPECT_TRUE(kbUnreachableRoots({v}).empty());
  }
  {
    // A single root has no sibling to compare with, so its parent folder becomes the vault root.
    EnvGuard env(t.join("KB/Sales"));
    KBVault v = resolveKBVault(t.join("home"));
    EXPECT_EQ(v.origin, "roots");
    EXPECT_EQ(v.root, t.join("KB"));
    EXPECT_EQ(names(v), (std::vector<std::string>{"sales", "reference", "_pending"}));
  }
  {
    // One root lies inside the other, so there is no common parent. The root stays empty, and
    // KB/reference is not picked up although it exists.
    EnvGuard env(t.join("KB") + ";" + t.join("KB/Sales"));
    KBVault v = resolveKBVault(t.join("home"));
    EXPECT_EQ(v.origin, "split");
    EXPECT_EQ(v.root, "");
    EXPECT_EQ(names(v), (std::vector<std::string>{"kb", "sales", "_pending"}));
  }
  {
    EnvGuard env(t.join("gone/a") + ";" + t.join("gone/b"));
    KBVault v = resolveKBVault(t.join("home"));
    // Both folders are gone, and the report names their common parent once instead of each folder.
    EXPECT_EQ(kbUnreachableRoots({v}), (std::vector<std::string>{t.join("gone")}));
  }
}

// An empty answer means there is no usable parent: no roots, one root inside another, the same
// root twice, or nothing shared but the file system root, as with /a/x and /b/y.
TEST(KBVault, CommonParent) {
  struct Case {
    std::vector<std::string> roots;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"/d/KB/Sales", "/d/KB/Support"}, "/d/KB"},
      {{"/d/KB/Sales"}, "/d/KB"},
      {{"/Notes"}, ""},
      {{"/d/KB", "/d/KB/Sales"}, ""},
      {{"/d/KB/a", "/d/KB/a"}, ""},
      {{"/a/x", "/b/y"}, ""},
      // Linux names are case-sensitive: these are two different trees.
      {{"/d/KB/a", "/d/kb/b"}, "/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(kbCommonParent(c.roots), c.want) << ::testing::PrintToString(c.roots);
}

TEST(KBVault, SpaceNames) {
  // The calls share this set, and the loop adds nothing to it, so kbSpaceNameFor has to record
  // each name it hands out; the suffixes -2 and -3 depend on that.
  std::set<std::string> taken;
  std::vector<std::string> got;
  for (const char* f : {"/x/Notes", "/y/notes", "/z/NOTES", "/a/reference", "/a/_pending", "/a/!!!", "/a/Bảng Giá/"})
    got.push_back(kbSpaceNameFor(f, taken));
  // reference and _pending are reserved and !!! leaves no usable letter, so these three fall back
  // to kb and are numbered in turn. Accented letters stay, and a space becomes a hyphen.
  EXPECT_EQ(got, (std::vector<std::string>{"notes", "notes-2", "notes-3", "kb", "kb-2", "kb-3", "bảng-giá"}));
}

TEST(KBVault, SplitID) {
  struct Ok {
    std::string id, space, rel;
  } oks[] = {
      {"  wiki/a.md ", "wiki", "a.md"}, {"wiki\\a.md", "wiki", "a.md"}, {"/wiki/a.md", "wiki", "a.md"},
      {"wiki", "wiki", ""},             {"wiki/", "wiki", ""},          {"wiki//a/./b.md", "wiki", "a/b.md"},
      {"wiki/COM10/console.md", "wiki", "COM10/console.md"}, {"wiki/x.md ", "wiki", "x.md"},
      // Near the device names but none of them: only the part before the
      // first dot, whole, counts.
      {"wiki/com10.md", "wiki", "com10.md"}, {"wiki/nul1", "wiki", "nul1"}, {"wiki/lpt0.md", "wiki", "lpt0.md"},
      {"wiki/auxiliary/con-tact.md", "wiki", "auxiliary/con-tact.md"}, {"wiki/notes.con.md", "wiki", "notes.con.md"},
      {"wiki/COM/prn_x.md", "wiki", "COM/prn_x.md"},
  };
  // Backslashes count as slashes, and empty or single-dot segments vanish: wiki//a/./b.md gives
  // a/b.md. The whole id is trimmed first, so a space at its very end is accepted.
  for (const auto& ok : oks) {
    auto r = splitKBID(ok.id);
    ASSERT_TRUE(r) << ok.id << ": " << r.error().message();
    EXPECT_EQ(r->space, ok.space);
    EXPECT_EQ(r->rel, ok.rel);
  }
  struct Bad {
    std::string id;
    // Callers tell errors apart by this sentinel, as the message also carries details of the id.
    const Error* sentinel;
    std::string text;
  } bads[] = {
      {"", &errKBBadID, "id không hợp lệ: rỗng"},
      {std::string(1025, 'a'), &errKBBadID, "id không hợp lệ: dài 1025 byte, quá mức 1024"},
      {"wiki/a\tb.md", &errKBBadID, "id không hợp lệ: chứa ký tự điều khiển U+0009"},
      {"wiki/c:x.md", &errKBBadID, "id không hợp lệ: id không được chứa dấu hai chấm"},
      {"wiki/../raw/x.md", &errKBBadID, "id không hợp lệ: chứa đoạn \"..\""},
      {"wiki/" + std::string(201, 'a'), &errKBBadID, "id không hợp lệ: một đoạn tên dài 201 byte, quá mức 200"},
      {"wiki/x.md.", &errKBBadID,
       "id không hợp lệ: \"x.md.\" kết thúc bằng khoảng trắng hoặc dấu chấm — Windows sẽ cắt đi"},
      {"wiki/a /b.md ", &errKBBadID,
       "id không hợp lệ: \"a \" kết thúc bằng khoảng trắng hoặc dấu chấm — Windows sẽ cắt đi"},
      {"wiki/what?.md", &errKBBadID,
       "id không hợp lệ: \"what?.md\" chứa ký tự '?' mà Windows không cho phép trong tên tệp"},
      // Windows device names, in any case and with any extension, as pages
      // and as folders: a vault must stay copyable to Windows.
      {"wiki/con.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"con.md\""},
      {"wiki/NUL", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"NUL\""},
      {"wiki/Aux/x.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"Aux\""},
      {"wiki/com1.notes.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"com1.notes.md\""},
      {"wiki/LpT9.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"LpT9.md\""},
      {"wiki/a/prn/b.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"prn\""},
      {"wiki/CoM5.txt.md", &errKBReservedName, "tên bị Windows giữ làm tên thiết bị: \"CoM5.txt.md\""},
      // The trailing-dot rule is checked first.
      {"wiki/con.", &errKBBadID,
       "id không hợp lệ: \"con.\" kết thúc bằng khoảng trắng hoặc dấu chấm — Windows sẽ cắt đi"},
  };
  // A double dot is refused, never worked out, even where the path would stay in the vault. A
  // space at the end of an inner segment is refused too, because trimming reaches only the ends of
  // the whole id. The two long rows sit one byte over their limits of 1024 and 200.
  for (const auto& b : bads) {
    auto r = splitKBID(b.id);
    ASSERT_FALSE(r) << b.id;
    EXPECT_TRUE(r.error().is(*b.sentinel)) << b.id;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

// Whole segments are compared, so /AB is not inside /A, and ..notes is an ordinary name. Dots are
// worked out first: /A/b/../../c becomes /c and falls outside. An absolute base never holds a
// relative target.
TEST(KBVault, Inside) {
  struct Case {
    std::string base, target;
    bool want;
  } cases[] = {
      {"/A", "/A/b", true},     {"/A", "/A", true},      {"/A", "/AB", false},      {"/A", "/", false},
      {"/A", "/B/A", false},    {"/A", "/a/b", false},   {"/A", "/A/..notes", true}, {"/A", "/A/b/../../c", false},
      {"/A", "rel", false},     {"a", "a/b", true},      {".", "../x", false},      {"/A/", "/A/./b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kbInside(c.base, c.target), c.want) << c.base << " " << c.target;
}

class KBVaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TELLVANE_ZALO_KB_DIRS");
    fs::create_directories(t.join("home/brain/wiki/inner"));
    fs::create_directories(t.join("home/brain/reference"));
    fs::create_directories(t.join("outside"));
    // Has to follow the folders above, or the reference space would be missing from v. The raw
    // folder is not made, which WriteChecks relies on.
    v = resolveKBVault(t.join("home"));
  }
  test::TempDir t;
  KBVault v;
};

TEST_F(KBVaultFiles, ResolveRefusesLinksOut) {
  fs::create_directory_symlink(t.join("outside"), t.join("home/brain/wiki/out"));
  fs::create_directory_symlink(t.join("home/brain/wiki/inner"), t.join("home/brain/wiki/in"));
  // x.md does not exist behind the link, so the check has to work on the part of the path that
  // does exist.
  auto out = v.resolve("wiki/out/x.md");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(errKBOutside));
  EXPECT_EQ(out.error().message(), "đường dẫn nằm ngoài kho tri thức: wiki/out/x.md đi theo liên kết ra ngoài");
  EXPECT_FALSE(v.resolveForWrite("wiki/out/x.md"));
  auto in = v.resolve("wiki/in/x.md");
  ASSERT_OK(in);
  // The path keeps the link's name as the id gave it and is not replaced by the folder the link
  // points to.
  EXPECT_EQ(in->second, t.join("home/brain/wiki/in/x.md"));
  auto none = v.resolve("nope/x.md");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "id không hợp lệ: không có phân hệ \"nope\"");
}

TEST_F(KBVaultFiles, SpaceFolderThatIsALink) {
  fs::create_directories(t.join("real/Sales"));
  fs::create_directory_symlink(t.join("real/Sales"), t.join("outside/Sales"));
  EnvGuard env(t.join("outside/Sales"));
  KBVault rv = resolveKBVault(t.join("home"));
  auto r = rv.resolveForWrite("sales/a.md");
  ASSERT_OK(r);
  // A space folder may itself be a link: it is the starting point, and only links below it can
  // lead out. The path again keeps the configured spelling.
  EXPECT_EQ(r->second, t.join("outside/Sales/a.md"));
}

TEST_F(KBVaultFiles, WriteChecks) {
  auto ro = v.resolveForWrite("reference/x.md");
  ASSERT_FALSE(ro);
  EXPECT_TRUE(ro.error().is(errKBReadOnly));
  EXPECT_EQ(ro.error().message(), "phân hệ này chỉ đọc: reference");
  auto txt = v.resolveForWrite("wiki/x.txt");
  ASSERT_FALSE(txt);
  EXPECT_TRUE(txt.error().is(errKBOnlyMD));
  // The id of a space alone names no page, so there is nothing to write to.
  EXPECT_FALSE(v.resolveForWrite("wiki"));
  EXPECT_TRUE(v.resolveForWrite("wiki/X.MD"));
  // The home vault makes a missing space folder on the first write.
  EXPECT_FALSE(fs::exists(t.join("home/brain/raw")));
  ASSERT_TRUE(v.resolveForWrite("raw/a.md"));
  struct stat st {};
  ASSERT_EQ(::stat(t.join("home/brain/raw").c_str(), &st), 0);
  // Keeps just the bits for group and others, which must all be clear; a folder made as 0755 would
  // leave 055.
  EXPECT_EQ(st.st_mode & 0777 & ~0700, 0u);

  EnvGuard env(t.join("missing/Sales") + ";" + t.join("missing/Support"));
  KBVault rv = resolveKBVault(t.join("home"));
  // Folders from the variable are not created on a write, unlike those of the home vault: a
  // missing one may be an unplugged drive, and a new folder would hide that.
  auto miss = rv.resolveForWrite("sales/a.md");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().is(errKBRootMissing));
  EXPECT_EQ(miss.error().message(), "thư mục gốc của phân hệ không tồn tại: " + t.join("missing/Sales") +
                                        " — ổ chưa cắm hay đường dẫn đã đổi?");
  // The queue lives under home and not under the configured roots, so it still works and its
  // folder is made here.
  EXPECT_TRUE(rv.resolveForWrite("_pending/p.md"));
  EXPECT_TRUE(fs::is_directory(t.join("home/kb-pending")));
}

TEST(KBVault, UnreachableBlock) {
  // With nothing unreachable the block is empty, so it can be appended to a text without a check.
  // Otherwise it brings its own blank line in front and a newline at the end.
  EXPECT_EQ(kbUnreachableBlock({}), "");
  std::string b = kbUnreachableBlock({"/a", "/b"});
  EXPECT_EQ(b.rfind("\n\n[CẢNH BÁO KHO TRI THỨC]\nKho sau đang KHÔNG TRUY CẬP ĐƯỢC lúc này: /a; /b\n", 0), 0u);
  EXPECT_NE(b.find("ĐỪNG kết luận \"kho chưa có\" và đừng"), std::string::npos);
  EXPECT_EQ(b.back(), '\n');
}

}  // namespace
}  // namespace tv::kb

namespace tv::kb {
namespace {

// The limit is in bytes, and a character is never split: á takes two, so aá cut at 2 gives a, and
// at 3 it fits whole. The literal with \xff is in two pieces because a, b and c would otherwise be
// read as more hex digits.
TEST(KBVault, Clip) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"}, {"aá", 2, "a"}, {"aá", 3, "aá"}, {"\xff" "abc", 2, ""}, {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kbClip(c.in, c.n), c.want) << c.in;
}

}  // namespace
}  // namespace tv::kb
