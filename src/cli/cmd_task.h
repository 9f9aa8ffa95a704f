// `tellvane task`: how the agent a hand-off task names reads it, accepts it,
// reports progress, resolves it and binds its customer answer, through its
// session's hook door (cli/session_hook.h).
#pragma once

#include <memory>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newTaskCmd();

}  // namespace tv::cli
