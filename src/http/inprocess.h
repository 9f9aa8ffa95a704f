// The daemon's routes called from inside the daemon: an ipc::InProcess that
// hands each request to the router (its guards included) on the calling
// thread and reads the reply as a client would, with no socket, connection
// or thread of its own. For the MCP tools, whose every call is one of the
// daemon's own API requests.
#pragma once

#include <string>

#include "http/router.h"
#include "ipc/client.h"

namespace tv::http {

// `router` must outlive the dispatch; `host` is the Host every request
// carries ("127.0.0.1:<port>"). The request's context is a child of the
// caller's, cancelled when the handler returns or the sink stops reading.
ipc::InProcess inProcessDispatch(const Router& router, std::string host);

}  // namespace tv::http
