// The fixed catalogue of agents whose programs the daemon can find, install,
// verify and remove, with a native recipe per operating system. The list is
// code: Catalogue() builds it anew on every call, so a caller may change what
// it gets without affecting anyone else.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::agentsetup {

// The recipe key, file-name rules and script interpreter of the running system.
inline constexpr std::string_view kRunningOS = "linux";

// A program with its arguments and the NAME=value entries added to its
// environment. ${NAME} in Program and Args is expanded when it runs; Env is
// used as written.
struct CommandSpec {
  std::string Program;  // a bare name is looked up, an absolute path used directly
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

// How one agent is set up natively on one system.
struct NativeRecipe {
  std::string Runner;  // display name of the installer; a recipe without one is invalid
  CommandSpec Install;  // used when there is no installer script
  std::string InstallScriptURL;  // the default address; a setting per agent may replace it
  std::vector<std::string> InstallScriptArgs;
  std::vector<std::string> InstallEnv;
  CommandSpec Uninstall;
  std::vector<std::string> SearchDirs;  // with ${NAME} placeholders
  std::vector<std::string> VerifyArgs;
};

struct Entry {
  std::string ID;
  std::string Name;
  std::string Binary;
  std::map<std::string, std::vector<std::string>> BinaryAliases;  // OS key -> further file names
  std::map<std::string, NativeRecipe> Native;                     // OS key -> recipe
  bool System = false;
};

// One line of the agent list (its wire form is agents/wire.h's AgentInfo).
struct Row {
  std::string ID, Name, Binary, Path;
  bool Installed = false, Supported = false, Enabled = false, System = false, Locked = false, CanResume = false;
};

// An executable lookup: a name in, an absolute path out.
using LookPathFunc = std::function<Result<std::string>(const std::string& name)>;

std::vector<Entry> Catalogue();
// The first entry with exactly that id.
std::optional<Entry> catalogueEntry(std::string_view id);
bool IsSystem(std::string_view id);
// An empty name finds nothing without a lookup; a lookup error finds nothing.
std::pair<std::string, bool> Installed(const LookPathFunc& look, const std::string& name);
// One row per entry, in catalogue order; supported and canResume are asked
// for every entry, enabled only for the non-system ones.
std::vector<Row> Rows(const LookPathFunc& look, const std::function<bool(const std::string&)>& supported,
                      const std::function<bool(const std::string&)>& enabled,
                      const std::function<bool(const std::string&)>& canResume);

// The settings that say where an agent's installer script is fetched from
// (default: the recipe's address) and which SHA-256 it must have (64 hex
// digits; no default, so nothing downloaded runs until an operator pins it).
std::string installerURLKey(std::string_view id);
std::string installerPinKey(std::string_view id);

// The pending signal of a process whose end can never be confirmed: it never fires.
const std::shared_ptr<Event>& unsettledProcess();

}  // namespace tv::agentsetup
