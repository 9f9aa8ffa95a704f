// Clone jobs: a Git repository cloned into a new folder by a background
// runner and registered as a project when git has finished. Every job sits in
// one small ledger, a JSON array in the setting projects.clone.jobs.v1, loaded
// once at start (settling what a predecessor left active) and written back
// whole under `mu_`. git runs as a process tree whose pid and start are kept
// in the ledger, so a restarted daemon stops only what is still that process.
// The target folder is never removed, whatever the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
}

namespace tv::projects {

inline constexpr std::string_view kCloneJobsKey = "projects.clone.jobs.v1";
inline constexpr std::size_t kCloneLedgerMaxBytes = 262144;
inline constexpr std::size_t kCloneLedgerMaxJobs = 24;
inline constexpr int kMaxActiveClones = 2;

// One clone job, in the order of its JSON keys. `cancel` is never stored: it
// is set only while a runner of this daemon owns the job.
struct ProjectCloneJob {
  std::string id;  // 32 lower-case hex digits
  std::string name;
  std::string path;   // the resolved parent joined with the last element asked for
  std::string state;  // running, cancelling, cleanup_needed, done, failed, cancelled, interrupted
  std::string phase;  // connecting, receiving, resolving, checkout, registering; the state once ended
  int64_t percent = -1;
  std::string message;
  Time created;
  Time updated;
  int64_t pid = 0;  // git's pid, left out when 0
  Time started;     // git's start; the zero time when none was started
  CancelFn cancel;
};

// Running, cancelling or cleanup_needed: holds a slot and is never pruned.
bool cloneJobActive(std::string_view state);

// The body of POST /projects/clone.
struct ProjectCloneRequest {
  std::string name;
  std::string url;
  std::string path;
};

// The URL trimmed, when it is an https or ssh URL without credentials (an ssh
// user name is allowed) or the short form git@host:path; else the one refusal
// "Nhập URL clone HTTPS hoặc SSH của repo; không kèm mật khẩu/token".
Result<std::string> cleanCloneURL(std::string_view raw);

// Names and targets compare under Unicode simple case folding.
bool equalFoldUnicode(std::string_view a, std::string_view b);

// The 15 arguments git gets after its path, and its environment: the given one
// without any GIT_ entry (any letter case) plus the four that keep git from
// prompting.
std::vector<std::string> cloneGitArgs(const std::string& hooks_dir, const std::string& url, const std::string& target);
std::vector<std::string> cloneGitEnv(const std::vector<std::string>& daemon_env);

// The progress a chunk of git's standard error yields: the last match in
// `tail` of the known labels, as (phase, percent, message).
struct CloneProgressStep {
  std::string phase;
  int64_t percent = 0;
  std::string message;
};
std::optional<CloneProgressStep> parseCloneProgress(std::string_view tail);

struct CloneDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the daemon's: its end cancels every running clone
  // Stops a recorded tree while its pid still carries the recorded start (a
  // pid now naming another process is left alone; a gone one is no failure).
  std::function<Error(int64_t pid, const Time& started)> cleanup_recovered;
  // How long a clone may run.
  std::chrono::nanoseconds limit = std::chrono::minutes(15);
  // Called by the runner once a job is "registering", before the project is
  // added (tests hold a job there).
  std::function<void(std::string_view id)> on_registering;
};

class ProjectCloneFeature final : public http::Feature {
 public:
  explicit ProjectCloneFeature(CloneDeps deps);
  ~ProjectCloneFeature() override;

  std::string_view name() const override { return "project clones"; }
  // Loads the ledger and settles the jobs a predecessor left active; a
  // failure is logged ("clone recovery") and the handlers try again.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // Cancels every runner and waits for them (their final states are saved).
  void stop() override;

  Error handleProjectClone(http::Exchange& ex);
  // GET /projects/clone and GET /project-clone-jobs/{id}.
  Error handleProjectCloneJobs(http::Exchange& ex);
  // POST /project-clone-jobs/{id}/cancel, planned under the name above.
  Error handleProjectCloneCancel(http::Exchange& ex);

  // The update restart's guard: a release operation when no clone is active
  // (clones are refused until it is called), else none and the active count.
  std::pair<std::function<void()>, int64_t> beginCloneSafeRestart();

  // Records a progress step of a running job (the progress writer's sink).
  void cloneProgress(const std::string& id, const CloneProgressStep& step);

 private:
  Error loadCloneJobsLocked();
  Error saveCloneJobsLocked();
  Error listJobs(http::Exchange& ex);
  Error getJob(http::Exchange& ex, const std::string& id);
  Error cancelJob(http::Exchange& ex, const std::string& id);
  void runProjectClone(const Ctx& ctx, const std::string& id, const std::string& git, const std::string& url,
                       const std::string& target);
  // The runner's end: state, phase and message, cancel cleared, saved.
  void finishClone(const std::string& id, const std::string& state, const std::string& message);
  // Releases a tree that could not be confirmed stopped once it has exited.
  void waitForStrandedTree(std::shared_ptr<void> tree);

  CloneDeps deps_;
  std::shared_ptr<Logger> log_;
  // The ledger: guards jobs_, restarting_ and every field of every job.
  std::mutex mu_;
  std::optional<std::map<std::string, ProjectCloneJob>> jobs_;  // absent until loaded
  bool restarting_ = false;
  Tasks runners_;  // the runners, under the daemon's context
};

}  // namespace tv::projects

namespace tv::ipc {
template <>
const RecordDesc& describe<projects::ProjectCloneJob>();
template <>
const RecordDesc& describe<projects::ProjectCloneRequest>();
}  // namespace tv::ipc
