// The root of the command tree and the one place where commands are
// registered.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"

namespace tv::cli {

// The collaborators of running `tellvane` without arguments. An empty install
// step is skipped; without an app step there is no desktop app on this
// platform and the root prints its help.
struct BootstrapSteps {
  // Returns true when an installed copy took over.
  std::function<Result<bool>(const Ctx&, std::ostream&)> install;
  // (desktop folder, programs folder): the shortcut step of app-prepare.
  std::function<Error(const Ctx&, std::ostream&, const std::string&, const std::string&)> shortcut;
  std::function<Error(const Ctx&, std::ostream&)> app;
};

// The install step, then (unless it handed over) the app step.
Error runBootstrap(const Ctx& ctx, std::ostream& out, const BootstrapSteps& steps);

std::unique_ptr<Command> newRootCmdWithBootstrap(std::string version, BootstrapSteps steps);
// The root with the real collaborators of this platform and every command.
std::unique_ptr<Command> NewRootCmd(std::string version);

}  // namespace tv::cli
