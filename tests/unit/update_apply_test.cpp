// The helper's procedures where the end-to-end run cannot reach: a swap that
// fails after the marker was written, a failing hand-off form, and the wait
// for a home that stays held.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "config/homelock.h"
#include "support/assert_ok.h"
#include "support/held_terminal.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "update/apply.h"
#include "update/handoff.h"
#include "update/locks.h"
#include "update/pending.h"
#include "update/target.h"

namespace tv::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Helper : ::testing::Test {
  test::TempDir dir;
  std::string home = dir.join("home");
  std::string exe = dir.join("app/tellvane");
  std::string staged = dir.join("staged");
  std::ostringstream out;
  void SetUp() override {
    fs::create_directories(home);
    test::writeFile(exe, "old");
  }
};

TEST_F(Helper, AFailedSwapTakesBackTheMarkerItWrote) {
  // A folder as the download: the stage copy fails after the marker is out.
  fs::create_directories(staged);
  Error e = applyUpdateWithoutRestart(out, exe, staged, home, "v9.9.9");
  EXPECT_EQ(e.message(), "thay binary không khởi động lại: executable source " + staged + " is not a regular file");
  EXPECT_FALSE(fs::exists(PendingUpdatePath(home)));
  EXPECT_EQ(test::readFile(exe), "old");
  EXPECT_FALSE(fs::exists(exe + ".old"));
  // Both locks were let go.
  auto apply = LockApply(home);
  EXPECT_OK(apply);
  auto t = OpenInstalledTarget(exe);
  ASSERT_OK(t);
  EXPECT_OK(t->Lock());
}

TEST_F(Helper, TheHandoffFormReportsAFailureWithItsText) {
  fs::remove(exe);
  fs::create_directories(exe);
  test::writeFile(staged, "new");
  std::string handoff = home + "/app-handoff-1-0f8fad5b-d9cb-469f-a165-70867728950e.json";
  Error e = applyUpdate(background(), out, exe, staged, 4242, home, handoff);
  EXPECT_EQ(e.message(), "rooted executable target " + exe + " is not a regular file");
  auto h = ReadHandoff(handoff);
  ASSERT_OK(h);
  EXPECT_EQ(h->State, "failed");
  EXPECT_EQ(h->Step, "Cap nhat that bai");
  EXPECT_EQ(h->Target, exe);
  EXPECT_EQ(h->Error, e.message());
  EXPECT_TRUE(h->ResumeSessions.empty());
  EXPECT_EQ(out.str(),
            "update-apply: chờ daemon pid 4242 nhả home lock ở " + home + "\nupdate-apply: home đã rảnh, thay binary\n");
}

TEST_F(Helper, TheLegacyFormSaysItCannotKeepTheOldConsole) {
  fs::remove(exe);
  fs::create_directories(exe);
  test::writeFile(staged, "new");
  Error e = applyUpdate(background(), out, exe, staged, 4194305, home, "");
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(out.str().starts_with("update-apply: khong the giu console cu (no process 4194305); se mo console moi\n"))
      << out.str();
  std::ostringstream quiet;
  EXPECT_FALSE(applyUpdate(background(), quiet, exe, staged, 0, home, "").ok());
  EXPECT_TRUE(quiet.str().starts_with("update-apply: chờ daemon pid 0")) << quiet.str();
}

// The old app in a terminal of its own (a child holding a real pty): the
// legacy form puts its progress there as well as on its output, and, when
// the new app does not start, the error and the command to run by hand.
TEST_F(Helper, TheLegacyFormWritesToTheOldAppsTerminal) {
  // No display: the app is started straight, where a failed start shows.
  struct NoDisplay {
    std::optional<std::string> display, wayland;
    NoDisplay() {
      if (const char* v = std::getenv("DISPLAY")) display = v;
      if (const char* v = std::getenv("WAYLAND_DISPLAY")) wayland = v;
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
    }
    ~NoDisplay() {
      if (display) ::setenv("DISPLAY", display->c_str(), 1);
      if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
    }
  } no_display;
  test::HeldTerminal old;
  ASSERT_GT(old.pid(), 0);
  const pid_t old_app = old.pid();
  auto shown = [&] { return old.seen(); };

  // A staged file that is no program: the swap succeeds, the start fails.
  test::writeFile(staged, "new");
  Error e = applyUpdate(background(), out, exe, staged, old_app, home, "");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.message().starts_with("khởi động app hiển thị: ")) << e.message();
  const std::string exe_quoted = "'" + exe + "' app";
  const std::string lines = fmt::format(
      "update-apply: chờ daemon pid {} nhả home lock ở {}\nupdate-apply: home đã rảnh, thay binary\n"
      "update-apply: đã thay {}\n",
      old_app, home, exe);
  EXPECT_TRUE(out.str().starts_with(lines)) << out.str();
  EXPECT_NE(out.str().find("\nupdate-apply: " + e.message() + "\nChay bang tay: " + exe_quoted + "\n"),
            std::string::npos)
      << out.str();
  EXPECT_TRUE(test::eventually([&] { return shown().ends_with("Chay bang tay: " + exe_quoted + "\n"); })) << shown();
  // The terminal has every line the output has.
  EXPECT_EQ(shown(), out.str());
  EXPECT_EQ(test::readFile(exe), "new");

  // A staged program that starts: the terminal sees the relaunch.
  std::ostringstream again;
  test::writeFile(staged, "#!/bin/sh\nexit 0\n");
  old.clear();
  ASSERT_OK(applyUpdate(background(), again, exe, staged, old_app, home, ""));
  EXPECT_TRUE(again.str().ends_with("update-apply: đã khởi động lại\n")) << again.str();
  EXPECT_TRUE(test::eventually([&] { return shown() == again.str(); })) << shown();
}

TEST_F(Helper, WaitingForAHomeThatStaysHeldNamesItsHolder) {
  test::ForkedChild daemon([&](int from_parent, int to_parent) {
    auto lock = config::LockHome(home);
    test::ForkedChild::writeLine(to_parent, lock ? "held" : lock.error().message());
    if (!lock) return 1;
    test::ForkedChild::readLineFrom(from_parent);
    return (*lock)->Release().ok() ? 0 : 1;
  });
  ASSERT_EQ(daemon.readLine(), "held");
  Error held = waitForHomeFreeWithin(background(), home, 1s);
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.as<config::HomeLockedError>(), nullptr);
  EXPECT_TRUE(held.message().starts_with(fmt::format("chờ 1s mà home {} vẫn bị pid {} giữ: ", home, daemon.pid())))
      << held.message();
  daemon.sendLine("release");
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_OK(waitForHomeFreeWithin(background(), home, 1s));
}

}  // namespace
}  // namespace tv::update
