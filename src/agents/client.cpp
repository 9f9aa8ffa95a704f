/*
 * Sends GET /agents through the caller's IPC client and returns its Result unchanged.
 */
#include "agents/client.h"

#include "agents/wire.h"

namespace tv::agents {

Result<std::vector<agents::AgentInfo>> listAgents(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<agents::AgentInfo>>(ctx, "GET", "/agents");
}

}  // namespace tv::agents
