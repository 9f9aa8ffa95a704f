// The allowed-folder rule of the viewer and the picker: a path counts only at
// a "/" boundary of a root, and the daemon's home is closed but for its vault
// and worktrees, whatever root it lies under.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "views/allowed.h"
#include "views/feature.h"

namespace tv::views {
namespace {

// The snapshot is filled by hand, so allows is tested on plain text and none of these folders has
// to exist. "/home/u2" and "brainwash" begin with the letters of an allowed folder but do not
// continue with "/", so they stay out. An empty or relative path is refused.
TEST(ViewsAllowed, RootsAtSlashBoundariesAndTheClosedHome) {
  AllowedFolders::Snapshot s;
  s.roots = {"/home/u", "/srv/proj", "/tmp"};
  s.daemon_home = "/home/u/.tellvane";
  s.home_open = {"/home/u/.tellvane/brain", "/home/u/.tellvane/worktrees"};
  const std::pair<const char*, bool> cases[] = {
      {"/home/u", true},
      {"/home/u/a/b.txt", true},
      {"/home/user2/x", false},
      {"/home/u2", false},
      {"/home", false},
      {"/srv/proj/src", true},
      {"/srv/project", false},
      {"/tmpfile", false},
      {"/tmp/x", true},
      {"/home/u/.tellvane", false},
      {"/home/u/.tellvane/token", false},
      {"/home/u/.tellvane/logs/1.log", false},
      {"/home/u/.tellvane/brainwash", false},
      {"/home/u/.tellvane/brain", true},
      {"/home/u/.tellvane/brain/page.md", true},
      {"/home/u/.tellvane/worktrees/w1/f", true},
      {"", false},
      {"relative/path", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(s.allows(path), want) << path;
}

// A live session's folder is a root only inside the others: "/" opens
// nothing.
TEST(ViewsAllowed, SessionFoldersCountOnlyInsideTheRoots) {
  test::TempDir dir;
  const std::string proj = dir.join("proj");
  std::filesystem::create_directories(proj + "/sub");
  // The arguments are the daemon home, a source of ordinary roots and a source of session folders.
  // Of the session folders, "/" and "/etc" lie outside proj, while proj/sub lies inside it.
  AllowedFolders allowed(
      dir.join("home"), [&] { return std::vector<std::string>{proj}; },
      [&] { return std::vector<std::string>{"/", "/etc", proj + "/sub", dir.join("gone")}; });
  AllowedFolders::Snapshot s = allowed.snapshot();
  // Roots are held resolved, so the expected text goes through realPath too; a temporary folder
  // reached through a symlink would otherwise not match.
  EXPECT_NE(std::find(s.roots.begin(), s.roots.end(), realPath(proj + "/sub")), s.roots.end());
  for (const char* p : {"/", "/etc"}) EXPECT_EQ(std::find(s.roots.begin(), s.roots.end(), p), s.roots.end()) << p;
  EXPECT_FALSE(s.allows("/etc/shadow"));
  EXPECT_TRUE(s.allows(realPath(proj) + "/sub/x"));
}

// A folder of the daemon home named as an extra root opens there, the home
// itself never does, and one outside the home is an ordinary root.
TEST(ViewsAllowed, ExtraRootsOpenInsideTheHomeButNeverTheWholeHome) {
  test::TempDir dir;
  const std::string home = dir.join("home");
  for (const char* sub : {"home/shared-memory/wiki", "home/logs", "elsewhere"})
    std::filesystem::create_directories(dir.join(sub));
  // The sources of ordinary roots and session folders are left empty, so whatever is allowed below
  // comes from the extra roots.
  AllowedFolders allowed(
      home, {}, {}, [&] { return std::vector<std::string>{home + "/shared-memory", home, dir.join("elsewhere"), dir.join("gone")}; });
  AllowedFolders::Snapshot s = allowed.snapshot();
  const std::string h = realPath(home);
  EXPECT_TRUE(s.allows(h + "/shared-memory"));
  EXPECT_TRUE(s.allows(h + "/shared-memory/wiki/page.md"));
  // Naming the home as an extra root is ignored: neither it nor its other folders open, and it
  // does not appear among the roots.
  EXPECT_FALSE(s.allows(h));
  EXPECT_FALSE(s.allows(h + "/logs"));
  EXPECT_FALSE(s.allows(h + "/token"));
  EXPECT_NE(std::find(s.roots.begin(), s.roots.end(), realPath(dir.join("elsewhere"))), s.roots.end());
  EXPECT_EQ(std::find(s.roots.begin(), s.roots.end(), h), s.roots.end());
}

// The part of the path that exists is resolved through symlinks and the missing rest is appended
// unchanged: link/missing/deeper becomes a/missing/deeper. With nothing but "/" existing the path
// stays as it was, and a relative path gives an empty string.
TEST(ViewsAllowed, TheReachedPathOfWhatDoesNotExist) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.join("a"));
  std::filesystem::create_symlink(dir.join("a"), dir.join("link"));
  const std::string a = realPath(dir.join("a"));
  EXPECT_EQ(reachedPath(dir.join("link/missing/deeper")), a + "/missing/deeper");
  EXPECT_EQ(reachedPath(dir.join("link")), a);
  EXPECT_EQ(reachedPath("/no-such-folder/x"), "/no-such-folder/x");
  EXPECT_EQ(reachedPath("/"), "/");
  EXPECT_EQ(reachedPath("relative"), "");
}

// "/" already ends in the separator, so it needs its own handling: looking for root plus "/" would
// search for "//" and match no ordinary path.
TEST(ViewsAllowed, SlashRootCoversEveryAbsolutePath) {
  EXPECT_TRUE(underRoot("/etc/passwd", "/"));
  EXPECT_TRUE(underRoot("/", "/"));
  EXPECT_FALSE(underRoot("etc", "/"));
}

// Quotes and backslashes get a backslash, since either would otherwise break the quoted string,
// and the newline and tab are dropped so the header stays on one line. A name beyond ASCII also
// gets filename*, percent-encoded from its UTF-8 bytes: "ả" gives %E1%BA%A3 and the space %20.
TEST(ViewsDisposition, NamesAreEscapedAndEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "inline; filename=\"a.txt\""},
      {"q\"b\\s", "inline; filename=\"q\\\"b\\\\s\""},
      {"line\nbreak\t.txt", "inline; filename=\"linebreak.txt\""},
      {"ảnh 1.png", "inline; filename=\"ảnh 1.png\"; filename*=UTF-8''%E1%BA%A3nh%201.png"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(inlineDisposition(name), want) << name;
}

// The extension is looked for after the last "/", so the dot in "/a.png/readme" does not count.
// With no extension, or with "gz", the kind falls back to text.
TEST(ViewsKind, ByLowerCasedExtensionOfTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.PNG", "image"}, {"/a/b.svg", "image"}, {"/a/song.Flac", "audio"}, {"/a/clip.mkv", "video"},
      {"/a/doc.pdf", "pdf"}, {"/a/Makefile", "text"}, {"/a.png/readme", "text"}, {"/a/x.tar.gz", "text"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(viewKind(path), want) << path;
}

}  // namespace
}  // namespace tv::views
