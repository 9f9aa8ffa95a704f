#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base_tempdir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Files, AtomicWriteCreatesAndReplacesWithExactMode) {
  TempDir dir;
  std::string path = dir.file("token");
  mode_t old_mask = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "first", 0644).ok());
  ::umask(old_mask);
  EXPECT_EQ(modeOf(path), 0644u);  // the mode as given, whatever the umask
  ASSERT_TRUE(writeFileAtomic(path, std::string("sec\0nd", 6), 0600).ok());
  EXPECT_EQ(*readFileLimited(path, 100), std::string("sec\0nd", 6));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"token"});  // no temporary left

  ASSERT_TRUE(writeFileAtomic(path, "", 0600).ok());
  EXPECT_EQ(*readFileLimited(path, 100), "");
}

TEST(Files, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string path = dir.file("state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600).ok());

  // A write that fails half-way (file size limit) must not touch the target.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = writeFileAtomic(path, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, prev);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(errnoOf(e), EFBIG);
  EXPECT_EQ(*readFileLimited(path, 100), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  // A folder in the way of the rename.
  fs::create_directory(dir.file("taken"));
  EXPECT_FALSE(writeFileAtomic(dir.file("taken"), "x", 0600).ok());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json", "taken"}));

  Error missing = writeFileAtomic(dir.file("no/such/file"), "x", 0600);
  EXPECT_TRUE(missing.is(ErrNotExist));
  EXPECT_NE(missing.message().find("no/such"), std::string::npos);
}

TEST(Files, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  std::string path = dir.file("doc");
  const std::string a(512 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a, 0600).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = readFileLimited(path, 1 << 20);
      if (!got || (*got != a && *got != b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writeFileAtomic(path, i % 2 ? a : b, 0600).ok());
  while (reads < 5) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Files, ReadFileLimitedBounds) {
  TempDir dir;
  std::ofstream(dir.file("ten")) << "0123456789";
  std::ofstream(dir.file("empty"));
  struct Case {
    std::string name;
    size_t max;
    bool ok;
  } cases[] = {{"ten", 10, true}, {"ten", 100, true}, {"ten", 9, false}, {"ten", 0, false}, {"empty", 0, true}};
  for (const auto& c : cases) {
    auto got = readFileLimited(dir.file(c.name), c.max);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " max " << c.max;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrFileTooLarge));
      EXPECT_NE(got.error().message().find(dir.file(c.name)), std::string::npos);
    }
  }
  EXPECT_EQ(*readFileLimited(dir.file("ten"), SIZE_MAX), "0123456789");

  auto missing = readFileLimited(dir.file("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_FALSE(readFileLimited(dir.path(), 10));  // a folder

  // Files that report no size, like those of /proc, are read whole.
  auto status = readFileLimited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST(Files, EnsureDirCreatesParents) {
  TempDir dir;
  std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(ensureDir(deep + "/", 0700).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir.file("a")), 0700u);
  EXPECT_TRUE(ensureDir(deep, 0700).ok());  // already there

  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!ensureDir(dir.file("x/y/z"), 0755).ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);

  std::ofstream(dir.file("file")) << "x";
  Error e = ensureDir(dir.file("file/sub"), 0700);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(errnoOf(e), ENOTDIR);
  EXPECT_EQ(errnoOf(ensureDir(dir.file("file"), 0700)), ENOTDIR);
}

}  // namespace
}  // namespace tv
