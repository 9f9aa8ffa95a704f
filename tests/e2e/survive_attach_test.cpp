// `tellvane attach` run as the real binary.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace tv::test
