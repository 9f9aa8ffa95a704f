#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "projects/brain.h"
#include "store/projects.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::projects {
namespace {

namespace fs = std::filesystem;

store::BrainConfig brain(std::string root, std::string mode, std::vector<std::string> dirs, bool raw = false) {
  store::BrainConfig b;
  b.brain_root = std::move(root);
  b.brain_mode = std::move(mode);
  b.published_dirs = std::move(dirs);
  b.legacy_read_raw = raw;
  return b;
}

TEST(ProjectBrain, CleanPublishedDirs) {
  test::TempDir t;
  struct Ok {
    std::vector<std::string> in, want;
  } oks[] = {
      {{"wiki", "Wiki/", "./wiki"}, {"wiki"}},
      {{"wiki/notes", "wiki\\notes"}, {"wiki/notes"}},
      {{".", "a/.."}, {"."}},
      {{}, {"wiki"}},
      {{"  "}, {"."}},
  };
  for (const auto& c : oks) {
    auto r = cleanBrainConfig(brain(" " + t.path() + "/ ", " Managed ", c.in));
    ASSERT_TRUE(r) << ::testing::PrintToString(c.in) << ": " << r.error().message();
    EXPECT_EQ(r->published_dirs, c.want);
    EXPECT_EQ(r->brain_root, t.path());
    EXPECT_EQ(r->brain_mode, "managed");
  }
  struct Bad {
    std::string dir, text;
  } bads[] = {
      {"../x", "published directory \"../x\" must stay inside brain_root"},
      {"a/../../b", "published directory \"a/../../b\" must stay inside brain_root"},
      {"C:foo", "published directory \"C:foo\" must stay inside brain_root"},
      {"/etc", "published directory \"/etc\" must stay inside brain_root"},
      {"raw", "published directory \"raw\" is private; publish curated pages under wiki"},
      {"RAW/x", "published directory \"RAW/x\" is private; publish curated pages under wiki"},
      {"reference", "published directory \"reference\" is private; publish curated pages under wiki"},
      {".git", "published directory \".git\" is private; publish curated pages under wiki"},
  };
  for (const auto& b : bads) {
    auto r = cleanBrainConfig(brain(t.path(), "external", {"wiki", b.dir}));
    ASSERT_FALSE(r) << b.dir;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

TEST(ProjectBrain, CleanSettings) {
  test::TempDir t;
  auto empty = cleanBrainConfig(store::BrainConfig{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(brainConfigEmpty(*empty));
  struct Bad {
    store::BrainConfig in;
    std::string text;
  } bads[] = {
      {brain("", "", {}, true), "brain_mode must be \"managed\" or \"external\""},
      {brain(t.path(), "", {}), "brain_mode must be \"managed\" or \"external\""},
      {brain("rel", "managed", {}), "brain_root must be an absolute path"},
      {brain(t.join("x/../none"), "managed", {}), "brain_root \"" + t.join("none") + "\" is not an existing directory"},
  };
  for (const auto& b : bads) {
    auto r = cleanBrainConfig(b.in);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.text);
  }
}

TEST(ProjectBrain, NewProjectDecidesModeAndSeeds) {
  test::TempDir t;
  fs::create_directories(t.join("empty"));
  auto r = prepareNewProjectBrain(brain(t.join("empty"), "", {"."}));
  ASSERT_OK(r);
  EXPECT_EQ(r->brain_mode, "managed");
  EXPECT_TRUE(fs::exists(t.join("empty/wiki/index.md")));
  EXPECT_TRUE(fs::exists(t.join("empty/CLAUDE.md")));

  // Asking for managed on the seeded folder stores external and writes nothing.
  r = prepareNewProjectBrain(brain(t.join("empty"), "managed", {"."}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->brain_mode, "external");

  fs::create_directories(t.join("hidden"));
  ASSERT_EQ(::close(::creat(t.join("hidden/.keep").c_str(), 0600)), 0);
  r = prepareNewProjectBrain(brain(t.join("hidden"), "", {"."}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->brain_mode, "external");
  EXPECT_FALSE(fs::exists(t.join("hidden/wiki")));

  auto missing = prepareNewProjectBrain(brain(t.join("none"), "", {"."}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("read brain_root \"" + t.join("none") + "\": ", 0), 0u);
  EXPECT_TRUE(prepareNewProjectBrain(store::BrainConfig{}));
  EXPECT_EQ(prepareNewProjectBrain(brain("rel", "", {})).error().message(), "brain_mode must be \"managed\" or \"external\"");
}

TEST(ProjectBrain, SeedManagedRefusesAFolderWithEntries) {
  test::TempDir t;
  ASSERT_EQ(::close(::creat(t.join("notes.txt").c_str(), 0600)), 0);
  auto r = seedManagedProjectBrain(kb::KBVault{t.path(), {}, "project-managed", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "managed Project Brain \"" + t.path() + "\" is not empty");
  fs::create_directories(t.join("wiki"));
  EXPECT_FALSE(*seedManagedProjectBrain(kb::KBVault{t.path(), {}, "project-managed", ""}));
}

std::vector<std::string> names(const kb::KBVault& v) {
  std::vector<std::string> out;
  for (const auto& s : v.spaces) out.push_back(s.name);
  return out;
}

TEST(ProjectBrain, VaultOfAProject) {
  ::unsetenv("TELLVANE_ZALO_KB_DIRS");
  test::TempDir home;
  test::TempDir root;
  fs::create_directories(root.join("wiki"));
  fs::create_directories(root.join("reference"));
  store::Project p;
  p.id = "123";
  p.brain = brain(root.path(), "external", {"wiki", "docs/wiki"}, true);
  kb::KBVault v = resolveProjectKBVault(home.path(), p);
  EXPECT_EQ(v.origin, "project-external");
  EXPECT_EQ(v.root, root.path());
  EXPECT_EQ(v.pending_dir, home.join("kb-pending/123"));
  ASSERT_EQ(names(v), (std::vector<std::string>{"wiki", "wiki-2", "raw", "reference", "_pending"}));
  EXPECT_TRUE(v.spaces[0].exists);
  EXPECT_FALSE(v.spaces[1].exists);
  EXPECT_TRUE(v.spaces[2].writable && v.spaces[2].bot_reads);
  EXPECT_FALSE(v.spaces[3].writable);
  EXPECT_EQ(v.spaces[4].dir, home.join("kb-pending/123"));

  store::Project plain;
  plain.id = "456";
  kb::KBVault hv = resolveProjectKBVault(home.path(), plain);
  EXPECT_EQ(hv.origin, "home");
  EXPECT_EQ(names(hv), (std::vector<std::string>{"wiki", "raw", "_pending"}));
  EXPECT_EQ(hv.spaces.back().dir, home.join("kb-pending/456"));
  EXPECT_EQ(hv.pending_dir, home.join("kb-pending/456"));
}

TEST(ProjectBrain, CompanyDefault) {
  test::TempDir home;
  store::BrainConfig b = defaultCompanyBrain(home.path());
  EXPECT_EQ(b.brain_root, home.join("shared-memory"));
  EXPECT_EQ(b.published_dirs, (std::vector<std::string>{"."}));
  EXPECT_EQ(b.brain_mode, "managed");
  fs::create_directories(home.join("company-brain"));
  b = defaultCompanyBrain(home.path());
  EXPECT_EQ(b.brain_root, home.join("company-brain"));
  EXPECT_EQ(b.published_dirs, (std::vector<std::string>{"wiki"}));
}

}  // namespace
}  // namespace tv::projects
