#include "session/feature.h"

#include "agent/profile.h"
#include "session/initial_prompt.h"
#include "session/reap.h"
#include "store/runs.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

namespace {
// How often status writes the disk refused are tried again.
constexpr auto kStatusRetryEvery = std::chrono::seconds(2);
}  // namespace

SessionsFeature::SessionsFeature(SessionsDeps d)
    : st_(d.store),
      log_(d.logger ? d.logger : Logger::discard()),
      reg_(Registry::NewRegistry(d.store, d.home, d.port, d.token, log_)),
      routes_(SessionRoutesDeps{d.store, reg_, agent::BuiltIn(), log_, d.base_ctx, std::move(d.clean_tuning),
                                std::move(d.injection_for), std::move(d.decoration), std::move(d.exchange)}) {}

Error SessionsFeature::recover() {
  if (Error e = reapAbandonedAgents(*st_, *log_); !e.ok()) return e;
  auto orphaned = store::Sessions(*st_).MarkOrphans();
  if (!orphaned) return orphaned.error();
  if (*orphaned > 0) log_->info("reconciled stale sessions to orphaned", {kv("count", *orphaned)});
  auto interrupted = store::Runs(*st_).MarkInterrupted();
  if (!interrupted) return interrupted.error();
  if (*interrupted > 0) log_->info("reconciled stale run members to interrupted", {kv("count", *interrupted)});
  return Error();
}

Error SessionsFeature::routes(http::Routes& routes) { return routes_.registerRoutes(routes); }

void SessionsFeature::start(Tasks& tasks) {
  RestoreDeps deps;
  deps.store = st_;
  deps.logger = log_;
  deps.isLive = [reg = reg_](const std::string& sid) { return reg->Get(sid) != nullptr; };
  // A first prompt the previous daemon held for a restored session is held
  // again, in the same work as a spawn's; one whose session did not come back
  // is lost, its words kept.
  deps.continueSession = [reg = reg_, profiles = agent::BuiltIn(), work = &routes_.work(),
                          log = log_](const std::string& sid) {
    auto r = reg->Continue(profiles, sid);
    if (!r) return r.error();
    resumeFirstPrompt(*work, reg, sid, log);
    return Error();
  };
  Error e = tasks.run("restore orphaned sessions", [deps = std::move(deps), reg = reg_, log = log_](const Ctx& ctx) {
    restoreOrphanedInteractiveSessions(ctx, deps);
    if (!ctx->done()) settleStrandedFirstPrompts(*reg, log);
  });
  if (!e.ok()) log_->warn("start session restore", {kv("err", e)});
  e = tasks.run("retry kept session statuses",
                [reg = reg_](const Ctx& ctx) { reg->statusWrites().retryLoop(ctx, kStatusRetryEvery); });
  if (!e.ok()) log_->warn("start session status retries", {kv("err", e)});
}

void SessionsFeature::stop() {
  if (stopped_) {
    reg_->StopAllOnDaemonShutdown();
    return;
  }
  stopped_ = true;
  routes_.stopWork();
  reg_->StopRunDrivers();
  reg_->StopAllOnDaemonShutdown();
  reg_->WaitRunDrivers(std::chrono::seconds(5));
}

}  // namespace tv::session
