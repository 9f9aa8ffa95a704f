#include "session/hook_auth.h"

#include <openssl/crypto.h>

#include "http/handler.h"
#include "session/registry.h"

namespace tv::session {

bool hookCapabilityMatches(std::string_view capability, std::string_view presented) {
  if (capability.empty() || presented.size() != capability.size()) return false;
  return CRYPTO_memcmp(capability.data(), presented.data(), capability.size()) == 0;
}

Result<HookCaller> authenticateSessionHook(const http::Exchange& ex, const Registry& reg, std::string_view kind) {
  HookCaller caller;
  caller.sid = ex.pathValue("sid");
  caller.live = reg.Get(caller.sid);
  if (!caller.live) return fail(http::clientError(404, "session not found"));
  constexpr std::string_view kBearer = "Bearer ";
  const std::string auth = ex.header("Authorization");
  const bool bearer = std::string_view(auth).starts_with(kBearer);
  if (!bearer || !hookCapabilityMatches(caller.live->StopHookCapability, std::string_view(auth).substr(kBearer.size())))
    return fail(http::clientError(401, fmt::format("invalid {} hook capability", kind)));
  return caller;
}

}  // namespace tv::session
