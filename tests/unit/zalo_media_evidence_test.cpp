// Evidence copies before a moderation delete: their names, the byte limit,
// a link or a swapped file refused, and never a partial file left behind.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "zalo/media_cache.h"
#include "zalo/media_evidence.h"

namespace tv::zalo {
namespace {

namespace fs = std::filesystem;

// Checks the copy of a cached media file that is kept as evidence. saveZcaDeleteEvidence puts it
// under zalo-deleted in the home folder, in the same keyed account and conversation folders as the
// cache, and joins a number with the evidence name. copyZcaEvidence takes the result of an earlier
// lstat and refuses a file that changed since. A row without media, or whose file is gone,
// succeeds with an empty path; a link, a folder or an oversized file is an error and leaves
// nothing behind.
TEST(ZaloEvidence, NamesKeepSafeCharacters) {
  struct Case {
    std::string msg_id, path, name;
  };
  const std::vector<Case> cases = {
      {"7f:ab/cd", "C:\\cache\\x\\photo.JPG", "7f_ab_cd.jpg"},
      {"m1", "a.b\\file", "m1.bin"},
      {"m1", "/cache/a.b/file", "m1.bin"},
      {std::string(100, 'z'), "/c/x.png", std::string(80, 'z') + ".png"},
      {"đ/ả", "/c/x.tar.gz", "___.gz"},  // one "_" per character, however many bytes
      {"", "/c/x.webp?x=1", "tin.webp_x_1"},
      {"m", "/c/x.abcdefghijkl", "m.abcdefghij"},
      {"m", "/c/x.", "m.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaEvidenceName(c.msg_id, c.path), c.name) << c.msg_id << " " << c.path;
}

class ZaloEvidenceCopy : public ::testing::Test {
 protected:
  // A cached file of `size` bytes and its inbox row.
  store::ZaloInboxMessage cached(size_t size, const std::string& name = "m1-0123abcd.jpg") {
    fs::create_directories(cache_.join("c"));
    const std::string path = cache_.join("c/" + name);
    test::writeFile(path, std::string(size, 'x'));
    store::ZaloInboxMessage row;
    row.account_id = "1001";
    row.thread_id = "2002";
    // The colon is not allowed in an evidence name, so the copy is expected to be called m_1.
    row.msg_id = "m:1";
    row.media_path = path;
    return row;
  }
  std::string evidenceDir() const {
    return home_.path() + "/zalo-deleted/" + zcaMediaKey("1001") + "/" + zcaMediaKey("2002");
  }
  size_t filesInEvidence() const {
    // A refusal can come before the folder is made, and iterating a missing folder would throw, so
    // that counts as zero files.
    if (!fs::exists(evidenceDir())) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(evidenceDir()), fs::directory_iterator()));
  }

  test::TempDir home_, cache_;
  test::CapturedLog log_;
};

TEST_F(ZaloEvidenceCopy, ExactlyTheLimitIsCopiedWithItsDigest) {
  auto row = cached(5);
  auto got = saveZcaDeleteEvidence(home_.path(), *log_.logger, 42, row, 5);
  ASSERT_OK(got);
  EXPECT_EQ(got->path, evidenceDir() + "/42-m_1.jpg");
  EXPECT_EQ(test::readFile(got->path), "xxxxx");
  EXPECT_EQ(got->sha256, "eaf16bc07968e013f3f94ab1342472434a39fc3475f11cf341a6c3965974f8e9");
  struct stat st {};
  ASSERT_EQ(::stat(evidenceDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry shows that no temporary file stays beside the finished copy.
  EXPECT_EQ(filesInEvidence(), 1u);
}

TEST_F(ZaloEvidenceCopy, RefusalsLeaveNoFileBehind) {
  struct Case {
    const char* what;
    std::function<store::ZaloInboxMessage()> row;
    std::string error;
  };
  // The rows are built by functions when their case runs. Each one writes the same cached path, so
  // building them up front would leave the first case with the last size, 1 byte instead of 6.
  const std::vector<Case> cases = {
      {"one byte over the limit", [&] { return cached(6); }, "tệp media vượt trần 5 byte"},
      {"a link to a regular file",
       [&] {
         auto row = cached(3);
         // The target is a regular file of 3 bytes, within the limit of 5, so only the link itself
         // can cause the refusal.
         fs::create_symlink(row.media_path, cache_.join("c/link-0123abcd.jpg"));
         row.media_path = cache_.join("c/link-0123abcd.jpg");
         return row;
       },
       "tệp media " + cache_.join("c/link-0123abcd.jpg") + " không phải tệp thường"},
      {"a folder",
       [&] {
         auto row = cached(1);
         row.media_path = cache_.join("c");
         return row;
       },
       "tệp media " + cache_.join("c") + " không phải tệp thường"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = saveZcaDeleteEvidence(home_.path(), *log_.logger, 7, c.row(), 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(filesInEvidence(), 0u);
  }
}

TEST_F(ZaloEvidenceCopy, AFileSwappedAfterTheCheckIsRefused) {
  auto row = cached(3);
  struct stat examined {};
  ASSERT_EQ(::lstat(row.media_path.c_str(), &examined), 0);
  test::writeFile(cache_.join("c/other"), "yyy");
  // The rename puts another file under the same path. Both hold 3 bytes, so the size cannot give
  // the swap away.
  fs::rename(cache_.join("c/other"), row.media_path);
  fs::create_directories(cache_.join("out"));
  auto got = copyZcaEvidence(row.media_path, examined, cache_.join("out/1-m.jpg"), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tệp media " + row.media_path + " đổi giữa lúc kiểm và lúc mở");
  EXPECT_TRUE(fs::is_empty(cache_.join("out")));
}

TEST_F(ZaloEvidenceCopy, NoMediaIsNoEvidence) {
  store::ZaloInboxMessage none;
  auto empty = saveZcaDeleteEvidence(home_.path(), *log_.logger, 1, none, 5);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->path, "");

  auto gone = cached(1);
  // A file that has vanished does not block the delete: the result is a success with no path, and
  // the log says that only metadata is kept.
  fs::remove(gone.media_path);
  auto vanished = saveZcaDeleteEvidence(home_.path(), *log_.logger, 1, gone, 5);
  ASSERT_OK(vanished);
  EXPECT_EQ(vanished->path, "");
  EXPECT_NE(log_.text().find("sổ chỉ giữ siêu dữ liệu"), std::string::npos);

  // The cached file is valid here, so the blank home folder alone makes this an error.
  auto blank = saveZcaDeleteEvidence("  ", *log_.logger, 1, cached(1), 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "chưa có thư mục cấu hình TellVane");
}

}  // namespace
}  // namespace tv::zalo
