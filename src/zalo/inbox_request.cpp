/*
 * Bridges an HTTP request to workbenchZaloInboxScopeFor: the error of that lookup becomes a 409
 * reply and an empty optional, while a scope that merely matches nothing still comes back as a
 * value.
 */
#include "zalo/inbox_request.h"

namespace tv::zalo {

std::optional<std::pair<WorkbenchZaloInboxScope, bool>> workbenchZaloInboxScopeFromRequest(http::Exchange& ex,
                                                                                           store::Store& st,
                                                                                           Logger& log,
                                                                                           const ZcaLiveAccount& live) {
  auto scope = workbenchZaloInboxScopeFor(st, log, live, ex.queryValue("session_id"));
  if (!scope) {
    ex.writeErr(409, scope.error().message());
    return std::nullopt;
  }
  return std::move(*scope);
}

}  // namespace tv::zalo
