#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon/api.h"
#include "http/handler.h"
#include "ipc/records.h"
#include "platform/proc.h"

namespace tv::daemon {

namespace {

constexpr Clock::duration kStatusSampleAge = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<const std::string> Api::statusBody() {
  StatusBody& b = status_body_;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(b.mu);
  if (b.text && now - b.made < kStatusSampleAge) return b.text;
  if (!b.constants_read) {
    b.constants_read = true;
    if (auto u = platform::currentUserName()) b.user = *u;
    if (auto h = platform::hostName()) b.host = *h;
  }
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
  if (b.user) st.user = *b.user;
  if (b.host) st.host = *b.host;
  b.text = std::make_shared<const std::string>(encodeJSON(ipc::toJSON(st)) + "\n");
  b.made = now;
  return b.text;
}

Error Api::handleStatus(http::Exchange& ex) {
  ex.writeJSONBody(200, *statusBody());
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
