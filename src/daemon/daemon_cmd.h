// The `daemon` command: runs the daemon in the foreground.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace tv::daemon {

std::unique_ptr<cli::Command> newDaemonCmd(std::string version);

}  // namespace tv::daemon
