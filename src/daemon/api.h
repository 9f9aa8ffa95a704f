// The daemon's frame: the server, router and authentication, the frame's
// own routes (/status, /shutdown, the portal key and pages), and the
// features named in features.cpp, driven through their lifecycle. Built
// once by New; fields set by New never change afterwards. Api has no lock of
// its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/embed.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "http/auth.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "http/portal.h"
#include "http/request.h"
#include "http/router.h"
#include "http/routes.h"
#include "http/server.h"

namespace tv::store {
class Store;
}

namespace tv::daemon {

constexpr std::string_view kEmptyTokenMessage =
    "daemon token is empty: authentication is misconfigured, refuse to trust this daemon";

// Options of New.
struct Options {
  std::string app_handoff;  // the app hand-off file; empty for a plain daemon
  bool skip_background = false;
};

// How POST /shutdown asks whether it may go on: the number of live sessions
// it will end, or the refusal (an error with its http::Status).
using ShutdownGate = std::function<Result<int64_t>(bool force)>;

// What New takes from the daemon runner.
struct ApiDeps {
  Ctx base_ctx;                   // the daemon context
  std::string dir;                // home folder
  int port = 0;                   // TCP port on 127.0.0.1
  std::string token;              // the daemon token
  store::Store* store = nullptr;  // owned by the runner, open while the daemon serves
  std::shared_ptr<Logger> logger;
  std::string version;
  std::function<void()> shutdown;  // cancels the daemon context; may be empty
  Options options;
  // What the start-up found wrong with the home and went on with (logged
  // already); the operator's alert list shows each.
  std::vector<std::string> start_warnings;
  // The files that a store guard left beside the database (store::setAsideNotices),
  // each said in the alert list until it is moved away.
  std::vector<std::string> store_set_aside;
};

class Api {
 public:
  explicit Api(ApiDeps deps);
  // Stops the background tasks, then closes the server by force.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseURL() const;
  Logger& log() const { return *logger_; }
  const http::Router& router() const { return router_; }
  const http::Routes& routes() const { return routes_; }
  http::Server& server() { return *server_; }

  // Every feature's recovery, in start order, before serving; the first
  // failure ends it (and the daemon's start).
  Error recover();
  // Starts every feature's background work in start order (nothing when
  // the options skip it).
  void start();
  // Ends the background tasks (cancelled and joined), then stops the
  // features in reverse order. The runner calls it before the server
  // drains and once more after.
  void stop();

  // Handlers of the frame.
  Error handleStatus(http::Exchange& ex);
  Error handleShutdown(http::Exchange& ex);
  Error handlePortalKey(http::Exchange& ex);
  void handlePortal(http::ResponseWriter& w, http::Request& r);
  // GET /assets/ and beneath: the static tree, no folders, no credential.
  void handleAssets(http::ResponseWriter& w, http::Request& r);
  void handleFavicon(http::ResponseWriter& w, http::Request& r);
  // GET /app/operations: the operations console.
  void handleOperationsAppPage(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeAppPage(http::ResponseWriter& w, http::Request& r);
  void handleFacebookCollectorAppPage(http::ResponseWriter& w, http::Request& r);
  // GET /app/kb: the knowledge-base page, never framed.
  void handleKBAppPage(http::ResponseWriter& w, http::Request& r);
  // GET /app/factory (never framed) and GET /app/media (framable by the
  // portal with embed=1): the media factory's pages.
  void handleFactoryAppPage(http::ResponseWriter& w, http::Request& r);
  void handleFactoryMediaAppPage(http::ResponseWriter& w, http::Request& r);
  // GET /app/office: the office of every session's desk, framable by the
  // portal with embed=1.
  void handleOfficePage(http::ResponseWriter& w, http::Request& r);
  // GET /app/inbox: the Zalo Inbox, framable by the portal with embed=1;
  // GET /app/zalo: the Zalo page, never framed; GET /zalo sends there.
  void handleInboxAppPage(http::ResponseWriter& w, http::Request& r);
  void handleZaloAppPage(http::ResponseWriter& w, http::Request& r);
  void handleZaloPageRedirect(http::ResponseWriter& w, http::Request& r);
  // GET /app/coordinator and GET /app/handoffs: the coordinator's page and
  // the hand-off desk, framable by the portal with embed=1.
  void handleCoordinatorPage(http::ResponseWriter& w, http::Request& r);
  void handleHandoffsPage(http::ResponseWriter& w, http::Request& r);
  // GET /app/memory: the long-term memory page, framable by the portal with
  // embed=1.
  void handleMemoryAppPage(http::ResponseWriter& w, http::Request& r);
  // GET /app/usage, /app/search, /app/insights, /app/files: the project pages;
  // GET /app/zalo-rehearsal answers 404 until its page is in the build.
  void handleProjectToolsPage(http::ResponseWriter& w, http::Request& r);

  // What every feature page handler under /app/ does: unless the portal is
  // open, the first portal cookie must be a valid session, else `message`
  // is answered as a 401 portal page; then `page` of the static tree is
  // served as HTML. A framable page carries the same-origin frame guard
  // when asked with embed=1 (serveWorkbenchAppAsset), any other the deny
  // guard.
  enum class Framing { Deny, SameOriginWhenEmbedded };
  void serveFeaturePage(http::ResponseWriter& w, http::Request& r, std::string_view page, std::string_view message,
                        Framing framing) const;

  bool portalOpen() const { return portal_open_; }
  const http::PortalStore& portal() const { return portal_; }
  Time startedAt() const { return started_at_; }

 private:
  friend std::unique_ptr<Api> New(ApiDeps deps);
  void registerRoutes();
  // The tool pages' routes (tool_pages.cpp); each failed registration.
  std::vector<Error> registerToolPages();

  // The small HTML page of portal messages (escaped text, deny frame guard).
  void portalMessage(http::ResponseWriter& w, int status, std::string_view msg) const;
  // Serves one embedded page of the static tree with caching and frame guard.
  void serveAssetWithFrameGuard(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                                std::string_view contentType, bool denyFraming) const;
  // A feature page as HTML, framable by the portal itself only with embed=1.
  void serveWorkbenchAppAsset(http::ResponseWriter& w, const http::Request& r, std::string_view page) const;
  // True when the request may see portal pages: the portal is open to it,
  // or its first portal cookie is a valid session.
  bool portalSession(const http::Request& r) const;

  std::string dir_;
  int port_;
  std::string token_;
  store::Store* st_;
  std::shared_ptr<Logger> logger_;
  std::string version_;
  std::function<void()> shutdown_;
  ShutdownGate shutdown_gate_;
  http::PortalStore portal_;
  bool portal_open_;
  bool skip_background_;
  std::string app_handoff_;
  Time started_at_;
  // GET /status's body: the user and host are read once, the memory at most
  // once a second (kStatusSampleAge), so a request costs a copy.
  struct StatusBody {
    std::mutex mu;  // guards the fields below
    bool constants_read = false;
    std::optional<std::string> user, host;
    Clock::time_point made;
    std::shared_ptr<const std::string> text;
  };
  StatusBody status_body_;
  std::shared_ptr<const std::string> statusBody();
  Ctx base_ctx_;
  http::AuthPolicy auth_;
  http::Router router_;
  http::Routes routes_;
  // Destroyed in reverse: the server (its connection threads joined) first,
  // then the tasks, then the features they use.
  std::vector<std::unique_ptr<http::Feature>> features_;
  Tasks tasks_;
  std::unique_ptr<http::Server> server_;
};

// The portal's file tree: the "static" folder of the files built into this
// executable, or why it is missing. Made once.
const Result<embed::Tree>& staticTree();
// Refuses an index of embedded files without the portal's tree, with
// "webui: embedded static tree missing: " and the cause.
Error checkStaticTree(std::span<const embed::EmbeddedFile> files);

// The entity tag of a file of the static tree: a double quote, the first 12
// bytes of its SHA-256 as 24 hex digits, a double quote; nullopt for a
// folder or a missing file.
std::optional<std::string> assetETag(std::string_view path);

// Builds the frame and, given a store, every feature with its routes. Never
// fails; each failing registration is logged. Neither recovery nor the
// background work runs yet, and the server is not started: the caller serves
// it on its own listener.
std::unique_ptr<Api> New(ApiDeps deps);

// Server settings of the daemon: read 30 s, header 5 s, idle 120 s, no write
// limit, the server's messages as WARN records.
http::ServerOptions daemonServerOptions(std::shared_ptr<Logger> logger);

}  // namespace tv::daemon
