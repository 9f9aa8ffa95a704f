// The agents routes as the command line calls them.
#pragma once

#include <vector>

#include "ipc/client.h"
#include "ipc/records.h"

namespace tv::agents {

// GET /agents
Result<std::vector<ipc::AgentInfo>> listAgents(const ipc::Client& c, const Ctx& ctx);

}  // namespace tv::agents
