// The path rules of the project-file routes: what a client's path may be,
// links on the way, the revision token and a download's file name.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "projectfiles/paths.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::projectfiles {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutside = "Đường dẫn phải nằm trong dự án";
constexpr const char* kInternal = "Không truy cập thư mục nội bộ hoặc đường dẫn vượt dự án";
constexpr const char* kRoot = "Chọn file, không chọn thư mục gốc";

TEST(ProjectFilePath, RefusesAndCleans) {
  struct Case {
    std::string path;
    bool allow_root;
    std::string want;   // the cleaned path when it passes
    std::string error;  // the refusal otherwise
  } cases[] = {
      {"sub/../x", false, "", kInternal},
      {"../x", false, "", kOutside},
      {"..", true, "", kOutside},
      {"C:/x", false, "", kOutside},
      {"a:b", false, "", kOutside},
      // No name resolves to a device here: Windows device names are names.
      {"nul", false, "nul", ""},
      {"nul.txt", false, "nul.txt", ""},
      {"src/CON.txt", false, "src/CON.txt", ""},
      {"AUX.c", false, "AUX.c", ""},
      {"con.h", false, "con.h", ""},
      {"com1", false, "com1", ""},
      {"com1.log", false, "com1.log", ""},
      {"LPT\xc2\xb9", false, "LPT\xc2\xb9", ""},
      {"aux  ", false, "aux  ", ""},
      {"conin$", false, "conin$", ""},
      {"nul:x", false, "", kOutside},
      {"nul/..", false, "", kInternal},
      {std::string("a\0b", 3), false, "", kOutside},
      {"/etc/passwd", false, "", kOutside},
      {"\\etc", false, "", kOutside},
      {"", false, "", kOutside},
      {".GIT/config", false, "", kInternal},
      {"src/.Tellvane/x", false, "", kInternal},
      {".tellvane-edit-abc", false, "", kInternal},
      {"a/.TELLVANE-FILE-TRASH/x", false, "", kInternal},
      {".", false, "", kRoot},
      {"a/..", false, "", kInternal},
      {".github/x", false, ".github/x", ""},
      {"my.git", false, "my.git", ""},
      {"console", false, "console", ""},
      {"com10", false, "com10", ""},
      {"a\\b//c/.", false, "a/b/c", ""},
      {"", true, ".", ""},
      {".", true, ".", ""},
      {"./", true, ".", ""},
      {"Ảnh/tệp.md", false, "Ảnh/tệp.md", ""},
      {std::string(2048, 'a'), false, std::string(2048, 'a'), ""},
      {std::string(2049, 'a'), false, "", "Đường dẫn quá dài (tối đa 2048 byte)"},
  };
  for (const Case& c : cases) {
    auto got = projectFilePath(c.path, c.allow_root);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path << " passed as " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }
}

// A listing checks each entry's name alone; it must answer as the whole
// path's check does, in the root and below it.
TEST(ProjectEntryCheck, AgreesWithTheWholePath) {
  const std::string names[] = {
      "a.c", "my.git", ".github", ".git", ".GIT", ".Tellvane", ".tellvane-file-trash", ".tellvane-edit-1", "CON",
      "con.txt", "COM1", "lpt9.log", "a:b", std::string("a\0b", 3), "a\\b", "\\x", "x\\", ".\\", ".\\.",
      "a\\..\\b", "a\\.git", "nul\\x", "a\\\\b", "..", std::string(2040, 'n'), std::string(2048, 'n'),
      std::string(2049, 'n'), "",
  };
  for (std::string_view folder : {".", "src", "a/b"}) {
    const ProjectEntryCheck check(folder);
    for (const std::string& name : names) {
      const bool whole = projectFilePath(joinRel(folder, name), false).has_value();
      EXPECT_EQ(check.allows(name), whole) << folder << " / " << name.substr(0, 40);
    }
  }
}

TEST(ProjectFileNoLinks, RefusesAnyLinkOnTheWay) {
  test::TempDir tmp;
  test::TempDir outside;
  fs::create_directories(tmp.join("a/b"));
  std::ofstream(tmp.join("a/b/f.txt")) << "x";
  fs::create_symlink(outside.path(), tmp.join("out"));
  fs::create_symlink("b", tmp.join("a/inner"));
  fs::create_symlink("f.txt", tmp.join("a/b/flink"));
  auto root = platform::Root::open(tmp.path());
  ASSERT_OK(root);
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"a/b/f.txt", false}, {"a/b/missing/x", false}, {"missing", false}, {".", false},
      {"out", true},        {"out/x", true},          {"a/inner/f.txt", true}, {"a/b/flink", true},
  };
  for (const Case& c : cases) {
    Error e = projectFileNoLinks(*root, c.path);
    if (c.refused) {
      EXPECT_EQ(e.message(), "Không thao tác qua symlink") << c.path;
    } else {
      EXPECT_OK(e) << c.path;
    }
  }
}

TEST(ProjectFileRevision, ChangesWithTimeSizeAndMode) {
  struct stat st {};
  st.st_mtim.tv_sec = 1;
  st.st_mtim.tv_nsec = 2;
  st.st_size = 255;
  st.st_mode = S_IFREG | 0644;
  EXPECT_EQ(projectFileRevision(st), "3b9aca02-ff-81a4");
  st.st_mtim.tv_sec = -1;
  st.st_mtim.tv_nsec = 0;
  EXPECT_EQ(projectFileRevision(st), "-3b9aca00-ff-81a4");
  struct stat other = st;
  other.st_mode = S_IFREG | 0600;
  EXPECT_NE(projectFileRevision(other), projectFileRevision(st));
}

TEST(ProjectRandomID, ThirtyTwoHexDigits) {
  std::string a = projectRandomID(), b = projectRandomID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(AttachmentDisposition, TokenQuotedOrExtended) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"tệp.md", "attachment; filename*=UTF-8''t%E1%BB%87p.md"},
      {"a b%.txt", "attachment; filename=\"a b%.txt\""},
      {"ý 'x'.txt", "attachment; filename*=UTF-8''%C3%BD%20%27x%27.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tv::projectfiles
