#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/api.h"
#include "daemon/reply.h"

namespace tv::daemon {

namespace {

// Physical memory in use (total less available) and the total, in bytes;
// (0, 0) when the system does not tell.
std::pair<uint64_t, uint64_t> systemMemory() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return {0, 0};
  uint64_t total = 0, avail = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) total = kb * 1024;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) avail = kb * 1024;
  }
  std::fclose(f);
  if (total == 0 || avail > total) return {0, 0};
  return {total - avail, total};
}

std::string userName() {
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_name) return out->pw_name;
  return "";
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void Api::handleStatus(ResponseWriter& w, Request&) {
  auto [used, total] = systemMemory();
  nlohmann::ordered_json v;
  v["app"] = "tellvane";
  v["version"] = version_;
  v["pid"] = static_cast<int64_t>(getpid());
  v["started_at"] = formatRFC3339Nano(started_at_);
  if (used) v["mem_used"] = used;
  if (total) v["mem_total"] = total;
  if (std::string u = userName(); !u.empty()) v["user"] = u;
  if (std::string h = hostName(); !h.empty()) v["host"] = h;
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
