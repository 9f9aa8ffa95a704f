// The allowed-folder rule of the viewer and the picker: a path counts only at
// a "/" boundary of a root, and the daemon's home is closed but for its vault
// and worktrees, whatever root it lies under.
#include <gtest/gtest.h>

#include "views/allowed.h"
#include "views/feature.h"

namespace tv::views {
namespace {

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

TEST(ViewsAllowed, SlashRootCoversEveryAbsolutePath) {
  EXPECT_TRUE(underRoot("/etc/passwd", "/"));
  EXPECT_TRUE(underRoot("/", "/"));
  EXPECT_FALSE(underRoot("etc", "/"));
}

TEST(ViewsDisposition, NamesAreEscapedAndEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "inline; filename=\"a.txt\""},
      {"q\"b\\s", "inline; filename=\"q\\\"b\\\\s\""},
      {"line\nbreak\t.txt", "inline; filename=\"linebreak.txt\""},
      {"ảnh 1.png", "inline; filename=\"ảnh 1.png\"; filename*=UTF-8''%E1%BA%A3nh%201.png"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(inlineDisposition(name), want) << name;
}

TEST(ViewsKind, ByLowerCasedExtensionOfTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.PNG", "image"}, {"/a/b.svg", "image"}, {"/a/song.Flac", "audio"}, {"/a/clip.mkv", "video"},
      {"/a/doc.pdf", "pdf"}, {"/a/Makefile", "text"}, {"/a.png/readme", "text"}, {"/a/x.tar.gz", "text"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(viewKind(path), want) << path;
}

}  // namespace
}  // namespace tv::views
