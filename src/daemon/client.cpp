/*
 * Turns the daemon's routes into typed calls on ipc::Client, whose template argument names the
 * record expected in reply.
 */
#include "daemon/client.h"

namespace tv::daemon {

Result<ipc::StatusResponse> getStatus(const ipc::Client& c, const Ctx& ctx) {
  return c.call<ipc::StatusResponse>(ctx, "GET", "/status", nullptr, ipc::CallOptions().anonymous());
}

Result<ipc::ShutdownResponse> shutdownDaemon(const ipc::Client& c, const Ctx& ctx, bool force) {
  // The request lives in this frame because the call is handed its address.
  ipc::ShutdownRequest sr;
  sr.force = force;
  return c.call<ipc::ShutdownResponse>(ctx, "POST", "/shutdown", &sr);
}

Result<ipc::PortalKeyResponse> getPortalKey(const ipc::Client& c, const Ctx& ctx) {
  return c.call<ipc::PortalKeyResponse>(ctx, "POST", "/portal/key");
}

Result<ipc::UpdateStatus> getUpdateStatus(const ipc::Client& c, const Ctx& ctx) {
  return c.call<ipc::UpdateStatus>(ctx, "GET", "/update");
}

}  // namespace tv::daemon
