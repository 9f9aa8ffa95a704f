// The fan-out runs routes as the command line calls them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/client.h"
#include "store/runs.h"

namespace tv::runs {

// GET /runs
Result<std::vector<store::Run>> listRuns(const ipc::Client& c, const Ctx& ctx);
// GET /runs/{id}
Result<store::Run> getRun(const ipc::Client& c, const Ctx& ctx, const std::string& id);
// POST /runs: `n` sessions of `project` on `prompt`. Creating worktrees takes
// long, so only the caller's context bounds it.
Result<store::Run> createRun(const ipc::Client& c, const Ctx& ctx, const std::string& project, int64_t n,
                           const std::string& prompt);
// DELETE /runs/{id}, bounded by the caller's context only.
Error cleanRun(const ipc::Client& c, const Ctx& ctx, const std::string& id);

}  // namespace tv::runs
