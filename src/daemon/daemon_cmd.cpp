/*
 * Builds the command object whose run function loads the configuration and hands over to
 * runDaemonWithOptions.
 */
#include "daemon/daemon_cmd.h"

#include "config/config.h"
#include "daemon/runner.h"

namespace tv::daemon {

std::unique_ptr<cli::Command> newDaemonCmd(std::string version) {
  auto cmd = std::make_unique<cli::Command>("daemon", "Run the tellvane daemon in the foreground");
  cmd->args = cli::noArgs();
  cmd->run = [version = std::move(version)](cli::Invocation& inv) -> Error {
    // Loaded when the command runs, so building it cannot fail on a bad configuration.
    auto cfg = config::Load();
    if (!cfg) return cfg.error();
    return runDaemonWithOptions(inv.ctx, *cfg, true, version, Options{});
  };
  return cmd;
}

}  // namespace tv::daemon
