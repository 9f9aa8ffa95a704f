// The setup of a fan-out run (its rows, one worktree and branch per member
// cut from the project's HEAD, one headless session row per member) with its
// rollback, and the clean-up that removes a run. `worktree_mu_` serialises
// every worktree addition and every removal attempt of all runs, so no two
// git worktree changes run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/log.h"
#include "session/registry.h"
#include "store/runs.h"

namespace tv::store {
class Store;
}

namespace tv::runs {

inline constexpr int64_t kMinMembers = 2;
inline constexpr int64_t kMaxMembers = 8;

// "project not found"
extern const Error ErrProjectNotFound;
// "n out of range"
extern const Error ErrNOutOfRange;

// The payload of a setup failure about the project: "project %s at %s: %v",
// or "project %s: %v" while the folder is not known.
struct RunSetupError {
  std::string project;
  std::string path;
};

// Draws a run id.
using RunIDGenerator = std::function<Result<std::string>()>;
// Four bytes of the secure random source as eight lower-case hex digits;
// "generate session id: %w".
Result<std::string> newRunID();

// <home>/worktrees/<id>, its member folders <run dir>/<idx>, and the member
// branches tellvane/<id>/<idx>.
std::string runDir(const std::string& home, const std::string& id);
std::string memberBranch(const std::string& id, int64_t idx);

class RunWorkshop {
 public:
  RunWorkshop(store::Store& st, std::shared_ptr<session::Registry> reg, std::string home, std::shared_ptr<Logger> log);

  // The new run with its members (session ids set, outcome "pending"). A
  // failure after the rows exist leaves only the rows: no worktree, branch
  // or session of this run. A branch that already exists is never touched.
  Result<store::Run> setupRun(const Ctx& ctx, const agent::Profile& profile, const RunIDGenerator& ids,
                              const std::string& project, int64_t n, const std::string& prompt);
  // Stops the members, removes their worktrees (with `repo`: through git,
  // branches too; without: only the folders), the run folder when empty, the
  // member sessions and the rows. Only the deletion of the rows can fail:
  // "delete run record %s: %w".
  Error cleanupRun(const store::Run& run, const std::string& repo);

  // Whether a clean-up of the run is under way: a member whose process
  // started after the clean-up stopped the members ends itself.
  bool closing(const std::string& run_id) const;

  // Up to ten attempts, `removal_gap` apart, each under worktree_mu_, until
  // the folder is gone.
  void removeWorktreeAndWait(const std::string& repo, const std::string& run_dir, const std::string& path,
                             const std::string& branch);

  // Between removal attempts (a test seam).
  Clock::duration removal_gap = std::chrono::milliseconds(200);
  // Runs once the worktrees are gone, before the member sessions' rows are
  // deleted (a test seam).
  std::function<void()> beforeMemberRowsDeleted;

 private:
  void rollback(const store::Run& run, const std::string& repo, int64_t created, const std::vector<std::string>& sids);
  // Removes the run folder when it is empty; `what` names the log line.
  void removeRunDirIfEmpty(const store::Run& run, std::string_view what);

  store::Store& st_;
  std::shared_ptr<session::Registry> reg_;
  const std::string home_;
  std::shared_ptr<Logger> log_;
  std::mutex worktree_mu_;  // held around each git worktree addition or removal attempt
  mutable Guarded<std::set<std::string>> closing_;  // runs being cleaned up
};

}  // namespace tv::runs
