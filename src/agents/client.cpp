#include "agents/client.h"

namespace tv::agents {

Result<std::vector<ipc::AgentInfo>> listAgents(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<ipc::AgentInfo>>(ctx, "GET", "/agents");
}

}  // namespace tv::agents
