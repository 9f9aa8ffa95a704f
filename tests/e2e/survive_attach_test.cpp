// `tellvane attach` run as the real binary.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_home.h"
#include "support/proc_helpers.h"

namespace tv::test {
namespace {

TEST(SurviveAttach, RedirectedInputIsRefusedBeforeAnyDaemonStarts) {
  TempDir home;
  ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home.path(), "TELLVANE_PORT=1"};
  o.stdin_data = "typed ahead\n";
  ProcResult r = runTellvane({"attach", "1234"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: attach needs an interactive terminal\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/daemon.log"));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/tellvane.db"));

  ProcResult help = runTellvane({"help"}, o);
  EXPECT_NE(help.out.find("  attach      Attach this terminal to a live session (detach: Ctrl-])\n"), std::string::npos)
      << help.out;
}

class AttachKit : public DaemonHome {};

// The kit's attach terminal, as the tests with the real agents use it: a
// wait for an attach that does not end is bounded, ends the attach and
// fails the test saying so.
TEST_F(AttachKit, AWaitForAnAttachThatDoesNotEndFailsAtItsBound) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string sid = spawn("claude-code");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, std::chrono::seconds(30))) << daemonOutput();
  AttachTerminal term(home_, port_, sid);
  ASSERT_TRUE(term);
  ASSERT_TRUE(term.readUntil("(fake)"));
  ::testing::TestPartResultArray failures;
  std::optional<uint32_t> code;
  const auto start = std::chrono::steady_clock::now();
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    code = term.wait(std::chrono::seconds(2));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(code.has_value());
  ASSERT_EQ(failures.size(), 1);
  const std::string said = failures.GetTestPartResult(0).message();
  EXPECT_NE(said.find("tellvane attach did not end within 2s and was killed"), std::string::npos) << said;
  EXPECT_NE(said.find("(fake)"), std::string::npos) << said;
}

}  // namespace
}  // namespace tv::test
