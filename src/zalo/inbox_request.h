// The Inbox scope an Inbox request asks for: its query `session_id`.
#pragma once

#include <optional>
#include <utility>

#include "base/log.h"
#include "http/exchange.h"
#include "zalo/inbox_scope.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The scope of the request's first `session_id` with the scoped flag (false
// for a blank id). When the scope cannot be decided (the session is bound to
// two slots) the request is answered 409 with the reason here, and the
// result is empty: the caller writes nothing more.
std::optional<std::pair<WorkbenchZaloInboxScope, bool>> workbenchZaloInboxScopeFromRequest(http::Exchange& ex,
                                                                                           store::Store& st,
                                                                                           Logger& log,
                                                                                           const ZcaLiveAccount& live);

}  // namespace tv::zalo
