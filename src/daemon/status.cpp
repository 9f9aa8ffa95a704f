#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/api.h"
#include "http/handler.h"
#include "ipc/records.h"
#include "platform/proc.h"

namespace tv::daemon {

Error Api::handleStatus(http::Exchange& ex) {
  ipc::StatusResponse st;
  st.app = "tellvane";
  st.version = version_;
  st.pid = getpid();
  st.started_at = started_at_;
  // The last four are left out when the system does not tell them.
  if (auto mem = platform::systemMemory(); mem && mem->total > 0) {
    st.mem_used = mem->used;
    st.mem_total = mem->total;
  }
  if (auto u = platform::currentUserName()) st.user = *u;
  if (auto h = platform::hostName()) st.host = *h;
  ex.writeJSON(200, ipc::toJSON(st));
  return Error();
}

Error Api::handleShutdown(http::Exchange& ex) {
  ipc::ShutdownRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (!shutdown_) return http::statusError(503, "this daemon has no shutdown path; stop it with an interrupt");
  // The session registry gates this step once sessions exist: live sessions
  // refuse a shutdown without force, and a launch or restart under way
  // refuses it outright.
  ipc::ShutdownResponse resp;
  resp.stopping = true;
  resp.sessions = 0;
  if (shutdown_gate_) {
    auto sessions = shutdown_gate_(req.force);
    if (!sessions) return sessions.error();
    resp.sessions = *sessions;
  } else {
    logger_->info("shutdown requested", {kv("live_sessions", resp.sessions), kv("force", req.force)});
  }
  ex.writeJSON(200, ipc::toJSON(resp));
  (void)ex.flush();
  shutdown_();
  return Error();
}

}  // namespace tv::daemon
