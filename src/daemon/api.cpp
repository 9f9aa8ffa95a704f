#include "daemon/api.h"

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "http/route_plan.h"
#include "projects/feature.h"
#include "projects/routes.h"
#include "agent/profile.h"
#include "session/reap.h"
#include "session/registry.h"
#include "session/routes.h"

namespace tv::daemon {

using namespace std::chrono_literals;

http::ServerOptions daemonServerOptions(std::shared_ptr<Logger> logger) {
  http::ServerOptions o;
  o.read_timeout = 30s;
  o.read_header_timeout = 5s;
  o.idle_timeout = 120s;
  o.max_header_bytes = 1 << 20;
  o.logger = std::move(logger);
  return o;
}

Api::Api(ApiDeps d)
    : dir_(std::move(d.dir)),
      port_(d.port),
      token_(std::move(d.token)),
      st_(d.store),
      reg_(std::move(d.registry)),
      logger_(d.logger ? std::move(d.logger) : Logger::discard()),
      version_(std::move(d.version)),
      shutdown_(std::move(d.shutdown)),
      portal_(token_),
      portal_open_(http::portalOpenFromEnv()),
      app_handoff_(std::move(d.options.app_handoff)),
      started_at_(Time::now()),
      base_ctx_(d.base_ctx ? std::move(d.base_ctx) : background()) {
  auth_.token = token_;
  auth_.base_url = baseURL();
  auth_.portal = &portal_;
  auth_.portal_open = portal_open_;
  auto [bg_ctx, bg_cancel] = withCancel(base_ctx_);
  bg_ctx_ = std::move(bg_ctx);
  bg_cancel_ = std::move(bg_cancel);
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router_.serve(w, r); },
                                     daemonServerOptions(logger_));
}

std::string Api::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

http::Handler Api::auth(http::Handler next) const { return auth_.wrap(std::move(next)); }

Error Api::route(std::string_view pattern, http::Handler h) {
  const http::PlannedRoute* plan = http::plannedRoute(pattern);
  if (!plan) return errorf("route {} is not in the route table", pattern);
  if (plan->guard != http::Guard::Bare) h = auth(std::move(h));
  return router_.handle(pattern, std::move(h));
}

void Api::writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) const {
  http::writeJSON(w, status, v, logger_.get());
}

void Api::writeErr(http::ResponseWriter& w, int status, std::string_view msg) const {
  http::writeErr(w, status, msg, logger_.get());
}

Api::~Api() { stopBackground(); }

void Api::stopBackground() {
  bg_cancel_();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(bg_mu_);
    threads.swap(bg_threads_);
  }
  for (auto& t : threads) t.join();
}

void Api::registerRoutes() {
  // The frame's own handlers; each feature registers its routes through
  // route() when it is built.
  const std::vector<std::pair<std::string_view, void (Api::*)(http::ResponseWriter&, http::Request&)>> own = {
      {"GET /status", &Api::handleStatus},
      {"GET /{$}", &Api::handlePortal},
      {"POST /portal/key", &Api::handlePortalKey},
      {"POST /shutdown", &Api::handleShutdown},
  };
  for (std::size_t i = 0; i < http::kRoutePlanSize; ++i) {
    for (const auto& [pattern, fn] : own) {
      if (pattern != http::kRoutePlan[i].pattern) continue;
      Error e = route(pattern, [this, fn = fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); });
      if (!e.ok()) logger_->error("register route", {kv("pattern", pattern), kv("err", e)});
    }
  }
}

void Api::startBackground() {
  // Each feature starts its tasks here when it is built, in this order:
  // system-agent install; memory write batches of the previous run marked
  // lost; owed Zalo memory jobs; session-journal recovery; orphaned
  // interactive sessions; Zalo rule target sessions; the gateway agent's
  // path; Zalo account bridges; interrupted schedule runs (4 tries, 250 ms
  // apart); schedule watcher; coordinator watcher; pending operation traces;
  // stale Zalo batches; login sweeper; subscription proxy restorer; pending
  // Zalo inbox; update clean-up; update watcher.
  std::lock_guard<std::mutex> g(bg_mu_);
  if (st_ && reg_) {
    session::RestoreDeps deps;
    deps.store = st_;
    deps.logger = logger_;
    deps.isLive = [reg = reg_](const std::string& sid) { return reg->Get(sid) != nullptr; };
    deps.continueSession = [reg = reg_, profiles = agent::BuiltIn()](const std::string& sid) {
      auto r = reg->Continue(profiles, sid);
      return r ? Error() : r.error();
    };
    bg_threads_.emplace_back([ctx = bg_ctx_, deps = std::move(deps)] {
      session::restoreOrphanedInteractiveSessions(ctx, deps);
    });
  }
}

std::unique_ptr<Api> New(ApiDeps deps) {
  bool no_shutdown = !deps.shutdown;
  bool skip_background = deps.options.skip_background;
  std::unique_ptr<Api> a(new Api(std::move(deps)));
  Logger& log = *a->logger_;
  if (a->token_.empty())
    log.error(kEmptyTokenMessage);
  // Without a way to stop the daemon, POST /shutdown answers an error rather
  // than a success that stops nothing.
  if (no_shutdown) log.warn("daemon built with no shutdown callback: POST /shutdown will refuse");
  if (a->portal_open_)
    log.warn(
        "portal mở: TELLVANE_PORTAL_OPEN=1 nên trình duyệt trên máy này vào portal không cần `tellvane portal`. "
        "Origin, allowlist và header vẫn kiểm. Bỏ cờ để bật lại cookie.");
  // Recovery before the first request, in this order, as each feature is
  // built: project clone jobs; transcript queue wiring and its stop task;
  // pausing Facebook collector jobs; the first Zalo runtime log lines and the
  // knowledge vault check.
  a->registerRoutes();
  // Features need the store; a frame built without one (its own tests)
  // serves the frame's routes only.
  if (a->st_) {
    projects::ProjectsFeature::LiveInProject live;
    if (a->reg_)
      live = [reg = a->reg_](std::string_view project) { return reg->HasLiveInProject(project); };
    a->projects_ = std::make_unique<projects::ProjectsFeature>(*a->st_, a->dir_, a->logger_, std::move(live));
    if (Error e = projects::registerProjectRoutes(*a, *a->projects_); !e.ok())
      log.error("register project routes", {kv("err", e)});
  }
  if (a->st_ && a->reg_) {
    a->sessions_ = std::make_unique<session::SessionRoutes>(
        session::SessionRoutesDeps{a->st_, a->reg_, agent::BuiltIn(), a->logger_, a->base_ctx_});
    if (Error e = a->sessions_->registerRoutes(*a)) log.error("register session routes", {kv("err", e)});
  }
  // The system agent's folder goes on PATH here, before the update routes.
  if (!skip_background) a->startBackground();
  return a;
}

}  // namespace tv::daemon
