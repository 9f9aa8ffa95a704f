// The old app's terminal found through its pid: a real pseudo-terminal held
// by a child that stands for the old app, written to by the console and read
// back from the terminal's master; the refusals when the process has no
// terminal or another user holds the process or the device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/legacy_console.h"
#include "support/assert_ok.h"
#include "support/held_terminal.h"
#include "support/proc_helpers.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

using test::HeldTerminal;

TEST(PlatformLegacyConsole, WritesReachTheTerminalTheOldAppHolds) {
  HeldTerminal old;
  ASSERT_GT(old.pid(), 0);
  auto console = attachLegacyUpdateConsole(old.pid());
  ASSERT_OK(console);
  EXPECT_EQ((*console)->device(), old.device());
  EXPECT_TRUE((*console)->device().starts_with("/dev/pts/")) << (*console)->device();
  EXPECT_OK((*console)->write("update-apply: one\r\n"));
  EXPECT_OK((*console)->write("Chay bang tay: 'x' app\r\n"));
  EXPECT_TRUE(test::eventually([&] { return old.seen() == "update-apply: one\nChay bang tay: 'x' app\n"; }))
      << old.seen();
  // Closing runs once and answers the same after.
  EXPECT_OK((*console)->close());
  EXPECT_OK((*console)->close());
  EXPECT_FALSE((*console)->write("late\n").ok());
}

TEST(PlatformLegacyConsole, RefusesWhatIsNoTerminalOfThisUser) {
  EXPECT_EQ(attachLegacyUpdateConsole(0).error().message(), "invalid legacy console pid 0");
  EXPECT_EQ(attachLegacyUpdateConsole(4294967296LL).error().message(), "invalid legacy console pid 4294967296");
  EXPECT_EQ(attachLegacyUpdateConsole(4194305).error().message(), "no process 4194305");

  // A process whose streams are pipes and /dev/null.
  test::ForkedChild quiet([](int from_parent, int) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    test::ForkedChild::readLineFrom(from_parent);
    return 0;
  });
  auto none = attachLegacyUpdateConsole(quiet.pid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("process {} has no terminal on its standard streams", quiet.pid()));
  quiet.sendLine("done");
  EXPECT_EQ(quiet.wait(), 0);

  if (::getuid() != 0) GTEST_SKIP() << "another user's process and terminal need root to make";
  constexpr uid_t kOther = 65534;
  {
    // The old app's terminal, but the device given to another user.
    HeldTerminal old;
    ASSERT_GT(old.pid(), 0);
    const std::string device = old.device();
    ASSERT_EQ(::chown(device.c_str(), kOther, static_cast<gid_t>(-1)), 0);
    auto foreign = attachLegacyUpdateConsole(old.pid());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              fmt::format("terminal {} of process {} belongs to user {}, not 0", device, old.pid(), kOther));
    EXPECT_EQ(old.seen(), "");
  }
  // Another user's process, whatever its streams.
  test::ForkedChild other([&](int from_parent, int to_parent) {
    if (::setresuid(kOther, kOther, kOther) != 0) return 1;
    test::ForkedChild::writeLine(to_parent, "switched");
    test::ForkedChild::readLineFrom(from_parent);
    return 0;
  });
  ASSERT_EQ(other.readLine(), "switched");
  auto theirs = attachLegacyUpdateConsole(other.pid());
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), fmt::format("process {} belongs to user {}, not 0", other.pid(), kOther));
  other.sendLine("done");
  EXPECT_EQ(other.wait(), 0);
}

}  // namespace
}  // namespace tv::platform
