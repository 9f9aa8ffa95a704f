// `tellvane memory hot list|add`: an agent's hot-memory notes, read and
// added as its own session through the hook doors (cli/session_hook.h).
#pragma once

#include <memory>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newMemoryCmd();

}  // namespace tv::cli
