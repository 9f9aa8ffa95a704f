#include "mcp/feature.h"

#include "http/inprocess.h"
#include "mcp/guard.h"

namespace tv::mcp {

McpFeature::McpFeature(McpDeps d) : deps_(std::move(d)) {}

Error McpFeature::routes(http::Routes& routes) {
  // Each tool's call goes straight to the route that serves it, through the
  // same guards, on the MCP request's own thread: no connection per call.
  std::string host = fmt::format("127.0.0.1:{}", deps_.port);
  ipc::Client client("http://" + host, deps_.token, http::inProcessDispatch(routes.router(), host));
  server_ = std::make_unique<Server>(serverInfo(deps_.version), buildTools(client, deps_.daemon), deps_.logger);
  return routes.addRaw("/mcp", "mcp",
                       guardMCPRequestIDs([this](http::ResponseWriter& w, http::Request& r) { server_->serveHTTP(w, r); }));
}

}  // namespace tv::mcp
