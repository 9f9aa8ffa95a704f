// The call an agent's own commands make to their session's hook doors: the
// session environment every managed agent gets (TELLVANE_HOST_URL,
// TELLVANE_SESSION_ID, TELLVANE_STOP_HOOK_TOKEN), the hook capability as
// bearer token, no daemon token, no autostart, no redirect followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tv::cli {

// What one command's calls are held to.
struct SessionHookSettings {
  std::chrono::milliseconds timeout;
  size_t reply_limit;
  // More than reply_limit bytes fail with overflow_message; else the rest
  // of the reply is left unread.
  bool overflow_fails;
  std::string_view overflow_message;
  std::string_view environment_message;
  std::string_view refusal_prefix;  // "<prefix> HTTP %d: %s"
};

extern const SessionHookSettings kTaskHook;
extern const SessionHookSettings kCoordinatorHook;
extern const SessionHookSettings kMemoryHotHook;

// The session environment, checked: an absolute http(s) URL with a host, a
// session id and a capability; else the settings' environment message.
struct SessionHookEnv {
  std::string host_url;
  std::string sid;
  std::string capability;
};
Result<SessionHookEnv> sessionHookEnv(const SessionHookSettings& s);

// One path segment escaped (a "/" included).
std::string escapePathSegment(std::string_view s);

// Sends `body` (also on GET) to the host URL without its trailing "/"
// followed by `path` (escaped by the caller). A 2xx body is printed on
// `out` with a newline; any other status fails with the refusal message
// and the trimmed body.
Error callSessionHook(const Ctx& ctx, const SessionHookSettings& s, const SessionHookEnv& env, std::string_view method,
                      std::string_view path, const nlohmann::ordered_json& body, std::ostream& out);

}  // namespace tv::cli
