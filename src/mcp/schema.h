// JSON Schemas of the MCP tools, generated from the records' field lists,
// and a validator of just the subset the generator writes: "type" (one name
// or a list), "properties", "required", "additionalProperties" (false, or a
// schema), "items" and "minimum".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ipc/codec.h"

namespace tv::mcp {

enum class SchemaUse {
  kInput,   // closed: properties not listed are refused
  kOutput,  // open, as readers of our records ignore unknown keys
};

// The schema of a record: an object whose properties are its keys (embedded
// records flattened), each with its field's description when it has one;
// a key left out when empty is optional, every other key required. Lists
// that may be absent are typed ["array","null"]; times are strings.
nlohmann::ordered_json recordSchema(const ipc::RecordDesc& d, SchemaUse use);

// Checks `value` against `schema`; the error names the first offending
// place ("arguments.limit: want integer, got string").
Error validateSchema(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value,
                     std::string_view path = "arguments");

}  // namespace tv::mcp
