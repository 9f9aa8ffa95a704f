// The installed executable below its trusted root: opening, the executable
// lock, place-or-swap with its backup and rollback, and the clean-up at start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/filelock.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "update/target.h"

namespace tv::update {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted for a stable comparison, as the iterator's order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed stat is
  // only recorded. The zeroed struct then makes the result 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // 07777 keeps the setuid, setgid and sticky bits along with rwx, so an unwanted special bit
  // would fail a comparison with 0755.
  return st.st_mode & 07777;
}

// A folder with an installed executable `tellvane` holding "old" and a
// download `new.bin` holding "new".
struct Install {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in the order they are declared.
  test::TempDir dir;
  std::string exe = dir.join("app/tellvane");
  std::string download = dir.join("new.bin");
  Install() {
    test::writeFile(exe, "old");
    test::writeFile(download, "new");
  }
  // Moves the target out of the result, so the caller owns it. Each call opens a new target on the
  // same executable.
  RootedTarget open() {
    auto t = OpenInstalledTarget(exe);
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }
};

TEST(UpdateTarget, KeepsTheExecutableStrictlyBelowItsRoot) {
  test::TempDir dir;
  // The root itself is not strictly below the root, so it is refused too. The third path starts
  // with the root's text but, once ".." is resolved, leads to the sibling folder; a plain prefix
  // check would let it in.
  const std::pair<std::string, std::string> outside[] = {
      {dir.join("root"), dir.join("root")},
      {dir.join("root"), dir.join("sibling/tellvane")},
      {dir.join("root"), dir.join("root/../sibling/tellvane")},
      {dir.join("root"), "/tellvane"},
  };
  for (const auto& [root, exe] : outside) {
    SCOPED_TRACE(exe);
    auto t = OpenRootedTarget(root, exe);
    ASSERT_FALSE(t);
    // The message shows the path after normalising: root/../sibling/tellvane is reported as
    // sibling/tellvane.
    EXPECT_EQ(t.error().message(),
              fmt::format("executable target {} is outside trusted root {}", fs::path(exe).lexically_normal().string(),
                          dir.join("root")));
  }
  // A deeper folder is fine, and is made on demand.
  auto t = OpenRootedTarget(dir.join("root"), dir.join("root/a/b/tellvane"));
  ASSERT_OK(t);
  EXPECT_EQ(t->relative(), "a/b/tellvane");
  EXPECT_EQ(t->rootPath(), dir.join("root"));
  // Locking is what makes the missing folders a/b, since the lock file lives next to the
  // executable.
  auto lock = t->Lock();
  ASSERT_OK(lock);
  EXPECT_TRUE(fs::exists(dir.join("root/a/b/tellvane.lock")));
  // Checks only that group and others have no bits; the owner's bits are left open.
  EXPECT_EQ(modeOf(dir.join("root/a/b/tellvane.lock")) & 077, 0u);
  EXPECT_OK((*lock)->Release());
  EXPECT_OK(t->Close());
  // Closing twice is fine, but any use after it must give an error, as Exists shows next.
  EXPECT_OK(t->Close());
  auto closed = t->Exists();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "rooted executable target is closed");
}

TEST(UpdateTarget, TheCanonicalInstallHasTheLocalFolderAsItsRoot) {
  test::TempDir home;
  const char* saved = std::getenv("HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. After that,
  // saved only tells whether HOME was set at all.
  std::string before = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // All three targets are opened while HOME points at the temporary folder, and checked only after
  // it is restored. A failing ASSERT returns at once and would otherwise leave the wrong HOME for
  // later tests.
  auto canonical = OpenInstalledTarget(home.join(".local/bin/tellvane"));
  auto elsewhere = OpenInstalledTarget(home.join("tools/tellvane"));
  auto renamed = OpenInstalledTarget(home.join(".local/bin/tellvane2"));
  if (saved) ::setenv("HOME", before.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_OK(canonical);
  // Only the exact path .local/bin/tellvane under HOME gets .local as its root. Other paths get
  // the executable's own folder, even tellvane2 in the same bin.
  EXPECT_EQ(canonical->rootPath(), home.join(".local"));
  EXPECT_EQ(canonical->relative(), "bin/tellvane");
  ASSERT_OK(elsewhere);
  EXPECT_EQ(elsewhere->rootPath(), home.join("tools"));
  EXPECT_EQ(elsewhere->relative(), "tellvane");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->rootPath(), home.join(".local/bin"));
}

TEST(UpdateTarget, PlacesFirstThenSwapsKeepingOneBackup) {
  test::TempDir dir;
  std::string exe = dir.join("bin/tellvane");
  test::writeFile(dir.join("v1"), "one");
  test::writeFile(dir.join("v2"), "two");
  test::writeFile(dir.join("v3"), "three");
  // The folder of a first install is made.
  auto t = OpenInstalledTarget(exe);
  ASSERT_OK(t);
  // There is nothing to back up on a first install, so no .old file may appear.
  ASSERT_OK(t->PlaceOrSwap(dir.join("v1")));
  EXPECT_EQ(test::readFile(exe), "one");
  EXPECT_EQ(modeOf(exe), 0755u);
  EXPECT_EQ(entriesOf(dir.join("bin")), std::vector<std::string>{"tellvane"});
  ASSERT_OK(t->PlaceOrSwap(dir.join("v2")));
  EXPECT_EQ(test::readFile(exe), "two");
  EXPECT_EQ(test::readFile(exe + ".old"), "one");
  // The backup is one step deep: "two" moves to .old and replaces "one", which is then gone.
  ASSERT_OK(t->PlaceOrSwap(dir.join("v3")));
  EXPECT_EQ(test::readFile(exe), "three");
  EXPECT_EQ(test::readFile(exe + ".old"), "two");
  EXPECT_EQ(entriesOf(dir.join("bin")), (std::vector<std::string>{"tellvane", "tellvane.old"}));
  // PlaceOrSwap copies its source, unlike the path-based Swap, which uses the download up.
  EXPECT_EQ(test::readFile(dir.join("v3")), "three") << "the source stays where it was";
}

TEST(UpdateTarget, AFailedPlacementPutsThePreviousExecutableBack) {
  Install in;
  auto t = in.open();
  // Builds the rename function that placement calls for its steps. A rename from a .stage- name,
  // the new file going into place, always fails. One from .old, the rollback, fails only on
  // request. The rename that makes the backup goes through for real.
  auto failing = [&](bool rollback_fails) {
    return [&t, rollback_fails](const std::string& from, const std::string& to) -> Error {
      if (from.find(".stage-") != std::string::npos) return Error("disk full");
      if (rollback_fails && from.ends_with(".old")) return Error("locked");
      return platform::Root::open(t.rootPath())->rename(from, to);
    };
  };
  Error restored = t.placeOrSwapWithCommit(in.download, failing(false));
  EXPECT_EQ(restored.message(), "place rooted executable failed, restored previous binary: disk full");
  EXPECT_EQ(test::readFile(in.exe), "old");
  // The folder listing shows that the backup was moved back, not copied, and that the staged file
  // was removed.
  EXPECT_EQ(entriesOf(in.dir.join("app")), (std::vector<std::string>{"tellvane"}));

  // With the rollback failing too, the executable is missing and its bytes survive only in .old.
  // The error must name both causes, and the backup must not be deleted, as it is the last copy.
  Error stuck = t.placeOrSwapWithCommit(in.download, failing(true));
  EXPECT_EQ(stuck.message(), "place rooted executable failed (disk full) and rollback failed: locked");
  EXPECT_EQ(test::readFile(in.exe + ".old"), "old");
  EXPECT_FALSE(fs::exists(in.exe));
  EXPECT_EQ(entriesOf(in.dir.join("app")), (std::vector<std::string>{"tellvane.old"}));
  EXPECT_EQ(t.placeOrSwapWithCommit(in.download, nullptr).message(), "rooted executable commit is unavailable");
}

TEST(UpdateTarget, StopsBeforeRenamingAnythingThatIsNoPlainFile) {
  Install in;
  // A folder where the executable should be.
  fs::remove(in.exe);
  fs::create_directories(in.exe);
  auto t = in.open();
  // The check comes before the first rename, so the folder is not moved aside to .old.
  EXPECT_EQ(t.PlaceOrSwap(in.download).message(), "rooted executable target " + in.exe + " is not a regular file");
  EXPECT_EQ(entriesOf(in.dir.join("app")), std::vector<std::string>{"tellvane"});
  // A link where the executable should be, though it points inside the root.
  fs::remove(in.exe);
  test::writeFile(in.dir.join("app/real"), "real");
  // The relative link resolves inside app, so it does not leave the root. It is refused for being
  // a link, not for where it leads.
  fs::create_symlink("real", in.exe);
  Error linked = t.PlaceOrSwap(in.download);
  // Only the prefix is compared, as the rest carries the underlying error.
  EXPECT_TRUE(linked.message().starts_with("inspect rooted executable target: ")) << linked.message();
  EXPECT_TRUE(fs::is_symlink(in.exe));
  EXPECT_EQ(test::readFile(in.dir.join("app/real")), "real");
  EXPECT_EQ(entriesOf(in.dir.join("app")), (std::vector<std::string>{"real", "tellvane"}));
  // A source that is a folder is refused before any stage is made.
  EXPECT_EQ(t.PlaceOrSwap(in.dir.path()).message(), "executable source " + in.dir.path() + " is not a regular file");
  // Staging is called directly to check the error for a source that cannot be opened.
  auto missing = t.stage(in.dir.join("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open executable source " + in.dir.join("nothing") + ": "));
}

TEST(UpdateTarget, WriteProbeLeavesNothingBehind) {
  Install in;
  auto t = in.open();
  // The probe is tried both on an open target and through the free function that takes a path; the
  // listing then covers both.
  EXPECT_OK(t.CheckWritable());
  EXPECT_OK(CheckWritable(in.exe));
  EXPECT_EQ(entriesOf(in.dir.join("app")), std::vector<std::string>{"tellvane"});
}

TEST(UpdateTarget, CleanupRemovesTheBackupUnlessTheLockIsHeld) {
  Install in;
  EXPECT_OK(CleanupBackup(in.exe)) << "no backup is no error";
  test::writeFile(in.exe + ".old", "older");
  test::ForkedChild holder([&](int from_parent, int to_parent) {
    // The child locks the first byte of the lock file through the platform layer. CleanupBackup is
    // expected to collide with this range, so changing the range it locks would break the
    // exclusion.
    auto fd = platform::openLockFile(in.exe + ".lock", 0600);
    if (!fd || !platform::tryLockRange(*fd, 0, 1).ok()) return 1;
    test::ForkedChild::writeLine(to_parent, "held");
    test::ForkedChild::readLineFrom(from_parent);
    // There is no explicit unlock: the system drops the lock when the process ends. The parent
    // therefore has to wait for the exit before it tries again.
    return 0;
  });
  ASSERT_EQ(holder.readLine(), "held");
  Error refused = CleanupBackup(in.exe);
  EXPECT_TRUE(refused.is(ErrApplyInProgress));
  EXPECT_EQ(refused.message(), "khóa binary trước khi dọn bản lưu: another TellVane update is already applying: " +
                                   in.exe + ".lock");
  // A refused clean-up must leave the backup alone, since the process holding the lock may still
  // need it to roll back.
  EXPECT_EQ(test::readFile(in.exe + ".old"), "older");
  holder.sendLine("done");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_OK(CleanupBackup(in.exe));
  EXPECT_FALSE(fs::exists(in.exe + ".old"));
  EXPECT_EQ(test::readFile(in.exe), "old");
}

TEST(UpdateTarget, PathSwapKeepsTheBackupAndChecksBothFilesFirst) {
  Install in;
  // The download is checked before the executable is touched, so a missing one leaves the
  // installed file in place and makes no backup.
  Error missing = Swap(in.exe, in.dir.join("gone"));
  EXPECT_TRUE(missing.message().starts_with("không thấy bản đã tải tại " + in.dir.join("gone") + ": "))
      << missing.message();
  EXPECT_EQ(test::readFile(in.exe), "old");
  EXPECT_FALSE(fs::exists(in.exe + ".old"));
  ASSERT_OK(Swap(in.exe, in.download));
  EXPECT_EQ(test::readFile(in.exe), "new");
  EXPECT_EQ(test::readFile(in.exe + ".old"), "old");
  // Swap leaves no download behind, so a caller cannot install from the same path twice.
  EXPECT_FALSE(fs::exists(in.download));
}

}  // namespace
}  // namespace tv::update
