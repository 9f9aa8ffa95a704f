// `doctor`: nine checks of what TellVane needs from the machine and its home
// folder, printed as a report or JSON; fails when any check failed. Never
// starts a daemon, and never migrates a database another daemon holds.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"

namespace tv::cli {

struct CheckResult {
  std::string name;
  std::string status;  // "pass", "fail" or "info"
  std::string detail;
};

// Where the knowledge vault is: its root, its origin ("home", "roots",
// "split") and the names of its spaces that exist on disk.
struct VaultStatus {
  std::string root;
  std::string origin;
  std::vector<std::string> spaces;
};

// The machine and home as the checks see them; each can be replaced in tests.
struct DoctorProbes {
  // Opens and closes one pseudo terminal: its name, or why it failed.
  std::function<Result<std::string>()> pty;
  std::function<Result<std::string>(const std::string& name)> find_executable;
  std::function<Result<std::string>()> git_version;  // what `git --version` printed
  std::function<Result<config::Config>()> load_config;
  std::function<VaultStatus(const config::Config&)> vault;
};
DoctorProbes realDoctorProbes();

std::vector<CheckResult> runChecks(const Ctx& ctx, const DoctorProbes& p);
Error runDoctor(const Ctx& ctx, std::ostream& out, bool json, const DoctorProbes& p);

// (major, minor) from "git version X.Y…", or nullopt.
std::optional<std::pair<int, int>> parseGitVersion(std::string_view trimmed);
CheckResult checkGit(const Result<std::string>& out);

// The home vault for the doctor: the folders named by TELLVANE_ZALO_KB_DIRS,
// else the home's `brain` folder with its `wiki` and `raw` spaces.
VaultStatus homeVaultStatus(const config::Config& cfg);

std::unique_ptr<Command> newDoctorCmd();

}  // namespace tv::cli
