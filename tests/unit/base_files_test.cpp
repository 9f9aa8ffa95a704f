/*
 * Tests the file helpers against a real file system, each test in its own temporary folder. Atomic
 * writes must leave either the old or the new content under the target name, with the requested
 * mode and no leftover temporary, even when the write or the final rename fails. Limited reads
 * must return the whole file or an error, and folder creation must cope with parents, existing
 * folders and several threads at once.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns only the permission bits. A failed stat gives 0, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Files, AtomicWriteCreatesAndReplacesWithExactMode) {
  TempDir dir;
  std::string path = dir.join("token");
  // A mask of 077 would cut 0644 down to 0600 if the mode were merely passed to open, so the check
  // below can tell the difference.
  mode_t old_mask = ::umask(077);
  ASSERT_OK(writeFileAtomic(path, "first", 0644));
  ::umask(old_mask);
  EXPECT_EQ(modeOf(path), 0644u);  // the mode as given, whatever the umask
  // The length 6 is needed because the literal holds a NUL; without it the string would end after
  // "sec".
  ASSERT_OK(writeFileAtomic(path, std::string("sec\0nd", 6), 0600));
  EXPECT_EQ(*readFileLimited(path, 100), std::string("sec\0nd", 6));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"token"});  // no temporary left

  ASSERT_OK(writeFileAtomic(path, "", 0600));
  EXPECT_EQ(*readFileLimited(path, 100), "");
}

TEST(Files, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::string path = dir.join("state.json");
  ASSERT_OK(writeFileAtomic(path, "old", 0600));

  // A write that fails half-way (file size limit) must not touch the target.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ kills the process by default. Ignored, it lets the oversized write return EFBIG
  // instead.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so the saved value can be restored. The 100000 bytes written next
  // exceed 4096, which makes the write fail part of the way through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = writeFileAtomic(path, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, prev);
  // Asserted only after the limit and the signal handler are back, since a failing ASSERT returns
  // at once and would leave both changed for later tests.
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(errnoOf(e), EFBIG);
  EXPECT_EQ(*readFileLimited(path, 100), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});

  // A folder in the way of the rename.
  fs::create_directory(dir.join("taken"));
  EXPECT_FALSE(writeFileAtomic(dir.join("taken"), "x", 0600).ok());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json", "taken"}));

  Error missing = writeFileAtomic(dir.join("no/such/file"), "x", 0600);
  EXPECT_TRUE(missing.is(ErrNotExist));
  EXPECT_NE(missing.message().find("no/such"), std::string::npos);
}

TEST(Files, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  std::string path = dir.join("doc");
  // The contents differ in both letter and length, so a truncated or mixed read equals neither.
  // Both fit the reader's limit of 1 << 20 bytes.
  const std::string a(512 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_OK(writeFileAtomic(path, a, 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = readFileLimited(path, 1 << 20);
      if (!got || (*got != a && *got != b)) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_OK(writeFileAtomic(path, i % 2 ? a : b, 0600));
  while (reads < 5) std::this_thread::yield();
  // Stopping only after at least five reads keeps the test from passing without the reader having
  // checked anything.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST(Files, ReadFileLimitedBounds) {
  TempDir dir;
  std::ofstream(dir.join("ten")) << "0123456789";
  std::ofstream(dir.join("empty"));
  // The limit is inclusive: ten bytes pass with max 10 and fail with 9. An empty file fits even a
  // limit of 0.
  struct Case {
    std::string name;
    size_t max;
    bool ok;
  } cases[] = {{"ten", 10, true}, {"ten", 100, true}, {"ten", 9, false}, {"ten", 0, false}, {"empty", 0, true}};
  for (const auto& c : cases) {
    auto got = readFileLimited(dir.join(c.name), c.max);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << " max " << c.max;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrFileTooLarge));
      EXPECT_NE(got.error().message().find(dir.join(c.name)), std::string::npos);
    }
  }
  // The largest possible limit must not overflow in size arithmetic.
  EXPECT_EQ(*readFileLimited(dir.join("ten"), SIZE_MAX), "0123456789");

  auto missing = readFileLimited(dir.join("nope"), 10);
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
  std::string deep = dir.join("a/b/c");
  ASSERT_OK(ensureDir(deep + "/", 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir.join("a")), 0700u);
  EXPECT_OK(ensureDir(deep, 0700));  // already there

  // Four threads race to create the same chain; one that finds a folder already made by another
  // must still succeed.
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!ensureDir(dir.join("x/y/z"), 0755).ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);

  std::ofstream(dir.join("file")) << "x";
  Error e = ensureDir(dir.join("file/sub"), 0700);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(errnoOf(e), ENOTDIR);
  // A plain file at the path itself is not accepted as an existing folder, and reports the same
  // code as a file among the parents.
  EXPECT_EQ(errnoOf(ensureDir(dir.join("file"), 0700)), ENOTDIR);
}

}  // namespace
}  // namespace tv
