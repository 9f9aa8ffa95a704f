/*
 * Starts the daemon with a config whose token was never set and checks that it fails with the
 * empty-token message before creating its lock file or log in the home folder.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/runner.h"

namespace tv::daemon {
namespace {

TEST(DaemonRunner, AnEmptyTokenRefusesToStartAndTouchesNothing) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at once out of each other's folder.
  fs::path home = fs::temp_directory_path() / ("tv-runner-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  config::Config cfg;
  cfg.Dir = home.string();
  cfg.Port = 1;
  Error e = runDaemonWithOptions(background(), cfg, false, "test", Options{});
  EXPECT_EQ(e.message(), kEmptyTokenMessage);
  EXPECT_FALSE(fs::exists(home / "daemon.lock"));
  EXPECT_FALSE(fs::exists(home / "daemon.log"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tv::daemon
