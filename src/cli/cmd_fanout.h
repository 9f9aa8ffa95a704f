// `fanout`: one prompt to N headless agents, each in its own git worktree and
// branch of a project; `fanout list`, `fanout clean` and `fanout diff`, which
// compares what the attempts changed on the operator's machine with git.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "store/runs.h"

namespace tv::cli {

std::unique_ptr<Command> newFanoutCmd();
std::unique_ptr<Command> newFanoutDiffCmd();

// The live progress of a run. On a console the block of member lines is
// redrawn in place; otherwise each member is printed once as it starts and
// once more on every change of its outcome.
class FanoutRenderer {
 public:
  FanoutRenderer(std::ostream& out, bool console) : out_(out), console_(console) {}
  void update(const std::vector<store::RunMember>& members);

 private:
  std::ostream& out_;
  bool console_;
  std::size_t drawn_ = 0;
  std::map<int64_t, std::string> printed_;
};

// Members whose outcome is exactly `outcome`.
int64_t countOutcome(const std::vector<store::RunMember>& members, std::string_view outcome);

// IDX SID OUTCOME BRANCH WORKTREE, one row per member.
Error printFanoutTable(std::ostream& out, const std::vector<store::RunMember>& members);

// ---- diff

// One attempt's measurement against the run's base commit.
struct AttemptStat {
  int64_t idx = 0;
  std::string outcome;
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  std::vector<std::string> changed;
  std::vector<std::string> new_files;
  int64_t new_lines = 0;
  int64_t binary = 0;
  std::string err;
};

struct NumstatLine {
  int64_t added = 0;    // -1 for a binary entry
  int64_t deleted = 0;  // -1 for a binary entry
  std::string path;
  bool binary() const { return added < 0; }
};
// One line of git diff --numstat; nothing for a line that does not parse.
std::optional<NumstatLine> parseNumstat(std::string_view line);

struct LineCount {
  int64_t lines = 0;
  bool binary = false;
};
// A NUL among the first 8000 bytes, or a line of 8 MiB or more, makes a file
// binary; a file that cannot be read counts 0 lines.
LineCount countLines(const std::string& path);

// The CHANGED cell: the changed then the new files, at most three named.
std::string changedSummary(const AttemptStat& st);

// git -C <folder> -c core.quotePath=false <args>: standard output, or
// "git %s: %w: %s" with the arguments, the cause and standard error.
Result<std::string> gitOut(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& args);

AttemptStat statAttempt(const Ctx& ctx, const std::string& base_commit, const store::RunMember& m);
Error printAttemptTable(std::ostream& out, const std::vector<AttemptStat>& stats);
// The commands that take the first attempt with changes; nothing when none has.
void printTakeHint(std::ostream& out, const std::vector<AttemptStat>& stats, const std::string& project_path,
                   const store::Run& run);
// The attempts as the JSON list of --json.
std::string attemptsJSON(const std::vector<AttemptStat>& stats);

}  // namespace tv::cli
