// The portal's tool pages under /app/: the operations console and the
// project pages (files, usage, search, insights, and the Zalo routing
// rehearsal once its page is built). Each is outside the
// authentication wrapper and checks the portal cookie itself.
#include "daemon/api.h"
#include "http/request.h"
#include "http/routes.h"

namespace tv::daemon {

namespace {

constexpr std::string_view kOperationsPageRefusal =
    "No portal session. Run `tellvane portal`, then open the Operations app.";
constexpr std::string_view kProjectToolsPageRefusal = "Mở ứng dụng từ TellVane portal.";

}  // namespace

void Api::handleOperationsAppPage(http::ResponseWriter& w, http::Request& r) {
  serveFeaturePage(w, r, "apps/operations.html", kOperationsPageRefusal, Framing::SameOriginWhenEmbedded);
}

void Api::handleProjectToolsPage(http::ResponseWriter& w, http::Request& r) {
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
      if (portalSession(r) && !(tree && tree->file(page))) {
        http::writePlainError(w, 404, "404 page not found");
        return;
      }
      serveFeaturePage(w, r, page, kProjectToolsPageRefusal, Framing::SameOriginWhenEmbedded);
      return;
    }
  http::writePlainError(w, 404, "404 page not found");
}

std::vector<Error> Api::registerToolPages() {
  auto ops = [this](http::ResponseWriter& w, http::Request& r) { handleOperationsAppPage(w, r); };
  auto tools = [this](http::ResponseWriter& w, http::Request& r) { handleProjectToolsPage(w, r); };
  return {
      routes_.addRaw("GET /app/operations", "handleOperationsAppPage", ops),
      routes_.addRaw("GET /app/usage", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/search", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/insights", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/files", "handleProjectToolsPage", tools),
      routes_.addRaw("GET /app/zalo-rehearsal", "handleProjectToolsPage", tools),
  };
}

}  // namespace tv::daemon
