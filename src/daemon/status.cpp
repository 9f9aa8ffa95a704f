#include <unistd.h>

#include <nlohmann/json.hpp>

#include "daemon/api.h"
#include "daemon/reply.h"
#include "platform/proc.h"

namespace tv::daemon {

void Api::handleStatus(ResponseWriter& w, Request&) {
  nlohmann::ordered_json v;
  v["app"] = "tellvane";
  v["version"] = version_;
  v["pid"] = static_cast<int64_t>(getpid());
  v["started_at"] = formatRFC3339Nano(started_at_);
  // The last four are left out when the system does not tell them.
  if (auto mem = platform::systemMemory(); mem && mem->total > 0) {
    if (mem->used) v["mem_used"] = mem->used;
    v["mem_total"] = mem->total;
  }
  if (auto u = platform::currentUserName(); u && !u->empty()) v["user"] = *u;
  if (auto h = platform::hostName(); h && !h->empty()) v["host"] = *h;
  writeJSON(w, 200, v);
}

void Api::handleShutdown(ResponseWriter& w, Request& r) {
  bool force = false;
  if (Error e = readJSON(r, {boolField("force", force)}, "ShutdownRequest"); !e.ok()) {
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
  int live = 0;
  logger_->info("shutdown requested", {kv("live_sessions", live), kv("force", force)});
  nlohmann::ordered_json v;
  v["stopping"] = true;
  v["sessions"] = live;
  writeJSON(w, 200, v);
  (void)w.flush();
  shutdown_();
}

}  // namespace tv::daemon
