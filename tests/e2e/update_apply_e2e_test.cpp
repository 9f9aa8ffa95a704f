// The hidden update-apply helper run as the real binary: its flag checks, a
// first install, a swap that keeps the old executable and publishes the
// installed version, its locks, the hand-off form against a live daemon, and
// the clean-up by a daemon started from the new executable. What it installs
// are small stand-ins (tests/fakeupdate/) naming versions of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/filelock.h"
#include "support/daemon.h"
#include "support/fake_update.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each name below `dir` with its inode, size and change time: equal
// listings mean nothing was made, renamed, replaced or written. A file with
// other names (the installed executable is a second name of the old one,
// and a daemon's executable may be this build's own file, which tests
// running beside this one link and unlink) has its change time moved by
// every link made elsewhere, so it is listed by its modification time
// instead.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const struct timespec& t = st.st_nlink > 1 ? st.st_mtim : st.st_ctim;
    out[e.path().string()] = fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, t.tv_sec, t.tv_nsec);
  }
  return out;
}

struct UpdateApply : ::testing::Test {
  TempDir work;
  std::string home = work.join("home");
  std::string app = work.join("app");
  std::string target = app + "/tellvane";
  std::string old_bin = work.join("old/tellvane");
  std::string new_bin = work.join("new/tellvane");

  void SetUp() override {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    fs::create_directories(app);
    fs::create_directories(work.join("old"));
    fs::create_directories(work.join("new"));
    // Two runnable stand-ins of their own versions. Nothing here writes into
    // an installed executable, it only renames it.
    writeFakeUpdate(old_bin, "0.0.1");
    writeFakeUpdate(new_bin, "0.0.2");
  }
  static void linkOrCopy(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }
  // Whether `path` holds the old or the new executable.
  bool isOld(const std::string& path) const { return fs::is_regular_file(path) && readFile(path) == readFile(old_bin); }
  bool isNew(const std::string& path) const { return fs::is_regular_file(path) && readFile(path) == readFile(new_bin); }

  ProcResult apply(std::vector<std::string> args) {
    args.insert(args.begin(), "update-apply");
    return runTellvane(args);
  }
  ProcResult noRestart() {
    return apply({"--target", target, "--staged", new_bin, "--home", home, "--no-restart"});
  }
  // An installed old executable.
  void install() { linkOrCopy(old_bin, target); }
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string marker() const { return home + "/update-pending"; }
  // A daemon on the home, run from `program` (empty: this build).
  std::unique_ptr<Daemon> daemonFrom(const std::string& program) const {
    DaemonOptions opt;
    opt.home = home;
    opt.program = program;
    return std::make_unique<Daemon>(opt);
  }
};

TEST(UpdateApplyFlags, ChecksItsFlagsInOrder) {
  auto apply = [](std::vector<std::string> args) {
    args.insert(args.begin(), "update-apply");
    return runTellvane(args);
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "cần --target và --staged"},
      {{"--target", "t"}, "cần --target và --staged"},
      {{"--staged", "s", "--no-restart", "--handoff", "h"}, "cần --target và --staged"},
      {{"--target", "t", "--staged", "s", "--no-restart", "--handoff", "h"}, "--no-restart không dùng cùng --handoff"},
      {{"--target", "t", "--staged", "s", "--no-restart"}, "--no-restart cần --home để công bố bản đang chờ"},
      {{"--target", "t", "--staged", "s", "--handoff", "h"}, "cần --home"},
      {{"--target", "t", "--staged", "s"}, "cần --home"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    ProcResult r = apply(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  ProcResult help = runTellvane({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.find("update-apply"), std::string::npos) << help.out;
  EXPECT_EQ(apply({"extra"}).exit_code, 1);
}

TEST_F(UpdateApply, InstallsFirstThenSwapsKeepingTheOldExecutable) {
  ProcResult first = noRestart();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "update-apply: thay binary mà không khởi động lại\nupdate-apply: đã cài binary đầu tiên\n");
  EXPECT_TRUE(isNew(target));
  EXPECT_FALSE(fs::exists(marker()));

  fs::remove(target);
  install();
  ProcResult swap = noRestart();
  ASSERT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(swap.out,
            "update-apply: thay binary mà không khởi động lại\nupdate-apply: đã cài; phiên đang chạy được giữ nguyên\n"
            "update-apply: mở lại TellVane để dùng bản mới\n");
  EXPECT_TRUE(isNew(target));
  EXPECT_TRUE(isOld(target + ".old"));
  EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(readFile(marker()), TV_VERSION);
  EXPECT_EQ((fs::status(marker()).permissions() & fs::perms::all), fs::perms(0600));
  EXPECT_EQ(names(app), (std::vector<std::string>{"tellvane", "tellvane.lock", "tellvane.old"}));
  // The swapped-in executable runs.
  ProcResult version = runProcess({target, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tellvane version 0.0.2\n");

  // A second run waits for the first install to be opened and changes nothing.
  auto app_before = listing(app);
  auto home_before = listing(home);
  ProcResult again = noRestart();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            std::string("error: an installed TellVane update is waiting for the next app open: ") + TV_VERSION + "\n");
  EXPECT_EQ(listing(app), app_before);
  EXPECT_EQ(listing(home), home_before);

  // A marker that breaks its rules is refused, not taken for none.
  writeFile(marker(), "0.21.36\n");
  ProcResult broken = noRestart();
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err,
            "error: đọc trạng thái bản đang chờ: pending update marker " + marker() + " has invalid whitespace\n");
  EXPECT_EQ(listing(app), app_before);
}

TEST_F(UpdateApply, EachLockHeldElsewhereStopsTheHelper) {
  install();
  struct Held {
    std::string lock_file;
    std::string message;
  };
  const Held cases[] = {
      {target + ".lock", "error: khóa binary cài đặt: another TellVane update is already applying: " + target + ".lock\n"},
      {home + "/update-apply.lock",
       "error: khóa lượt cập nhật: another TellVane update is already applying: " + home + "/update-apply.lock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock_file);
    auto fd = platform::openLockFile(c.lock_file, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::tryLockRange(*fd, 0, 1).ok());
    ProcResult r = noRestart();
    ::close(*fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(isOld(target));
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(UpdateApply, ALinkOrAFolderAtTheTargetStopsBeforeAnyRename) {
  std::string elsewhere = app + "/real";
  fs::copy_file(old_bin, elsewhere);
  fs::create_symlink("real", target);
  ProcResult linked = noRestart();
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_TRUE(linked.err.starts_with("error: kiểm tra binary cài đặt: inspect rooted executable target: "))
      << linked.err;
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(isOld(elsewhere));
  EXPECT_EQ(names(app), (std::vector<std::string>{"real", "tellvane", "tellvane.lock"}));

  fs::remove(target);
  fs::create_directories(target);
  ProcResult folder = noRestart();
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_EQ(folder.err, "error: kiểm tra binary cài đặt: rooted executable target " + target + " is not a regular file\n");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names(app), (std::vector<std::string>{"real", "tellvane", "tellvane.lock"}));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UpdateApply, TheHandoffFormWaitsForTheDaemonToLetGoOfItsHome) {
  install();
  auto owner = daemonFrom("");
  Daemon& daemon = *owner;
  ASSERT_TRUE(daemon.ready()) << daemon.output();
  std::string handoff = home + "/app-handoff-4242-0f8fad5b-d9cb-469f-a165-70867728950e.json";
  auto state = [&]() -> nlohmann::json {
    auto j = nlohmann::json::parse(readFile(handoff), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  };
  auto helper = std::async(std::launch::async, [&] {
    return runTellvane({"update-apply", "--target", target, "--staged", new_bin, "--home", home, "--wait-pid",
                        std::to_string(daemon.pid()), "--handoff", handoff});
  });
  ASSERT_TRUE(eventually([&] { return state().value("state", "") == "waiting-lock"; })) << readFile(handoff);
  nlohmann::json waiting = state();
  EXPECT_EQ(waiting["step"], "Dang cho daemon nha khoa");
  EXPECT_EQ(waiting["target"], target);
  EXPECT_TRUE(isOld(target)) << "nothing is swapped while the daemon holds its home";

  EXPECT_EQ(daemon.stop(), 0);
  ProcResult r = helper.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("update-apply: chờ daemon pid {} nhả home lock ở {}\nupdate-apply: home đã rảnh, thay "
                               "binary\nupdate-apply: đã thay {}\n",
                               daemon.pid(), home, target));
  nlohmann::json ready = state();
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["step"], "Binary moi da san sang");
  EXPECT_EQ(ready["target"], target);
  EXPECT_FALSE(ready.contains("resume_sessions"));
  EXPECT_FALSE(ready.contains("error"));
  EXPECT_TRUE(ready.contains("updated_at"));
  EXPECT_TRUE(isNew(target));
  EXPECT_TRUE(isOld(target + ".old"));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UpdateApply, TheLegacyFormRelaunchesTheAppInATerminalOfItsOwn) {
  install();
  // A terminal emulator that only records how it was asked to start the app.
  std::string record = work.join("terminal.record");
  writeFile(work.join("bin/x-terminal-emulator"),
            "#!/bin/sh\necho \"$*|$(pwd)|${TELLVANE_APP_HANDOFF-unset}|$TELLVANE_NEW_CONSOLE_STDIO\" > " + record +
                ".tmp\nmv " + record + ".tmp " + record + "\n");
  fs::permissions(work.join("bin/x-terminal-emulator"), fs::perms(0755));
  ProcOptions opt;
  opt.set_env = {"PATH=" + work.join("bin") + ":/usr/bin:/bin", "DISPLAY=:0", "TELLVANE_APP_HANDOFF=/elsewhere.json"};
  ProcResult r = runTellvane({"update-apply", "--target", target, "--staged", new_bin, "--home", home}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("update-apply: chờ daemon pid 0 nhả home lock ở {}\nupdate-apply: home đã rảnh, thay "
                               "binary\nupdate-apply: đã thay {}\nupdate-apply: đã khởi động lại\n",
                               home, target));
  EXPECT_TRUE(isNew(target));
  EXPECT_TRUE(isOld(target + ".old"));
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(readFile(record), "-e " + target + " app|" + app + "|unset|1\n");

  // With an old app's pid that no process has it says why it cannot keep
  // that console.
  fs::remove(record);
  r = runTellvane({"update-apply", "--target", target, "--staged", new_bin, "--home", home,
                   "--wait-pid", "4194305"},
                  opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("update-apply: khong the giu console cu (no process 4194305); se mo console "
                                "moi\nupdate-apply: chờ daemon pid 4194305"))
      << r.out;
  EXPECT_TRUE(eventually([&] { return fs::exists(record); }));
}

TEST_F(UpdateApply, ADaemonFromTheNewExecutableRemovesTheOldCopyAndTheMarker) {
  install();
  ProcResult swap = noRestart();
  ASSERT_EQ(swap.exit_code, 0) << swap.err;
  ASSERT_TRUE(fs::exists(target + ".old"));
  ASSERT_TRUE(fs::exists(marker()));
  // The stand-in serves nothing: this build takes its place, as a full
  // release would, a second name of the build's file.
  fs::remove(target);
  linkOrCopy(tellvaneBinary(), target);
  struct stat placed {};
  ASSERT_EQ(::stat(target.c_str(), &placed), 0);

  {
    // With the executable lock held elsewhere both stay, and the daemon runs.
    auto fd = platform::openLockFile(target + ".lock", 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::tryLockRange(*fd, 0, 1).ok());
    auto owner = daemonFrom(target);
    Daemon& held = *owner;
    bool ready = held.ready();
    ::close(*fd);
    ASSERT_TRUE(ready) << held.output();
    EXPECT_TRUE(fs::exists(target + ".old"));
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_NE(held.log().find("level=WARN msg=\"không dọn được bản lưu của lần cập nhật trước\""), std::string::npos)
        << held.log();
    EXPECT_EQ(held.stop(), 0);
  }

  auto owner = daemonFrom(target);
  Daemon& daemon = *owner;
  ASSERT_TRUE(daemon.ready()) << daemon.output();
  EXPECT_FALSE(fs::exists(target + ".old"));
  EXPECT_FALSE(fs::exists(marker()));
  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, placed.st_ino) << "the daemon leaves the new executable as it is";
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace tv::test
