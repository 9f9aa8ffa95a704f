// The confined root: no operation follows a link or ".." out of it, whatever
// a caller checked before, and modes are the ones asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/rooted.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;

// Flattens a Result to its Error, so that calls yielding a value and calls returning a plain Error
// fit one table. A success becomes a default Error, which the table's ok() check then reports as a
// confinement failure.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Two sibling folders: tmp is the root under test, outside holds what must never be reached. One
// link leads to the outside folder (lnk) and one to a file in it (flink), so a link can be met
// both midway and as the last name of a path.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(outside.join("secret")) << "outside";
    fs::create_directories(tmp.join("in"));
    std::ofstream(tmp.join("in/f")) << "inside";
    fs::create_symlink(outside.path(), tmp.join("lnk"));
    fs::create_symlink(outside.join("secret"), tmp.join("flink"));
    auto r = Root::open(tmp.path());
    // A fatal failure here makes gtest skip the test body, so the tests may use root without
    // checking it for null.
    ASSERT_OK(r);
    root = std::make_unique<Root>(std::move(*r));
  }
  test::TempDir tmp, outside;
  // Filled in SetUp because a Root comes out of Root::open as a Result. Declared after the
  // folders, so it is destroyed before they are.
  std::unique_ptr<Root> root;
};

TEST_F(RootTest, NoOperationLeadsOutThroughALink) {
  // Taken before the cases run, since an error alone does not prove confinement: an operation
  // could change the outside folder and still report a failure.
  const auto before = test::treeSnapshot(outside.path());
  struct Case {
    std::string what;
    std::function<Error()> op;
  } cases[] = {
      {"open below a link", [&] { return errorOf(root->openRead("lnk/secret")); }},
      {"open a final link", [&] { return errorOf(root->openRead("flink")); }},
      {"lstat below a link", [&] { return errorOf(root->lstat("lnk/secret")); }},
      {"create below a link", [&] { return errorOf(root->createExclusive("lnk/new", 0644)); }},
      {"create over a final link", [&] { return errorOf(root->createExclusive("flink", 0644)); }},
      {"mkdir below a link", [&] { return root->mkdir("lnk/d", 0755); }},
      {"mkdirAll below a link", [&] { return root->mkdirAll("lnk/d/e", 0755); }},
      {"write below a link", [&] { return root->writeFile("lnk/w", "x", 0644); }},
      {"write through a final link", [&] { return root->writeFile("flink", "x", 0644); }},
      {"remove below a link", [&] { return root->remove("lnk/secret"); }},
      {"rename from below a link", [&] { return root->rename("lnk/secret", "in/got"); }},
      {"rename to below a link", [&] { return root->rename("in/f", "lnk/secret"); }},
      {"no-replace rename to below a link", [&] { return root->renameNoReplace("in/f", "lnk/put"); }},
      {"link from below a link", [&] { return root->link("lnk/secret", "in/hard"); }},
      {"link to below a link", [&] { return root->link("in/f", "lnk/hard"); }},
      {"dot-dot", [&] { return errorOf(root->openRead("in/../../x")); }},
      {"absolute", [&] { return errorOf(root->lstat("/etc/passwd")); }},
  };
  // The cases share one tree and none may change it. The check does not stop the loop, so one run
  // names every case that got through.
  for (const Case& c : cases) {
    Error e = c.op();
    EXPECT_FALSE(e.ok()) << c.what;
  }
  EXPECT_EQ(test::treeSnapshot(outside.path()), before);
  // in/f is the source of the rename and link cases; a refused rename must leave it in place with
  // its text.
  EXPECT_EQ(test::readFile(tmp.join("in/f")), "inside");
  // A final link is itself a name inside the root: lstat sees the link.
  auto st = root->lstat("flink");
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

TEST_F(RootTest, ModesAreExactDespiteTheUmask) {
  // Under 077 a plain create with 0644 would give 0600, and a mkdir with 0755 would give 0700, so
  // the modes below show that the mask was overcome. The mask belongs to the whole process, hence
  // it is put back before any assertion can return early.
  mode_t old = ::umask(077);
  auto f = root->createExclusive("in/new", 0644);
  Error d = root->mkdir("in/dir", 0755);
  ::umask(old);
  ASSERT_OK(f);
  ASSERT_OK(d);
  EXPECT_EQ(fs::status(tmp.join("in/new")).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(tmp.join("in/dir")).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(errnoOf(root->createExclusive("in/new", 0644).error()), EEXIST);
  // mkdir makes only the last name: in/missing does not exist, so the call fails instead of
  // creating the parent.
  EXPECT_EQ(errnoOf(root->mkdir("in/missing/x", 0755)), ENOENT);
}

TEST_F(RootTest, NoReplaceRenameLeavesAnExistingDestination) {
  std::ofstream(tmp.join("in/g")) << "other";
  // Both files are read back afterwards, because a refusal must neither overwrite the destination
  // nor lose the source.
  EXPECT_EQ(errnoOf(root->renameNoReplace("in/f", "in/g")), EEXIST);
  EXPECT_EQ(test::readFile(tmp.join("in/f")), "inside");
  EXPECT_EQ(test::readFile(tmp.join("in/g")), "other");
  ASSERT_OK(root->renameNoReplace("in/f", "in/h"));
  EXPECT_FALSE(fs::exists(tmp.join("in/f")));
  EXPECT_EQ(test::readFile(tmp.join("in/h")), "inside");
  // At this point the folder holds g and h, so the link meets a taken name just as the rename did.
  EXPECT_EQ(errnoOf(root->link("in/h", "in/g")), EEXIST);
  // The same inside one open folder.
  auto in = openDirBeneath(root->dir(), "in", false, 0);
  ASSERT_OK(in);
  EXPECT_EQ(errnoOf(publishNoReplaceAt(*in, "h", "g")), EEXIST);
  EXPECT_EQ(test::readFile(tmp.join("in/g")), "other");
  ASSERT_OK(publishNoReplaceAt(*in, "h", "k"));
  EXPECT_FALSE(fs::exists(tmp.join("in/h")));
  EXPECT_EQ(test::readFile(tmp.join("in/k")), "inside");
}

TEST_F(RootTest, ReadsEntriesUpToACount) {
  for (int i = 0; i < 5; ++i) std::ofstream(tmp.join("in/n" + std::to_string(i))) << i;
  // openRead also opens a folder, and the descriptor it gives is what readDirEntries lists from.
  auto d = root->openRead("in");
  ASSERT_OK(d);
  auto some = readDirEntries(*d, 3);
  ASSERT_OK(some);
  EXPECT_EQ(some->size(), 3u);
  // The same descriptor after a partial read: had the second call gone on from there, it would
  // return at most the 3 entries left of 6.
  auto all = readDirEntries(*d, 100);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 6u);  // f and n0..n4, read again from the start
  auto file = root->openRead("in/f");
  ASSERT_OK(file);
  // A regular file has no entries to list, and that must be an error rather than an empty list.
  EXPECT_FALSE(readDirEntries(*file, 10).has_value());
}

TEST_F(RootTest, OpeningAPipeDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo(tmp.join("in/pipe").c_str(), 0600), 0);
  // A plain read-only open of a pipe blocks until someone opens it for writing, and nobody does
  // here. If openRead waited, this test would hang instead of failing.
  auto p = root->openRead("in/pipe");
  ASSERT_OK(p);
  auto st = statFd(*p);
  ASSERT_OK(st);
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
}

}  // namespace
}  // namespace tv::platform
