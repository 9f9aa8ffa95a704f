// The MCP endpoint as a feature of the daemon: /mcp, behind the token check
// of the route table, the request guard and the stateless transport. Its
// server is built once when the routes are registered, with a client that
// calls the daemon's routes in-process; it serves requests concurrently and
// holds no mutable state after that.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "http/feature.h"
#include "ipc/client.h"
#include "mcp/server.h"
#include "mcp/tools.h"

namespace tv::mcp {

struct McpDeps {
  int port = 0;         // the daemon's, for the Host of the tools' requests
  std::string token;    // the daemon token, sent as bearer
  std::string version;  // as GET /status reports it
  std::shared_ptr<Logger> logger;
  DaemonCalls daemon;
};

class McpFeature : public http::Feature {
 public:
  explicit McpFeature(McpDeps deps);

  std::string_view name() const override { return "mcp"; }
  Error routes(http::Routes& routes) override;

  // Set once routes() has run.
  const Server& server() const { return *server_; }

 private:
  McpDeps deps_;
  std::unique_ptr<Server> server_;
};

}  // namespace tv::mcp
