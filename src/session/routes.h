// The session routes of the daemon's HTTP API: spawn, list, update, stop and
// purge, transcripts (copied and followed), continue, the streamed prompt
// and terminal attach. A feature object built once by the daemon's
// composition root; it keeps no state of its own beyond what it is given.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/profile.h"
#include "base/context.h"
#include "base/log.h"
#include "http/request.h"
#include "ipc/records.h"
#include "session/registry.h"

namespace tv::daemon {
class Api;
}
namespace tv::store {
class Store;
}

namespace tv::session {

// Whether new sessions of the agent may start: system agents always, others
// when "agent.enabled.<id>" holds exactly "1" (a read failure counts as off).
bool agentEnabled(store::Store& st, std::string_view agentID, Logger& logger);

// How POST /shutdown may go on: refused with its status and message, or
// accepted with the number of live sessions (the sessions are then marked to
// be ended rather than kept for a restart).
struct ShutdownVerdict {
  bool ok = false;
  int status = 200;
  std::string message;
  int64_t sessions = 0;
};
ShutdownVerdict shutdownVerdict(Registry& reg, bool force, Logger& logger);

struct SessionRoutesDeps {
  store::Store* st = nullptr;
  std::shared_ptr<Registry> reg;
  std::map<std::string, agent::Profile> profiles;
  std::shared_ptr<Logger> logger;
  Ctx baseCtx;  // the daemon's lifetime: initial prompts outlive their request
};

class SessionRoutes {
 public:
  explicit SessionRoutes(SessionRoutesDeps deps);

  // Registers every route of the feature with the daemon's router.
  Error registerRoutes(daemon::Api& api);

  void handleSpawn(http::ResponseWriter& w, http::Request& r);
  void handleSessionList(http::ResponseWriter& w, http::Request& r);
  void handleSessionUpdate(http::ResponseWriter& w, http::Request& r);
  void handleStop(http::ResponseWriter& w, http::Request& r);
  void handleLogs(http::ResponseWriter& w, http::Request& r);
  void handleContinue(http::ResponseWriter& w, http::Request& r);
  void handlePrompt(http::ResponseWriter& w, http::Request& r);
  void handleAttach(http::ResponseWriter& w, http::Request& r);

 private:
  void writeJSON(http::ResponseWriter& w, int status, const ipc::Session& s) const;
  void writeErr(http::ResponseWriter& w, int status, std::string_view msg) const;
  // The stored row; replies 404 or 500 itself when there is none.
  std::optional<ipc::Session> storedSession(http::ResponseWriter& w, const std::string& sid) const;
  // The live session; replies 404 (no row) or 409 (not live) itself.
  std::shared_ptr<Live> liveSession(http::ResponseWriter& w, const std::string& sid) const;

  store::Store* st_;
  std::shared_ptr<Registry> reg_;
  std::map<std::string, agent::Profile> profiles_;
  std::shared_ptr<Logger> logger_;
  Ctx base_ctx_;
};

// A query flag is set only when its first value is exactly "1".
bool queryFlag(const http::Request& r, std::string_view name);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace tv::session
