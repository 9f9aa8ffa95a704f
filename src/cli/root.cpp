/*
 * Builds the command tree and decides what the bare root does. NewRootCmd fills in the platform's
 * steps, and newRootCmdWithBootstrap registers the commands and sets the root's action. Both that
 * action and `app` end in runBootstrap, so they behave alike.
 */
#include "cli/root.h"

#include <ostream>

#include "cli/cmd_app.h"
#include "cli/cmd_app_prepare.h"
#include "cli/cmd_attach.h"
#include "cli/cmd_coordinator.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_doctor.h"
#include "cli/cmd_fanout.h"
#include "cli/cmd_kb.h"
#include "cli/cmd_memory.h"
#include "cli/cmd_portal.h"
#include "cli/cmd_projects.h"
#include "cli/cmd_sessions.h"
#include "cli/cmd_task.h"
#include "cli/cmd_update_apply.h"
#include "cli/cmd_zalo.h"
#include "cli/licenses.h"
#include "cli/yarrowgate.h"
#include "cli/daemon_cmd.h"
#include "update/install.h"

namespace tv::cli {

namespace {

// Every command of the tree, in registration order. Adding a command is one
// line here.
void registerCommands(Command& root, const BootstrapSteps& steps) {
  root.add(newDaemonCmd(root.version()));
  addDaemonStop(root);
  root.add(newProjectCmd());
  root.add(newSpawnCmd());
  root.add(newLsCmd());
  root.add(newSendCmd());
  root.add(newLogsCmd());
  root.add(newAttachCmd());
  root.add(newStopCmd());
  root.add(newRmCmd());
  root.add(newStatusCmd());
  root.add(newDoctorCmd());
  root.add(newPortalCmd());
  root.add(newFanoutCmd());
  root.add(newViewCmd());
  root.add(newKBCmd());
  root.add(newZaloCmd());
  root.add(newTaskCmd());
  root.add(newCoordinatorCmd());
  root.add(newMemoryCmd());
  root.add(newLicensesCmd());
  root.add(newYarrowgateCmd());
  root.add(newUpdateApplyCmd(root.version()));
  // `app` runs the same bootstrap as the bare root: install step, then app.
  if (steps.app) root.add(newAppCmd([steps](const Ctx& ctx, std::ostream& out) { return runBootstrap(ctx, out, steps); }));
  // Without a shortcut step the command isn't registered at all.
  if (steps.shortcut) root.add(newAppPrepareCmd(steps.shortcut));
}

}  // namespace

// Needs a non-empty `app` step, as calling an empty std::function throws; both callers here check
// it first. An install error or a handover ends the run before the app starts, the handover as a
// success.
Error runBootstrap(const Ctx& ctx, std::ostream& out, const BootstrapSteps& steps) {
  if (steps.install) {
    Result<bool> handed_over = steps.install(ctx, out);
    if (!handed_over) return handed_over.error();
    if (*handed_over) return Error();
  }
  return steps.app(ctx, out);
}

std::unique_ptr<Command> newRootCmdWithBootstrap(std::string version, BootstrapSteps steps) {
  auto root = std::make_unique<Command>("tellvane", "Orchestrate AI coding agents in persistent PTY sessions");
  // Must come before registerCommands, which reads root.version() for the daemon and update
  // commands.
  root->setVersion(std::move(version));
  // Must come before `steps` is moved into the root's action below, since the `app` command takes
  // its own copy.
  registerCommands(*root, steps);
  root->run = [steps = std::move(steps)](Invocation& inv) -> Error {
    if (!steps.app) {
      inv.out << inv.cmd.helpText();
      return Error();
    }
    return runBootstrap(inv.ctx, inv.out, steps);
  };
  return root;
}

std::unique_ptr<Command> NewRootCmd(std::string version) {
  // The app runs in the terminal it was started from, from the installed
  // copy.
  BootstrapSteps steps;
  steps.install = update::Ensure;
  steps.shortcut = update::Prepare;
  // Captures a copy of the version, because the original is moved away in the next statement.
  steps.app = [version](const Ctx& ctx, std::ostream& out) { return runApp(ctx, out, version); };
  return newRootCmdWithBootstrap(std::move(version), std::move(steps));
}

}  // namespace tv::cli
