// `update-apply`: the hidden helper that finishes a self-update by putting a
// downloaded executable in place of the installed one. Its flags are checked
// here, in a fixed order, before either procedure of update/apply.h runs.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace tv::cli {

// `version`: the build's own version, published as the installed one by the
// no-restart form.
std::unique_ptr<Command> newUpdateApplyCmd(std::string version);

}  // namespace tv::cli
