// Who may write, as the walk tells it: a file or folder that only its group
// may write is told apart from one that every user may write, with the group
// it belongs to, and a group is named as the system names it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/path_writers.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

TEST(PathWritersGroup, OnlyTheGroupWritingIsToldApartFromEveryUserWriting) {
  struct Case {
    const char* what;
    mode_t folder_mode, file_mode;
    OtherWriter::Why why;
    bool folder, group_only;
  };
  const Case cases[] = {
      {"a file the group may write", 0755, 0664, OtherWriter::Why::kWritable, false, true},
      {"a file all may write", 0755, 0646, OtherWriter::Why::kWritable, false, false},
      {"a file the group and all may write", 0755, 0666, OtherWriter::Why::kWritable, false, false},
      {"a folder the group may write", 0775, 0644, OtherWriter::Why::kOpenFolder, true, true},
      {"a folder all may write", 0757, 0644, OtherWriter::Why::kOpenFolder, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const std::string dir = tmp.join("d"), file = tmp.join("d/f");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    test::writeFile(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder_mode), 0);
    struct stat st {};
    ASSERT_EQ(::stat(c.folder ? dir.c_str() : file.c_str(), &st), 0);
    auto w = pathWriters(file);
    ASSERT_OK(w);
    ASSERT_TRUE(w->other);
    EXPECT_EQ(w->other->why, c.why);
    EXPECT_EQ(w->other->path, c.folder ? dir : file);
    EXPECT_EQ(w->other->group_only, c.group_only);
    EXPECT_EQ(w->other->group, st.st_gid);
  }
}

TEST(PathWritersGroup, AGroupIsNamedAsTheSystemNamesIt) {
  const struct group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(groupName(::getegid()), mine->gr_name);
  // A number no group has (the largest before the kernel's "no group").
  gid_t none = 4294967294u;
  while (::getgrgid(none) != nullptr) --none;
  EXPECT_EQ(groupName(none), "gid " + std::to_string(none));
}

}  // namespace
}  // namespace tv::platform
