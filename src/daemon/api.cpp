/*
 * Builds the daemon's HTTP frame and drives the features through their life. New makes the
 * features first, then the Api with its server, then registers the frame's routes followed by
 * those of the features. The runner is expected to call recover before serving and start for the
 * background work, while stop undoes that work. Requests enter through the server and go to the
 * router, whose routes share one authentication policy.
 */
#include "daemon/api.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/nettable.h"
#include "daemon/features.h"
#include "http/handler.h"
#include "update/startup.h"

namespace tv::daemon {

using namespace std::chrono_literals;

// The header limit, 1 << 20, is 1,048,576 bytes. The constructor adds the peer and credential
// callbacks to these settings, which need an Api or its port.
http::ServerOptions daemonServerOptions(std::shared_ptr<Logger> logger) {
  http::ServerOptions o;
  o.read_timeout = 30s;
  o.read_header_timeout = 5s;
  o.idle_timeout = 120s;
  o.max_header_bytes = 1 << 20;
  o.logger = std::move(logger);
  return o;
}

// Members are built in the order the header declares them, not the order written here: token_ is
// filled before portal_ reads it, and base_ctx_ before tasks_. Keep that when moving fields. A
// missing logger becomes a discarding one, so logger_ can be used without a null check.
Api::Api(ApiDeps d)
    : dir_(std::move(d.dir)),
      port_(d.port),
      token_(std::move(d.token)),
      st_(d.store),
      logger_(d.logger ? std::move(d.logger) : Logger::discard()),
      version_(std::move(d.version)),
      shutdown_(std::move(d.shutdown)),
      portal_(token_),
      portal_open_(http::portalOpenFromEnv()),
      skip_background_(d.options.skip_background),
      app_handoff_(std::move(d.options.app_handoff)),
      started_at_(Time::now()),
      base_ctx_(d.base_ctx ? std::move(d.base_ctx) : background()),
      routes_(router_, auth_, logger_),
      tasks_(base_ctx_) {
  auth_.token = token_;
  auth_.base_url = baseURL();
  auth_.portal = &portal_;
  auth_.portal_open = portal_open_;
  // True only if the peer's user id can be found and equals the daemon's effective one; a failed
  // lookup counts as a stranger.
  auth_.own_peer = [port = port_](const http::Request& r) {
    auto uid = platform::loopbackPeerUid(r.remote_addr, port);
    return uid && *uid == ::geteuid();
  };
  auto opts = daemonServerOptions(logger_);
  // This callback and the handler below hold a bare this, so the server must not outlive the Api;
  // it is the last member declared and so the first destroyed.
  opts.credentialed = [this](const http::Request& r) { return auth_.carriesCredentials(r); };
  opts.peer_keys = [port = port_](const std::vector<std::string>& remotes) {
    return platform::loopbackPeerKeys(remotes, port);
  };
  opts.peer_uid = [port = port_](const std::string& remote) -> std::optional<uid_t> {
    auto uid = platform::loopbackPeerUid(remote, port);
    if (!uid) return std::nullopt;
    return *uid;
  };
  opts.own_uid = ::geteuid();
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { router_.serve(w, r); },
                                           std::move(opts));
}

// Closes the server before the tasks end, and leaves the features' own stop to Api::stop.
Api::~Api() {
  server_->close();
  tasks_.stop();
}

std::string Api::baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

Error Api::recover() {
  for (const auto& f : features_)
    if (Error e = f->recover(); !e.ok()) return e;
  return Error();
}

void Api::start() {
  if (skip_background_) return;
  for (const auto& f : features_) f->start(tasks_);
}

// Tasks end first, so no background work is still using a feature when that feature stops.
void Api::stop() {
  tasks_.stop();
  for (auto it = features_.rbegin(); it != features_.rend(); ++it) (*it)->stop();
}

void Api::registerRoutes() {
  // Failures are gathered and logged, so one bad route does not keep the others from being
  // registered.
  std::vector<Error> errs = {
      routes_.add("GET /status", "handleStatus", this, &Api::handleStatus),
      routes_.addRaw("GET /{$}", "handlePortal", [this](http::ResponseWriter& w, http::Request& r) { handlePortal(w, r); }),
      routes_.addRaw("GET /assets/", "handleAssets",
                     [this](http::ResponseWriter& w, http::Request& r) { handleAssets(w, r); }),
      routes_.addRaw("GET /favicon.ico", "handleFavicon",
                     [this](http::ResponseWriter& w, http::Request& r) { handleFavicon(w, r); }),
      routes_.add("POST /portal/key", "handlePortalKey", this, &Api::handlePortalKey),
      routes_.add("POST /shutdown", "handleShutdown", this, &Api::handleShutdown),
  };
  for (Error& e : registerToolPages()) errs.push_back(std::move(e));
  for (const Error& e : errs)
    if (!e.ok()) logger_->error("register route", {kv("err", e)});
}

std::unique_ptr<Api> New(ApiDeps deps) {
  // Read now, because deps is moved into the Api below; log is copied for the same reason.
  bool no_shutdown = !deps.shutdown;
  // Features need the store; a frame built without one (its own tests)
  // serves the frame's routes only.
  Features features;
  std::shared_ptr<Logger> log = deps.logger ? deps.logger : Logger::discard();
  if (deps.store) features = buildFeatures(deps, log);
  std::unique_ptr<Api> a(new Api(std::move(deps)));
  if (a->token_.empty()) log->error(kEmptyTokenMessage);
  // Without a way to stop the daemon, POST /shutdown answers an error rather
  // than a success that stops nothing.
  if (no_shutdown) log->warn("daemon built with no shutdown callback: POST /shutdown will refuse");
  if (a->portal_open_)
    log->warn(fmt::format(
        "portal mở: TELLVANE_PORTAL_OPEN=1 nên trình duyệt trên máy này vào portal không cần `tellvane portal`. "
        "Chỉ kết nối từ người dùng chạy daemon (uid {}) mới được miễn cookie; người dùng khác vẫn cần cookie. "
        "Origin, allowlist và header vẫn kiểm. Bỏ cờ để bật lại cookie.",
        ::geteuid()));
  a->registerRoutes();
  a->features_ = std::move(features.all);
  // Stays empty when there is no store, since no features were built.
  a->shutdown_gate_ = std::move(features.shutdown_gate);
  for (const auto& f : a->features_)
    if (Error e = f->routes(a->routes_); !e.ok())
      log->error("register feature routes", {kv("feature", f->name()), kv("err", e)});
  if (!a->skip_background_) update::cleanupPreviousUpdate(a->dir_, *log);
  return a;
}

}  // namespace tv::daemon
