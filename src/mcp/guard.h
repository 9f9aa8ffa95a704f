// The check in front of the MCP transport: a POST body is read whole (at
// most kMaxRequestBody bytes) and the ids of its JSON-RPC messages are
// bounded before anything decodes them; the transport then reads the same
// bytes again. Refusals are plain text, not JSON-RPC errors.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace tv::mcp {

// Refuses a numeric id whose text is longer than kMaxNumericID bytes and a
// string id that decodes to more than kMaxStringID bytes; the first offending
// message decides. Bodies that do not parse pass: the transport reports them.
Error validateMCPRequestIDs(std::string_view body);

// `next` behind the body limit and the id check. Other methods, and requests
// without a body, pass untouched.
http::Handler guardMCPRequestIDs(http::Handler next);

}  // namespace tv::mcp
