// The check every agent door under /hooks/ makes, in every feature: the
// session must be live, and the caller must present that launch's hook
// capability as "Authorization: Bearer <capability>". These routes pass no
// token, cookie or origin check of the frame; the capability is all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/exchange.h"
#include "session/live.h"

namespace tv::session {

class Registry;

struct HookCaller {
  std::string sid;
  std::shared_ptr<Live> live;
};

// The session of the path value `sid` when it is live (else 404 "session
// not found", also for a stored session that has ended) and the request
// carries exactly "Bearer " and its capability (else 401 "invalid <kind>
// hook capability"). The capability is compared in constant time; an empty
// one never matches. `kind` names the route in the refusal only.
Result<HookCaller> authenticateSessionHook(const http::Exchange& ex, const Registry& reg, std::string_view kind);

// Whether `presented` equals `capability`: same length, every byte compared
// without an early exit; false for an empty capability.
bool hookCapabilityMatches(std::string_view capability, std::string_view presented);

}  // namespace tv::session
