// The helper's procedures where the end-to-end run cannot reach: a swap that
// fails after the marker was written, a failing hand-off form, and the wait
// for a home that stays held.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/homelock.h"
#include "support/assert_ok.h"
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
  Error e = applyUpdate(background(), out, exe, staged, 4242, home, "");
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(out.str().starts_with("update-apply: khong the giu console cu (legacy console attach is not available "
                                    "on this platform); se mo console moi\n"))
      << out.str();
  std::ostringstream quiet;
  EXPECT_FALSE(applyUpdate(background(), quiet, exe, staged, 0, home, "").ok());
  EXPECT_TRUE(quiet.str().starts_with("update-apply: chờ daemon pid 0")) << quiet.str();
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
