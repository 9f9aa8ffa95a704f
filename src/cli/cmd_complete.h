// Completion of session ids and project names from the daemon: a client on
// the configured port that never starts a daemon and gives up after 500 ms,
// so that a missing or stalled daemon costs the shell at most half a second.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "ipc/client.h"

namespace tv::cli {

constexpr auto kCompletionLimit = std::chrono::milliseconds(500);

struct CompletionClient {
  ipc::Client client;
  Ctx ctx;  // limited to kCompletionLimit
  CancelFn release;
};

// Fails only when the configuration cannot be loaded. No probe, no autostart.
Result<CompletionClient> completionClient(const Ctx& ctx);

// "starting", "running", "idle" and "waiting-input".
bool liveish(std::string_view status);

// Candidates "sid\tstatus project"; only live sessions when `live_only`.
CompleteFn completeSessions(bool live_only);
// Candidates "name\tpath".
CompleteFn completeProjects();

}  // namespace tv::cli
