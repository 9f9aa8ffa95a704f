// `project add|ls|rm`: registered working folders of the agents.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newProjectCmd();

}  // namespace tv::cli
