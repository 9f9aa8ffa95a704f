/*
 * Checks the two rules a project must pass before use: its name is trimmed and then accepted or
 * refused with a message, and its path must be absolute and name an existing directory. Both are
 * compared by exact message, so the tables fix the wording as well as the decision.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "projects/names.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::projects {
namespace {

TEST(ProjectNames, CleanTable) {
  struct Case {
    std::string in;
    // An empty text in an accepted row means that only the acceptance is checked. The row of 64
    // Vietnamese letters uses this: it is 192 bytes long yet within the limit of 64 characters.
    std::string want;  // cleaned name, or the error text
    bool ok;
  } cases[] = {
      {"  web app \t", "web app", true},
      {std::string(64, 'a'), std::string(64, 'a'), true},
      {std::string(65, 'a'), "tên dự án dài 65 ký tự, tối đa 64", false},
      // Vietnamese letters count as one character each, not by bytes.
      {[] { std::string s; for (int i = 0; i < 64; ++i) s += "ữ"; return s; }(), "", true},
      {"Dự Án", "Dự Án", true},
      {"   ", "tên dự án không được để trống", false},
      {".", "tên dự án không được là \".\"", false},
      {"..", "tên dự án không được là \"..\"", false},
      {"a/b", "tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới", false},
      {"a\\b", "tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới", false},
      // The slash rule comes before the hidden-character rule.
      {"a/\tb", "tên dự án không được chứa \"/\" hay \"\\\" — thư mục là ô riêng bên dưới", false},
      {"a\tb", "tên dự án chứa ký tự ẩn (U+0009)", false},
      {"a\u200bb", "tên dự án chứa ký tự ẩn (U+200B)", false},
      {"a\u00adb", "tên dự án chứa ký tự ẩn (U+00AD)", false},
      {"a\u0085b", "tên dự án chứa ký tự ẩn (U+0085)", false},
      {"a\ufeffb", "tên dự án chứa ký tự ẩn (U+FEFF)", false},
  };
  for (const auto& c : cases) {
    auto r = cleanProjectName(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      if (!c.want.empty()) {
        EXPECT_EQ(*r, c.want);
      }
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ProjectNames, Paths) {
  test::TempDir t;
  EXPECT_OK(checkProjectPath(t.path()));
  EXPECT_EQ(checkProjectPath("rel/dir").message(), "path must be absolute");
  // An empty path counts as relative, so it gets the message about absolute paths and not the one
  // about a missing directory.
  EXPECT_EQ(checkProjectPath("").message(), "path must be absolute");
  // The returned message is the same for a missing path and for a plain file. The optional second
  // argument receives the underlying cause.
  Error why;
  EXPECT_EQ(checkProjectPath(t.join("none"), &why).message(), "path \"" + t.join("none") + "\" is not an existing directory");
  EXPECT_TRUE(why.is(ErrNotExist));
  // If creat fails it returns -1, and close then fails as well, so this one check covers both
  // calls.
  ASSERT_EQ(::close(::creat(t.join("f").c_str(), 0600)), 0);
  EXPECT_EQ(checkProjectPath(t.join("f")).message(), "path \"" + t.join("f") + "\" is not an existing directory");
}

}  // namespace
}  // namespace tv::projects
