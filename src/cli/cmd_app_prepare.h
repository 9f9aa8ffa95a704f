// The hidden `app-prepare`: writes the two desktop entries of the canonical
// executable into the folders its caller names, for an outside installer.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace tv::cli {

// (context, output, desktop folder, programs folder).
using PrepareFn = std::function<Error(const Ctx&, std::ostream&, const std::string&, const std::string&)>;

// `value` of the flag `flag` ("--desktop-dir"), cleaned; empty or relative
// values are refused.
Result<std::string> absoluteShortcutRoot(const std::string& flag, const std::string& value);

std::unique_ptr<Command> newAppPrepareCmd(PrepareFn prepare);

}  // namespace tv::cli
