// JSON replies and request bodies, shared by every handler: one reply form
// (compact JSON, no-store, one line feed), one error record, and one strict
// body reader (2 MiB, UTF-8, exactly one value, unknown keys refused).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "ipc/codec.h"

namespace tv::http {

constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;

// Writes `v` with the status, Content-Type application/json and
// Cache-Control no-store, in one write. Failures are logged ("encode
// response"), never reported.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v, Logger* log);
// writeJSON's reply for a body encoded already (final newline included).
void writeJSONBody(ResponseWriter& w, int status, std::string_view text, Logger* log);
// The same JSON with Content-Type "application/json; charset=utf-8" and no
// Cache-Control: the browser bridge's replies and the routes beside them.
void writeCharsetJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// An ErrorResponse: {"error": msg}.
void writeErr(ResponseWriter& w, int status, std::string_view msg, Logger* log);

// The body of a request for a JSON reader: at most kMaxJSONBody bytes, read
// whole; a failure reads "invalid JSON body: <cause>".
Result<std::string> readJSONBody(Request& r);
// The message for a body that did not decode ("invalid JSON body: <cause>").
Error jsonBodyError(const Error& cause);

// Reads the body into the route's request record: valid UTF-8, exactly one
// JSON value, keys of the record only (matched exactly, else without regard
// to case), members the body does not name left as the handler set them.
// The error text is the client's message; callers answer it with 400.
template <class R>
Error readJSON(Request& r, R& rec) {
  auto body = readJSONBody(r);
  if (!body) return body.error();
  if (Error e = ipc::decodeTextInto(*body, rec, ipc::DecodeMode::kStrict); !e.ok()) return jsonBodyError(e);
  return Error();
}

}  // namespace tv::http
