/*
 * Loads the configuration when the command runs, not when the tree is built, and passes it with
 * the invocation's context to the daemon; a load failure ends it first.
 */
#include "cli/daemon_cmd.h"

#include "config/config.h"
#include "daemon/runner.h"

namespace tv::cli {

std::unique_ptr<Command> newDaemonCmd(std::string version) {
  auto cmd = std::make_unique<Command>("daemon", "Run the tellvane daemon in the foreground");
  cmd->args = noArgs();
  cmd->run = [version = std::move(version)](Invocation& inv) -> Error {
    auto cfg = config::Load();
    if (!cfg) return cfg.error();
    return daemon::runDaemonWithOptions(inv.ctx, *cfg, true, version, daemon::Options{});
  };
  return cmd;
}

}  // namespace tv::cli
