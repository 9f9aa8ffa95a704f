// Starting the visible app for the update helper: its command, its
// environment and a real start of a stand-in executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/visible_app.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

// An executable shell script at `path`.
void script(const std::string& path, const std::string& body) {
  // The interpreter line lets the file be executed directly, once the chmod below has set the
  // execute bits.
  test::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

TEST(PlatformVisibleApp, WithoutEnvDropsTheNameInAnyCase) {
  const std::vector<std::string> env = {"TELLVANE_APP_HANDOFF=/a", "tellvane_app_handoff=/b", "NOEQUALS",
                                        "TELLVANE_APP_HANDOFF_X=1", "PATH=/bin"};
  // The whole name has to match: TELLVANE_APP_HANDOFF_X merely begins with it and stays. An entry
  // without an equals sign is kept too, and the order does not change.
  EXPECT_EQ(withoutEnv(env, "TELLVANE_APP_HANDOFF"),
            (std::vector<std::string>{"NOEQUALS", "TELLVANE_APP_HANDOFF_X=1", "PATH=/bin"}));
}

TEST(PlatformVisibleApp, CommandOpensATerminalOnlyWithADisplayAndAnEmulator) {
  test::TempDir dir;
  std::string exe = dir.join("app/tellvane");
  script(dir.join("bin/x-terminal-emulator"), "exit 0\n");
  const std::vector<std::string> base = {"TELLVANE_APP_HANDOFF=/h.json", "TELLVANE_NEW_CONSOLE_STDIO=0",
                                         "PATH=" + dir.join("bin"), "KEEP=1"};
  // Variables added to the base environment, and the command line they should lead to.
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> argv;
  };
  // DISPLAY set to nothing counts as no display, so the app runs directly. Either display variable
  // with a value puts the emulator found on the PATH in front, with the app's own command after
  // -e.
  const Case cases[] = {
      {{}, {exe, "app"}},
      {{"DISPLAY="}, {exe, "app"}},
      {{"DISPLAY=:0"}, {dir.join("bin/x-terminal-emulator"), "-e", exe, "app"}},
      {{"WAYLAND_DISPLAY=wayland-0"}, {dir.join("bin/x-terminal-emulator"), "-e", exe, "app"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = base;
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    SpawnSpec s = visibleAppCommand(exe, env);
    EXPECT_EQ(s.argv, c.argv);
    EXPECT_EQ(s.dir, dir.join("app"));
    // The handoff entry is gone, and the console setting that came in as 0 is removed and added
    // again as 1 at the very end, behind the extras. The vectors are compared whole, so order
    // counts.
    std::vector<std::string> want = {"PATH=" + dir.join("bin"), "KEEP=1"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.push_back("TELLVANE_NEW_CONSOLE_STDIO=1");
    EXPECT_EQ(s.env, want);
    EXPECT_TRUE(s.newSession);
    EXPECT_FALSE(s.dieWithParent);
    EXPECT_EQ(s.stdinFd, -1);
    EXPECT_EQ(s.stdoutFd, -1);
  }
  // A display without an emulator on the PATH starts the app by itself.
  SpawnSpec bare = visibleAppCommand(exe, {"DISPLAY=:0", "PATH=" + dir.join("app")});
  EXPECT_EQ(bare.argv, (std::vector<std::string>{exe, "app"}));
}

TEST(PlatformVisibleApp, StartsTheAppInItsFolderWithoutWaiting) {
  test::TempDir dir;
  std::string exe = dir.join("app/tellvane");
  // The script writes to a .tmp name and then renames it, so once this path exists its text is
  // complete.
  std::string record = dir.join("record");
  // The app runs on only once the test lets it: a start that waited for it
  // would never return.
  script(exe, "until [ -f " + dir.join("go") + " ]; do sleep 0.05; done\necho \"$@|$(pwd)|${TELLVANE_APP_HANDOFF-unset}|$TELLVANE_NEW_CONSOLE_STDIO\" > " + record +
                  ".tmp\nmv " + record + ".tmp " + record + "\n");
  ::setenv("TELLVANE_APP_HANDOFF", "/somewhere.json", 1);
  // Copied into strings because the pointers from getenv need not survive the changes below. Both
  // variables are cleared for the start so that the script runs directly and not inside a terminal
  // of the machine running the test.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Error e = startVisibleApp(exe);
  ::unsetenv("TELLVANE_APP_HANDOFF");
  // The environment is shared by the whole test process, so it is restored before the assertion
  // that could leave the test.
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  ASSERT_OK(e);
  // Lets the script out of its loop. The start has already returned by now, which is what shows it
  // did not wait.
  test::writeFile(dir.join("go"), "");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(record); }));
  // The fields are the arguments, the working folder, the handoff variable, which was set in this
  // process but must not reach the app, and the console setting.
  EXPECT_EQ(test::readFile(record), "app|" + dir.join("app") + "|unset|1\n");

  // An executable that does not exist is reported by the start itself.
  Error missing = startVisibleApp(dir.join("nothing"));
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace tv::platform
