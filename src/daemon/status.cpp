#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/api.h"
#include "http/reply.h"
#include "ipc/records.h"
#include "platform/proc.h"
#include "session/routes.h"

namespace tv::daemon {

void Api::handleStatus(http::ResponseWriter& w, http::Request&) {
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
  writeJSON(w, 200, ipc::toJSON(st));
}

void Api::handleShutdown(http::ResponseWriter& w, http::Request& r) {
  ipc::ShutdownRequest req;
  if (Error e = http::readJSON(r, req); !e.ok()) {
    writeErr(w, 400, e.message());
    return;
  }
  if (!shutdown_) {
    writeErr(w, 503, "this daemon has no shutdown path; stop it with an interrupt");
    return;
  }
  // The session registry gates this step once sessions exist: live sessions
  // refuse a shutdown without force, and a launch or restart under way
  // refuses it outright.
  ipc::ShutdownResponse resp;
  resp.stopping = true;
  resp.sessions = 0;
  if (reg_) {
    auto v = session::shutdownVerdict(*reg_, req.force, *logger_);
    if (!v.ok) {
      writeErr(w, v.status, v.message);
      return;
    }
    resp.sessions = v.sessions;
  } else {
    logger_->info("shutdown requested", {kv("live_sessions", resp.sessions), kv("force", req.force)});
  }
  writeJSON(w, 200, ipc::toJSON(resp));
  (void)w.flush();
  shutdown_();
}

}  // namespace tv::daemon
