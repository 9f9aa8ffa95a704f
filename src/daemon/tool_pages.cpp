// The portal's tool pages under /app/: the operations console, the knowledge
// base, the browser bridge, the Facebook group-post collector, the media
// factory's two pages and the project pages (files, usage, search, insights,
// and the Zalo routing rehearsal once its page is built), the office, the
// Zalo Inbox, the Zalo page, the coordinator, the hand-off desk and long-term memory.
// Each is outside the authentication wrapper and checks the portal cookie
// itself.
#include "daemon/api.h"
#include "http/request.h"
#include "http/router.h"
#include "http/routes.h"

namespace tv::daemon {

namespace {

// Each text is handed to serveFeaturePage beside its page and tells the reader how to get a portal
// session and where to go next.
constexpr std::string_view kOperationsPageRefusal =
    "No portal session. Run `tellvane portal`, then open the Operations app.";
constexpr std::string_view kBrowserBridgePageRefusal =
    "No portal session. Run `tellvane portal`, then open the Browser Bridge app.";
constexpr std::string_view kFacebookCollectorPageRefusal =
    "No portal session. Run `tellvane portal`, then open Facebook Collector.";
constexpr std::string_view kKBPageRefusal =
    "No portal session. Run `tellvane portal`, then open the Knowledge Base app.";
// Shared by the five project pages, so it names no single app. In English: open the app from the
// TellVane portal.
constexpr std::string_view kProjectToolsPageRefusal = "Mở ứng dụng từ TellVane portal.";
// Used for the factory page alone; the Media Studio has its own text below, although its handler
// is named after the factory as well.
constexpr std::string_view kFactoryPageRefusal =
    "No portal session. Run `tellvane portal`, then open the Content Factory app.";
// In English: open the TellVane portal before viewing the office.
constexpr std::string_view kOfficePageRefusal = "Mở TellVane portal trước khi xem văn phòng.";
constexpr std::string_view kInboxPageRefusal = "No portal session. Run `tellvane portal`, then open the Inbox app.";
constexpr std::string_view kZaloPageRefusal = "No portal session. Run `tellvane portal`, then open the Zalo app.";
constexpr std::string_view kMediaStudioPageRefusal =
    "No portal session. Run `tellvane portal`, then open the Media Studio app.";
constexpr std::string_view kCoordinatorPageRefusal = "Open TellVane portal before viewing coordinator.";
constexpr std::string_view kHandoffsPageRefusal = "Open TellVane portal before viewing handoffs.";
// In English: open the TellVane portal before viewing long-term memory.
constexpr std::string_view kMemoryPageRefusal = "Mở TellVane portal trước khi xem bộ nhớ dài hạn.";

}  // namespace

// The page handlers share this form: they keep no state and differ only in the page's path in the
// static tree, the refusal text and the framing rule. A wrong path would show only when the page
// is requested, not when the route is registered.
void Api::handleOperationsAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/operations.html", kOperationsPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleFacebookCollectorAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/facebookcollector.html", kFacebookCollectorPageRefusal, Framing::SameOriginWhenEmbedded);
}

// The knowledge-base page may not be framed by anyone, the portal included.
void Api::handleKBAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/kb.html", kKBPageRefusal, Framing::Deny);
}

void Api::handleBrowserBridgeAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/browserbridge.html", kBrowserBridgePageRefusal, Framing::SameOriginWhenEmbedded);
}

// The Content Factory is never framed; the Media Studio sits in the
// portal's frame when asked with embed=1.
void Api::handleFactoryAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/factory.html", kFactoryPageRefusal, Framing::Deny);
}

// Served at /app/media, not below /app/factory; the two pages have separate routes, refusal texts
// and framing rules.
void Api::handleFactoryMediaAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/media.html", kMediaStudioPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleOfficePage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/office.html", kOfficePageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleInboxAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/inbox.html", kInboxPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleZaloAppPage(http::ResponseWriter& w, http::Request& r) {
  // Framing is denied here, as for the knowledge base and the Content Factory, so the portal
  // cannot show this page inside its own frame.
  serveFeaturePage(w, r, "apps/zalo.html", kZaloPageRefusal, Framing::Deny);
}

void Api::handleZaloPageRedirect(http::ResponseWriter& w, http::Request& r) {
  // No session is checked here, since the redirect reveals nothing and the handler of /app/zalo
  // does its own check. Status 308 is permanent and browsers may remember it, so a later change of
  // the target may not reach those that have already followed it.
  http::redirect(w, r, "/app/zalo", 308);
}

void Api::handleCoordinatorPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/coordinator.html", kCoordinatorPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleHandoffsPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/handoffs.html", kHandoffsPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleMemoryAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/memory.html", kMemoryPageRefusal, Framing::SameOriginWhenEmbedded);
}

// One handler serves five routes and finds the page by the pattern that matched, not by the
// request's path.
void Api::handleProjectToolsPage(http::ResponseWriter& w, http::Request& r) {
  // Each key must equal, method included, the pattern given to addRaw in registerToolPages. A new
  // project page needs an entry in both places: with only the route it answers 404, and with only
  // the entry it is never reached.
  static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
      {"GET /app/usage", "apps/project-usage.html"},
      {"GET /app/search", "apps/project-search.html"},
      {"GET /app/insights", "apps/project-insights.html"},
      {"GET /app/files", "apps/project-files.html"},
      {"GET /app/zalo-rehearsal", "apps/zalo-rehearsal.html"},
  };
  // The router has set the pattern that matched, exactly as registered.
  for (const auto& [route, page] : kPages)
    if (r.pattern == route) {
      // A page this build does not carry yet (the Zalo rehearsal comes with
      // the Zalo tools) is missing, not a fault of the build.
      const auto& tree = staticTree();
      // The session is tested first so that only a portal user learns that a page is absent; a
      // caller without one goes on to serveFeaturePage, which holds the refusal text. A static
      // tree that could not be had also ends in this 404, and it is tested before it is used.
      if (portalSession(r) && !(tree && tree->file(page))) {
        http::writePlainError(w, 404, "404 page not found");
        return;
      }
      // Reached when the page is in the tree, or when there is no portal session, whether the page
      // exists or not.
      serveFeaturePage(w, r, page, kProjectToolsPageRefusal, Framing::SameOriginWhenEmbedded);
      return;
    }
  // Reached only if a route is registered for this handler without an entry in the table.
  http::writePlainError(w, 404, "404 page not found");
}

// Registers the tool pages and returns one result for each route, in the order of the list. A
// failed registration does not stop the ones after it, so the caller has to look at every element,
// not just the first or the last.
std::vector<Error> Api::registerToolPages() {
  // The lambdas keep a plain pointer to this object, so it must stay alive and at the same address
  // for as long as the routes can be called.
  auto ops = [this](http::ResponseWriter& w, http::Request& r) { handleOperationsAppPage(w, r); };
  // Given to five routes below; handleProjectToolsPage tells them apart by their pattern.
  auto tools = [this](http::ResponseWriter& w, http::Request& r) { handleProjectToolsPage(w, r); };
  auto kb = [this](http::ResponseWriter& w, http::Request& r) { handleKBAppPage(w, r); };
  auto bridge = [this](http::ResponseWriter& w, http::Request& r) { handleBrowserBridgeAppPage(w, r); };
  auto collector = [this](http::ResponseWriter& w, http::Request& r) { handleFacebookCollectorAppPage(w, r); };
  auto factory = [this](http::ResponseWriter& w, http::Request& r) { handleFactoryAppPage(w, r); };
  auto media = [this](http::ResponseWriter& w, http::Request& r) { handleFactoryMediaAppPage(w, r); };
  auto office = [this](http::ResponseWriter& w, http::Request& r) { handleOfficePage(w, r); };
  auto inbox = [this](http::ResponseWriter& w, http::Request& r) { handleInboxAppPage(w, r); };
  auto zalo = [this](http::ResponseWriter& w, http::Request& r) { handleZaloAppPage(w, r); };
  // Bound to /zalo, outside /app/, while the page it leads to has its own route, so the redirect
  // cannot loop.
  auto zalo_redirect = [this](http::ResponseWriter& w, http::Request& r) { handleZaloPageRedirect(w, r); };
  auto coordinator = [this](http::ResponseWriter& w, http::Request& r) { handleCoordinatorPage(w, r); };
  auto handoffs = [this](http::ResponseWriter& w, http::Request& r) { handleHandoffsPage(w, r); };
  auto memory = [this](http::ResponseWriter& w, http::Request& r) { handleMemoryAppPage(w, r); };
  // A braced list is evaluated from left to right, so the routes are added in the order written.
  // The second argument is the handler's name as plain text: nothing ties it to the lambda beside
  // it, so a rename must change both.
  return {
      routes_.addRaw("GET /app/operations", "handleOperationsAppPage", ops),
      routes_.addRaw("GET /app/kb", "handleKBAppPage", kb),
      routes_.addRaw("GET /app/browser-bridge", "handleBrowserBridgeAppPage", bridge),
      routes_.addRaw("GET /app/facebook-collector", "handleFacebookCollectorAppPage", collector),
      routes_.addRaw("GET /app/factory", "handleFactoryAppPage", factory),
      routes_.addRaw("GET /app/media", "handleFactoryMediaAppPage", media),
      routes_.addRaw("GET /app/office", "handleOfficePage", office),
      routes_.addRaw("GET /app/inbox", "handleInboxAppPage", inbox),
      routes_.addRaw("GET /app/zalo", "handleZaloAppPage", zalo),
      routes_.addRaw("GET /zalo", "handleZaloPageRedirect", zalo_redirect),
      routes_.addRaw("GET /app/coordinator", "handleCoordinatorPage", coordinator),
      routes_.addRaw("GET /app/handoffs", "handleHandoffsPage", handoffs),
      routes_.addRaw("GET /app/memory", "handleMemoryAppPage", memory),
      routes_.addRaw("GET /app/usage", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/search", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/insights", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/files", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/zalo-rehearsal", "handleProjectToolsPage", tools),
  };
}

}  // namespace tv::daemon
