// `licenses`: the third-party licence notices embedded in the binary.
#pragma once

#include <memory>

#include "cli/command.h"

namespace tv::cli {

std::unique_ptr<Command> newLicensesCmd();

}  // namespace tv::cli
