// The `daemon` command: runs the daemon in the foreground.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newDaemonCmd(std::string version);

}  // namespace tv::cli
