/*
 * Seeds knowledge vaults in temporary folders and checks what lands on disk. seedKBVault returns a
 * result that holds a bool: the result itself fails on an error, while a held false means nothing
 * was seeded, so the tests read the two levels separately. The presence of the wiki folder decides
 * whether a managed or home vault is seeded, and a file that already exists keeps its text. The
 * last test goes through kbVaultNow, which hands back spaces that already exist.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "kb/page.h"
#include "kb/seed.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFolders = {"wiki",          "wiki/sources", "wiki/entities",
                                           "wiki/concepts", "wiki/topics",  "wiki/analyses",
                                           "raw",           "raw/assets",   "reference"};

KBVault managed(const std::string& root) {
  return KBVault{root, {}, "project-managed", ""};
}

TEST(KBSeed, StarterVaultLayout) {
  test::TempDir t;
  auto seeded = seedKBVault(managed(t.path()));
  ASSERT_OK(seeded);
  EXPECT_TRUE(*seeded);
  for (const auto& f : kFolders) {
    EXPECT_TRUE(fs::is_directory(t.join(f))) << f;
    // The mask keeps the nine rwx bits, which must come to exactly 0700; a folder made as 0755
    // would fail here.
    EXPECT_EQ(fs::status(t.join(f)).permissions() & fs::perms::all, fs::perms::owner_all) << f;
  }
  // Sizes are in bytes and pin the starter texts, so an edit to a text must change its number too.
  EXPECT_EQ(fs::file_size(t.join("CLAUDE.md")), 3194u);
  EXPECT_EQ(fs::file_size(t.join("log.md")), 130u);
  EXPECT_EQ(fs::file_size(t.join("wiki/index.md")), 305u);
  EXPECT_EQ(readFileLimited(t.join("CLAUDE.md"), 1 << 20)->rfind("# CLAUDE.md — sơ đồ kho tri thức\n", 0), 0u);

  KBNode index = parseKBNode("wiki/index.md", *readFileLimited(t.join("wiki/index.md"), 1 << 20));
  EXPECT_EQ(index.parse_err, "");
  EXPECT_EQ(index.name, "Mục lục");
  EXPECT_EQ(index.kind, "topics");
  EXPECT_EQ(index.short_line, "có những trang gì trong kho này");
  EXPECT_NE(index.body.find(std::string(kbStarterIndexPlaceholder())), std::string::npos);

  // Seeded once: a second call finds the wiki and does nothing.
  EXPECT_FALSE(*seedKBVault(managed(t.path())));
}

TEST(KBSeed, ReseedKeepsWhatExists) {
  test::TempDir t;
  ASSERT_TRUE(seedKBVault(managed(t.path())));
  // The wiki is still there, so one missing file does not start a new seeding.
  fs::remove(t.join("CLAUDE.md"));
  EXPECT_FALSE(*seedKBVault(managed(t.path())));
  EXPECT_FALSE(fs::exists(t.join("CLAUDE.md")));

  ASSERT_OK(writeFileAtomic(t.join("CLAUDE.md"), "mine", 0600));
  fs::remove_all(t.join("wiki"));
  EXPECT_TRUE(*seedKBVault(managed(t.path())));
  EXPECT_EQ(*readFileLimited(t.join("CLAUDE.md"), 100), "mine");
  EXPECT_TRUE(fs::exists(t.join("wiki/index.md")));
  EXPECT_TRUE(fs::is_directory(t.join("wiki/analyses")));
}

TEST(KBSeed, OnlyManagedAndHomeVaults) {
  test::TempDir t;
  for (const char* origin : {"roots", "split", "project-external", ""}) {
    EXPECT_FALSE(*seedKBVault(KBVault{t.path(), {}, origin, ""})) << origin;
  }
  // An empty root is turned down even for the home origin, with a false value and not an error.
  EXPECT_FALSE(*seedKBVault(KBVault{"", {}, "home", ""}));
  EXPECT_TRUE(fs::is_empty(t.path()));
  // The home vault's root is created when missing.
  EXPECT_TRUE(*seedKBVault(KBVault{t.join("home/brain"), {}, "home", ""}));
  EXPECT_TRUE(fs::exists(t.join("home/brain/log.md")));
}

TEST(KBSeed, NeverWritesThroughALinkOutOfTheRoot) {
  test::TempDir t;
  fs::create_directories(t.join("vault"));
  fs::create_directories(t.join("elsewhere"));
  // raw/assets would land in elsewhere through this link, so seeding has to fail before making it.
  fs::create_directory_symlink(t.join("elsewhere"), t.join("vault/raw"));
  auto seeded = seedKBVault(KBVault{t.join("vault"), {}, "home", ""});
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().message().rfind("dựng kho tri thức: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(t.join("elsewhere")));
}

TEST(KBSeed, VaultNowSeedsTheHomeVault) {
  ::unsetenv("TELLVANE_ZALO_KB_DIRS");
  test::TempDir home;
  auto log = Logger::discard();
  KBVault v = kbVaultNow(home.path(), *log);
  EXPECT_TRUE(fs::exists(home.join("brain/wiki/index.md")));
  ASSERT_GE(v.spaces.size(), 4u);
  EXPECT_EQ(v.spaces[2].name, "reference");
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(v.spaces[i].exists) << v.spaces[i].name;
}

}  // namespace
}  // namespace tv::kb
