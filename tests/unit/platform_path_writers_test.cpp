// The walk from "/" to a file that tells who besides this user could change
// what a path leads to: links resolved the way the kernel resolves them
// (relative ones, "..", links to links), and the walk's own failures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/path_writers.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

TEST(PathWriters, LinksResolveAsTheKernelResolvesThem) {
  test::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.join("a/b").c_str(), 0755), 0);
  test::writeFile(tmp.join("a/b/prog"), "x");
  ASSERT_EQ(::symlink("a/b", tmp.join("to-b").c_str()), 0);          // a relative link to a folder
  ASSERT_EQ(::symlink("../b/prog", tmp.join("a/b/up").c_str()), 0);  // ".." inside a link
  // A link to a link.
  ASSERT_EQ(::symlink(tmp.join("to-b/up").c_str(), tmp.join("twice").c_str()), 0);
  ASSERT_EQ(::symlink("loop", tmp.join("loop").c_str()), 0);
  char real_tmp[PATH_MAX];
  ASSERT_NE(::realpath(tmp.path().c_str(), real_tmp), nullptr);
  const std::string want = std::string(real_tmp) + "/a/b/prog";
  for (const std::string& p : {tmp.join("a/b/prog"), tmp.join("to-b/prog"), tmp.join("to-b/up"), tmp.join("twice"),
                               tmp.join("a/./b/../b/prog")}) {
    auto w = pathWriters(p);
    ASSERT_OK(w) << p;
    EXPECT_EQ(w->real, want) << p;
    EXPECT_FALSE(w->other) << p << ": " << w->other->path;
  }
  // "to-b/.." is the folder that holds b (a), as the kernel reads it, not
  // the one that holds the link.
  auto up = pathWriters(tmp.join("to-b/../b/prog"));
  ASSERT_OK(up);
  EXPECT_EQ(up->real, want);
  EXPECT_EQ(::access(tmp.join("to-b/../b/prog").c_str(), F_OK), 0) << "the kernel agrees";

  auto loop = pathWriters(tmp.join("loop"));
  ASSERT_FALSE(loop) << loop->real;
  EXPECT_EQ(errnoOf(loop.error()), ELOOP) << loop.error().message();
  auto none = pathWriters(tmp.join("a/none"));
  ASSERT_FALSE(none) << none->real;
  EXPECT_TRUE(none.error().is(ErrNotExist)) << none.error().message();
  auto through_file = pathWriters(tmp.join("a/b/prog/x"));
  ASSERT_FALSE(through_file) << through_file->real;
  EXPECT_EQ(errnoOf(through_file.error()), ENOTDIR) << through_file.error().message();
  auto relative = pathWriters("relative/prog");
  EXPECT_FALSE(relative) << relative->real;
}

}  // namespace
}  // namespace tv::platform
