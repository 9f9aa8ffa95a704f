// The daemon's central object: built once by New, shared by every handler
// and background task. Fields set by New never change afterwards; members
// that change are guarded by their own locks. Api has no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "http/auth.h"
#include "http/request.h"
#include "http/portal.h"
#include "http/router.h"
#include "http/server.h"

namespace tv::store {
class Store;
}

namespace tv::projects {
class ProjectsFeature;
}
namespace tv::session {
class Registry;
class SessionRoutes;
}

namespace tv::daemon {

constexpr std::string_view kEmptyTokenMessage =
    "daemon token is empty: authentication is misconfigured, refuse to trust this daemon";

// Options of New.
struct Options {
  std::string app_handoff;  // the app hand-off file; empty for a plain daemon
  bool skip_background = false;
};

// What New takes from the daemon runner.
struct ApiDeps {
  Ctx base_ctx;                 // the daemon context
  std::string dir;              // home folder
  int port = 0;                 // TCP port on 127.0.0.1
  std::string token;            // the daemon token
  store::Store* store = nullptr;  // owned by the runner, open while the daemon serves
  std::shared_ptr<session::Registry> registry;
  std::shared_ptr<Logger> logger;
  std::string version;
  std::function<void()> shutdown;  // cancels the daemon context; may be empty
  Options options;
};

class Api {
 public:
  explicit Api(ApiDeps deps);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  Logger& log() const { return *logger_; }
  store::Store* store() const { return st_; }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  const std::string& version() const { return version_; }
  const Ctx& baseCtx() const { return base_ctx_; }
  const http::Router& router() const { return router_; }
  http::Server& server() { return *server_; }

  // Registers a route; its guard (bare, token only, token or cookie) comes
  // from the route table. A pattern missing from the table is refused.
  Error route(std::string_view pattern, http::Handler h);
  // The authentication check around a handler.
  http::Handler auth(http::Handler next) const;

  void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& v) const;
  void writeErr(http::ResponseWriter& w, int status, std::string_view msg) const;

  // Handlers of the frame.
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleShutdown(http::ResponseWriter& w, http::Request& r);
  void handlePortalKey(http::ResponseWriter& w, http::Request& r);
  void handlePortal(http::ResponseWriter& w, http::Request& r);

  // The small HTML page of portal messages (escaped text, deny frame guard).
  void portalMessage(http::ResponseWriter& w, int status, std::string_view msg) const;
  // Serves one embedded page of the static tree with caching and frame guard.
  void serveAssetWithFrameGuard(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                std::string_view contentType, bool denyFraming) const;

  bool portalOpen() const { return portal_open_; }
  const http::PortalStore& portal() const { return portal_; }
  Time startedAt() const { return started_at_; }

  // Ends the background tasks (their context is cancelled) and waits for
  // them; the runner calls it before stopping the sessions, the destructor
  // again. Safe to call more than once.
  void stopBackground();

  // Features, built by New in dependency order; each owns its routes,
  // state and locks.
  projects::ProjectsFeature& projects() { return *projects_; }

 private:
  friend std::unique_ptr<Api> New(ApiDeps deps);
  void registerRoutes();
  void startBackground();

  std::string dir_;
  int port_;
  std::string token_;
  store::Store* st_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<session::SessionRoutes> sessions_;
  std::shared_ptr<Logger> logger_;
  std::string version_;
  std::function<void()> shutdown_;
  http::PortalStore portal_;
  bool portal_open_;
  std::string app_handoff_;
  Time started_at_;
  Ctx base_ctx_;
  http::AuthPolicy auth_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<projects::ProjectsFeature> projects_;

  // The background tasks run under bg_ctx_ (a child of the daemon context).
  Ctx bg_ctx_;
  CancelFn bg_cancel_;
  std::mutex bg_mu_;  // guards bg_threads_
  std::vector<std::thread> bg_threads_;
};

// Builds the central object: recovery that must precede the first request,
// every route whose handler exists, and the background tasks (unless
// skipped). Never fails; each failing step is logged. The server it holds is
// not started: the caller serves it on its own listener.
std::unique_ptr<Api> New(ApiDeps deps);

// Server settings of the daemon: read 30 s, header 5 s, idle 120 s, no write
// limit, the server's messages as WARN records.
http::ServerOptions daemonServerOptions(std::shared_ptr<Logger> logger);

}  // namespace tv::daemon
