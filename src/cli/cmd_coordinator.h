// `tellvane coordinator`: the agents' side of the coordinator, run inside a
// managed session with its own hook capability (cli/session_hook.h).
#pragma once

#include <memory>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newCoordinatorCmd();

}  // namespace tv::cli
