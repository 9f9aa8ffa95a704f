#include "mcp/feature.h"

#include "mcp/guard.h"

namespace tv::mcp {

McpFeature::McpFeature(McpDeps d)
    : client_(fmt::format("http://127.0.0.1:{}", d.port), d.token),
      server_(serverInfo(d.version), buildTools(client_, d.daemon), d.logger) {}

Error McpFeature::routes(http::Routes& routes) {
  return routes.addRaw("/mcp", "mcp",
                       guardMCPRequestIDs([this](http::ResponseWriter& w, http::Request& r) { server_.serveHTTP(w, r); }));
}

}  // namespace tv::mcp
