/*
 * Serves the /runs routes by joining the run store, the workshop that builds and removes
 * worktrees, and the tasks that drive the members. A create request is validated, admitted by the
 * registry, set up on disk and only then handed to the member tasks. Reading and cleaning share
 * one lookup, so a missing run gets the same 404 from both. Handlers return refusals as errors and
 * write to the exchange only on success.
 */
#include "runs/feature.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "runs/git.h"
#include "runs/member.h"
#include "runs/wire.h"
#include "store/projects.h"
#include "store/runs.h"
#include "store/store.h"

namespace tv::runs {

// The store and registry must be set, since both are dereferenced here. A missing logger becomes a
// discarding one and an empty id generator becomes newRunID. The registry pointer is copied, not
// moved, because later initialisers still use it.
RunsFeature::RunsFeature(RunsDeps d)
    : st_(*d.store),
      reg_(d.registry),
      log_(d.log ? d.log : Logger::discard()),
      profiles_(std::move(d.profiles)),
      ids_(d.ids ? std::move(d.ids) : RunIDGenerator(newRunID)),
      workshop_(*d.store, d.registry, std::move(d.home), log_),
      members_(d.registry->runContext()) {}

Error RunsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<RunsFeature> kRoutes[] = {
      {"POST /runs", "handleRunCreate", &RunsFeature::handleRunCreate},
      {"GET /runs", "handleRunList", &RunsFeature::handleRunList},
      {"GET /runs/{id}", "handleRunGet", &RunsFeature::handleRunGet},
      {"DELETE /runs/{id}", "handleRunClean", &RunsFeature::handleRunClean},
  };
  return routes.add(this, kRoutes);
}

void RunsFeature::stop() { members_.stop(); }

// Setup failures that carry a RunSetupError can name the folder through its path. One that matches
// none of the three known causes falls through to the logged 500, so its details stay in the log.
Error RunsFeature::runSetupRefusal(const std::string& project, const Error& err) {
  if (const RunSetupError* se = err.as<RunSetupError>()) {
    if (err.is(ErrProjectNotFound))
      return http::clientError(
          404, fmt::format("project {} not found — create it with: tellvane project add {} <path>", quote(project),
                           quote(project)));
    if (err.is(ErrNotGitRepo))
      return http::clientError(400, fmt::format("project {} at {} is not a git repository — fan-out isolates agents "
                                                "with git worktrees",
                                                quote(project), se->path));
    if (err.is(ErrNoCommits))
      return http::clientError(400, fmt::format("project {} at {} has no commits — fan-out branches each worktree "
                                                "from HEAD; commit something first",
                                                quote(project), se->path));
  }
  // This check stands outside the block above, so a count out of range is recognised without a
  // RunSetupError around it.
  if (err.is(ErrNOutOfRange)) return http::clientError(400, err.message());
  log_->error("create run", {kv("project", project), kv("err", err)});
  return http::statusError(500, "failed to create run");
}

Error RunsFeature::handleRunCreate(http::Exchange& ex) {
  RunRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  // Trimming serves only this test: a prompt of spaces is refused, while an accepted one is passed
  // on with its whitespace intact.
  if (trimSpace(req.prompt).empty()) return http::clientError(400, "prompt must not be empty");
  auto it = profiles_.find(std::string(kFanoutProfile));
  if (it == profiles_.end()) {
    log_->error("create run: fan-out profile not registered", {kv("want", kFanoutProfile)});
    return http::statusError(500, "failed to create run");
  }
  // The member tasks outlive this request, so they share ownership of an immutable copy of the
  // profile.
  auto profile = std::make_shared<const agent::Profile>(it->second);
  if (Error e = reg_->beginRunAdmission(); !e.ok()) return http::clientError(409, e.message());
  // Pairs the successful beginRunAdmission with its finish on every later return, failed setup
  // included. It is created after the check, so a refused admission is not finished.
  struct Admission {
    session::Registry& r;
    ~Admission() { r.finishRunAdmission(); }
  } admission{*reg_};
  auto run = workshop_.setupRun(ex.ctx(), *profile, ids_, req.project, req.n, req.prompt);
  if (!run) return runSetupRefusal(req.project, run.error());
  // The closing callback captures this feature, so the tasks must have ended before it is
  // destroyed; stop() joins them.
  startHeadlessRuns(members_,
                    MemberDeps{&st_, reg_, log_, profile, [this](const std::string& id) { return workshop_.closing(id); }},
                    *run);
  ex.writeJSON(201, ipc::toJSON(*run));
  return {};
}

Error RunsFeature::handleRunList(http::Exchange& ex) {
  auto runs = store::Runs(st_).List();
  if (!runs) {
    log_->error("list runs", {kv("err", runs.error())});
    return http::statusError(500, "failed to list runs");
  }
  ex.writeJSON(200, ipc::toJSON(*runs));
  return {};
}

// The error returned is already the HTTP answer, so callers pass it on unchanged.
Result<store::Run> RunsFeature::loadRun(http::Exchange& ex, std::string_view what) {
  const std::string id = ex.pathValue("id");
  auto run = store::Runs(st_).Run(id);
  if (run) return run;
  if (run.error().is(store::ErrNotFound)) return fail(http::clientError(404, fmt::format("run {} not found", id)));
  log_->error(what, {kv("id", id), kv("err", run.error())});
  return fail(http::statusError(500, "failed to load run"));
}

Error RunsFeature::handleRunGet(http::Exchange& ex) {
  auto run = loadRun(ex, "load run");
  if (!run) return run.error();
  ex.writeJSON(200, ipc::toJSON(*run));
  return {};
}

Error RunsFeature::handleRunClean(http::Exchange& ex) {
  auto run = loadRun(ex, "load run for clean");
  if (!run) return run.error();
  // Stays empty when the project cannot be loaded, which tells the clean-up to leave git alone and
  // remove only the folders.
  std::string repo;
  if (auto p = store::Projects(st_).Project(run->project); p) {
    repo = p->path;
  } else {
    log_->warn("clean run: project gone, removing worktree dirs only (branches may remain)",
               {kv("run", run->id), kv("project", run->project), kv("err", p.error())});
  }
  if (Error e = workshop_.cleanupRun(*run, repo); !e.ok()) {
    log_->error("clean run", {kv("id", run->id), kv("err", e)});
    return http::statusError(500, "failed to clean run");
  }
  ex.writeEmpty(204);
  return {};
}

}  // namespace tv::runs
