/*
 * Builds the `project` command with its add, ls and rm children. Each child obtains a daemon
 * client, makes one call through the projects client and reports success only once that call has
 * succeeded. Names and paths pass through escapeControls when they are printed as plain text, so
 * control characters in them do not reach the terminal raw.
 */
#include "cli/cmd_projects.h"

#include <filesystem>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/cmd_complete.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_paths.h"
#include "cli/cmd_sessions.h"
#include "projects/client.h"

namespace tv::cli {

namespace {

std::unique_ptr<Command> newProjectAddCmd() {
  auto cmd = std::make_unique<Command>("add <name> <path>", "Register a project directory");
  cmd->args = exactArgs(2);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    // Resolved on this side because a relative path is meant from the folder the command was typed
    // in, which the daemon, a separate process, need not share.
    auto abs = absolutePath(inv.args[1]);
    if (!abs) return wrap(abs.error(), "resolve path");
    auto p = projects::addProject(*c, inv.ctx, inv.args[0], *abs);
    if (!p) return p.error();
    inv.out << fmt::format("added project {} -> {}\n", escapeControls(p->name), escapeControls(p->path));
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> newProjectLsCmd() {
  auto cmd = std::make_unique<Command>("ls", "List projects");
  cmd->addBool("json", "print JSON instead of a table");
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    auto projects = projects::listProjects(*c, inv.ctx);
    if (!projects) return projects.error();
    // Tested before the empty case, so with --json an empty list still gives JSON and not the hint
    // sentence.
    if (inv.boolValue("json")) return printJSON(inv.out, ipc::toJSON(*projects));
    if (projects->empty()) {
      inv.out << "no projects — add one with: tellvane project add <name> <path>\n";
      return Error();
    }
    TabWriter tw = newTabWriter(inv.out);
    tw.write("NAME\tPATH\tCREATED\n");
    for (const auto& p : *projects)
      tw.print("{}\t{}\t{}\n", escapeControls(p.name), escapeControls(p.path), localMinute(p.created_at));
    // The table counts as printed only if the flush succeeds, so its error becomes the command's
    // result.
    return tw.flush();
  };
  return cmd;
}

std::unique_ptr<Command> newProjectRmCmd() {
  auto cmd = std::make_unique<Command>("rm <name>", "Remove a project");
  cmd->args = exactArgs(1);
  cmd->complete = completeProjects();
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    if (Error e = projects::removeProject(*c, inv.ctx, inv.args[0]); !e.ok()) return e;
    // The name shown is the argument as typed, since removeProject hands back nothing but an
    // Error.
    inv.out << "removed project " << escapeControls(inv.args[0]) << "\n";
    return Error();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newProjectCmd() {
  auto cmd = std::make_unique<Command>("project", "Manage projects (working contexts for agents)");
  cmd->add(newProjectAddCmd());
  cmd->add(newProjectLsCmd());
  cmd->add(newProjectRmCmd());
  return cmd;
}

}  // namespace tv::cli
