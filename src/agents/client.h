// The agents routes as the command line calls them.
#pragma once

#include <vector>

#include "agents/wire.h"
#include "ipc/client.h"

namespace tv::agents {

// GET /agents
Result<std::vector<agents::AgentInfo>> listAgents(const ipc::Client& c, const Ctx& ctx);

}  // namespace tv::agents
