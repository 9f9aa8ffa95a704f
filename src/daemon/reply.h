// JSON replies and request bodies, shared by every handler: one reply form
// (compact JSON, no-store, one line feed), one error record, and one strict
// body reader (2 MiB, UTF-8, exactly one value, unknown keys refused).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"
#include "daemon/http.h"

namespace tv::daemon {

constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;

// Compact JSON text with <, >, &, U+2028 and U+2029 escaped and invalid
// UTF-8 written as \ufffd. Fails for values JSON cannot carry.
Result<std::string> encodeJSON(const nlohmann::ordered_json& v);

// Writes `v` with the status, Content-Type application/json and
// Cache-Control no-store, in one write. Failures are logged ("encode
// response"), never reported.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v, Logger* log);
// An ErrorResponse: {"error": msg}.
void writeErr(ResponseWriter& w, int status, std::string_view msg, Logger* log);

// One accepted key of a request record and how to store its value. `set`
// gets a non-null value and returns the fault text ("" when it fits).
struct FieldSpec {
  std::string key;
  std::function<std::string(const nlohmann::ordered_json&)> set;
  std::function<void()> setNull;  // a null for lists, maps, optionals; may be empty
};

// Decodes `obj` (an object) into a record through its field list: keys are
// matched exactly, then without regard to case; any other key is
// "json: unknown field \"k\"".
Error decodeFields(const nlohmann::ordered_json& obj, const std::vector<FieldSpec>& fields, std::string_view record);

// Helpers for the usual member kinds.
FieldSpec boolField(std::string key, bool& dst);
FieldSpec stringField(std::string key, std::string& dst);
FieldSpec intField(std::string key, long long& dst);

// Reads and parses a request body into one JSON value under the limit and
// checks; the error text is the client's message ("invalid JSON body: ...").
// A body of null alone yields a null value.
Result<nlohmann::ordered_json> readJSONValue(Request& r);

// Reads the body into a record described by its field list (a body of null
// leaves the record as it was).
Error readJSON(Request& r, const std::vector<FieldSpec>& fields, std::string_view record);

}  // namespace tv::daemon
