/*
 * Turns a record's field list into a JSON Schema and checks JSON values against such schemas. Both
 * halves recurse: recordSchema into nested records and lists of records, validateSchema into
 * object members and array items. The validator extends the path at each level and returns the
 * first error it meets, so the order of its checks decides which one is reported.
 */
#include "mcp/schema.h"

#include <string>

#include "base/text.h"

namespace tv::mcp {

using OJ = nlohmann::ordered_json;

OJ recordSchema(const ipc::RecordDesc& d, SchemaUse use) {
  OJ props = OJ::object();
  OJ required = OJ::array();
  for (const auto& f : d.flat) {
    const ipc::FieldSpec& s = *f.spec;
    OJ p;
    switch (s.kind) {
      // The value type writes its own schema into p, and the description is added afterwards.
      case ipc::FieldSpec::Kind::kValue: s.value->schema(p); break;
      case ipc::FieldSpec::Kind::kRecord: p = recordSchema(*s.record, use); break;
      case ipc::FieldSpec::Kind::kRecordList:
        p = OJ::object();
        p["type"] = s.list->nullable ? OJ::array({"array", "null"}) : OJ("array");
        p["items"] = recordSchema(*s.record, use);
        break;
      // `continue` goes on with the field loop, so an embedded record gets no property and no
      // entry in `required`.
      case ipc::FieldSpec::Kind::kEmbedded: continue;  // flattened away
    }
    if (s.desc) p["description"] = s.desc;
    props[s.key] = std::move(p);
    if ((s.opts & ipc::kOmitEmpty) == 0) required.push_back(s.key);
  }
  OJ out = OJ::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  if (use == SchemaUse::kInput) out["additionalProperties"] = false;
  return out;
}

namespace {

// Signed and unsigned integers share one name. 2.0 is parsed as a float, so it is a "number" here
// and does not satisfy "integer".
const char* kindName(const OJ& v) {
  switch (v.type()) {
    case OJ::value_t::null: return "null";
    case OJ::value_t::boolean: return "boolean";
    case OJ::value_t::string: return "string";
    case OJ::value_t::array: return "array";
    case OJ::value_t::object: return "object";
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned: return "integer";
    default: return "number";
  }
}

bool hasType(const OJ& v, std::string_view type) {
  std::string_view kind = kindName(v);
  if (type == kind) return true;
  // A number with a fraction is a number, but an integer is one too.
  return type == "number" && kind == "integer";
}

}  // namespace

Error validateSchema(const OJ& schema, const OJ& value, std::string_view path) {
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string want;
    // A single name is wrapped in a list so that both forms take the same loop. `want` collects
    // the names for the error, as in "array or null".
    for (const OJ& one : t->is_array() ? *t : OJ::array({*t})) {
      const auto& name = one.get_ref<const std::string&>();
      ok = ok || hasType(value, name);
      want += (want.empty() ? "" : " or ") + name;
    }
    if (!ok) return errorf("{}: want {}, got {}", path, want, kindName(value));
  }
  if (auto m = schema.find("minimum"); m != schema.end() && value.is_number()) {
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < m->get<int64_t>())
      return errorf("{}: must be at least {}", path, m->get<int64_t>());
  }
  if (value.is_object()) {
    const OJ* props = schema.contains("properties") ? &schema["properties"] : nullptr;
    // Missing properties are looked for before the members are visited, so they are reported ahead
    // of an unknown or badly typed one.
    if (auto r = schema.find("required"); r != schema.end()) {
      for (const OJ& key : *r)
        if (!value.contains(key.get_ref<const std::string&>()))
          return errorf("{}: missing required property {}", path, quote(key.get_ref<const std::string&>()));
    }
    auto extra = schema.find("additionalProperties");
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The path grows with the descent: member "limit" under "arguments" becomes
      // "arguments.limit", and the first item of a list "tags" becomes "arguments.tags[0]".
      std::string sub = fmt::format("{}.{}", path, it.key());
      if (props && props->contains(it.key())) {
        // A listed property is judged by its own schema alone; additionalProperties applies to the
        // keys that `properties` does not name. With neither, a key passes unchecked.
        if (Error e = validateSchema((*props)[it.key()], it.value(), sub); !e.ok()) return e;
      } else if (extra != schema.end()) {
        if (extra->is_boolean() && !extra->get<bool>())
          return errorf("{}: unknown property {}", path, quote(it.key()));
        if (extra->is_object())
          if (Error e = validateSchema(*extra, it.value(), sub); !e.ok()) return e;
      }
    }
  }
  // A null admitted by ["array","null"] is neither object nor array, so it passes with nothing
  // further to check.
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i)
        if (Error e = validateSchema(*items, value[i], fmt::format("{}[{}]", path, i)); !e.ok()) return e;
    }
  }
  return Error();
}

}  // namespace tv::mcp
