// The daemon's own routes as the command line calls them: the probe, the
// shutdown, the portal key and the update status.
#pragma once

#include "ipc/client.h"
#include "ipc/records.h"

namespace tv::daemon {

// GET /status carries no token and makes no listener check: it is the probe.
Result<ipc::StatusResponse> getStatus(const ipc::Client& c, const Ctx& ctx);
// POST /shutdown; `force` stops live sessions too.
Result<ipc::ShutdownResponse> shutdownDaemon(const ipc::Client& c, const Ctx& ctx, bool force);
// POST /portal/key: a fresh key and the portal URL that carries it.
Result<ipc::PortalKeyResponse> getPortalKey(const ipc::Client& c, const Ctx& ctx);
// GET /update
Result<ipc::UpdateStatus> getUpdateStatus(const ipc::Client& c, const Ctx& ctx);

}  // namespace tv::daemon
