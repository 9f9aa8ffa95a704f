/*
 * Stores earlier copies of a page under a temporary home folder and reads them back. A copy goes
 * in either as bytes through backupKBBytes or from a file through backupKBNode; kbHistoryDir gives
 * the folder that belongs to a page id and a vault, and kbHistoryVersions turns that folder into
 * nodes. The tests also look at the folder itself, since its file names carry the order of the
 * copies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "kb/history.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::kb {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order. History names begin with a fixed-width time, so sorting
// them as text sorts them by age.
std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct KBHistory : ::testing::Test {
  test::TempDir home;
  std::shared_ptr<Logger> logp = Logger::discard();
  // Bound to *logp, so logp must stay declared above it.
  Logger& log = *logp;
  KBVault vault() const {
    KBVault v;
    v.root = home.join("brain/");
    return v;
  }
};

TEST_F(KBHistory, KeepsTheTwentyNewestInTimeOrder) {
  const Time t0 = Time::fromUnix(1700000000, 5);
  // The copies are one nanosecond apart, so only the fraction in the name can order them. The 21st
  // pushes out v0.
  for (int i = 0; i < 21; ++i)
    ASSERT_OK(backupKBBytes(home.path(), "wiki/a.md", vault(), "v" + std::to_string(i), log,
                            Time::fromUnixNano(t0.unixNano() + i)));
  const std::string dir = kbHistoryDir(home.path(), "wiki/a.md", vault());
  std::vector<std::string> names = files(dir);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), kbHistoryName(Time::fromUnixNano(t0.unixNano() + 1), "v1"));
  // t0 ends in 5 nanoseconds and v1 was stored one later, hence the fraction 000000006.
  EXPECT_EQ(names.front().substr(0, 26), "20231114T221320.000000006-");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto versions = kbHistoryVersions(home.path(), "wiki/a.md", vault());
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->size(), 20u);
  EXPECT_EQ((*versions)[0].body, "v20");  // newest first
  EXPECT_EQ((*versions)[19].body, "v1");
  EXPECT_EQ((*versions)[0].id, "wiki/a.md");
  EXPECT_FALSE((*versions)[0].writable);
}

TEST_F(KBHistory, KeysSeparateVaultsAndSkipOversizedCopies) {
  KBVault other;
  other.root = home.join("company");
  ASSERT_OK(backupKBBytes(home.path(), "wiki/a.md", vault(), "home", log));
  EXPECT_NE(kbHistoryDir(home.path(), "wiki/a.md", vault()), kbHistoryDir(home.path(), "wiki/a.md", other));
  // A page without copies gives an empty list, not an error.
  auto none = kbHistoryVersions(home.path(), "wiki/a.md", other);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The backup above must come first, because it creates this folder. The year 9999 would make
  // this the newest entry, yet at 270337 bytes, one more than 262144 + 8192, it is left out while
  // the rest is still listed.
  std::ofstream(kbHistoryDir(home.path(), "wiki/a.md", vault()) + "/99990101T000000.000000000-abcdefabcdef.md")
      << std::string(270337, 'x');
  auto listed = kbHistoryVersions(home.path(), "wiki/a.md", vault());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].body, "home");
}

TEST_F(KBHistory, RefusesFoldersAndOversizedPages) {
  fs::create_directories(home.join("brain/wiki/d.md"));
  std::ofstream(home.join("big.md")) << std::string(270337, 'x');
  // A folder named like a page and a file that is too big get the same message.
  for (const std::string& p : {home.join("brain/wiki/d.md"), home.join("big.md")}) {
    Error e = backupKBNode(home.path(), "wiki/x.md", p, vault(), log);
    EXPECT_EQ(e.message(), "bản cũ không phải tài liệu có kích thước hợp lệ") << p;
  }
  EXPECT_FALSE(backupKBNode(home.path(), "wiki/x.md", home.join("missing.md"), vault(), log).ok());
}

}  // namespace
}  // namespace tv::kb
