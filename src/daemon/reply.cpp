/*
 * Turns JSON values into HTTP replies and request bodies into record fields. On the way out,
 * writeErr wraps a message in an object for writeJSON, which has encodeJSON build the whole text
 * before the status line is sent, so the length is known. On the way in, readJSON takes one value
 * from readJSONValue and passes it to decodeFields, which matches each key to a FieldSpec and lets
 * its setter store the value. The setters write straight into the caller's variables, so those
 * must outlive the field list.
 */
#include "daemon/reply.h"

#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tv::daemon {

using ojson = nlohmann::ordered_json;

namespace {

// Walks arrays and objects depth first and stops at the first NaN or infinity. It has to run
// before dump, which would write such a number as null without an error.
Error checkFinite(const ojson& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    return errorf("json: unsupported value: {}", v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (Error err = checkFinite(e); !err.ok()) return err;
  return Error();
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at s[i] (s[i] not white space), or
// npos when the input ends inside it. Only the extent is found here; the
// parser judges the syntax.
size_t valueEnd(std::string_view s, size_t i) {
  // Needs i < s.size(); readJSONValue compares the index with the size before each call.
  char c = s[i];
  if (c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      // A backslash takes the next character with it, so the quote in "a\"b" does not end the
      // string.
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
    // A mismatched pair such as [} also gets an extent, and the parser then refuses it.
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      char d = s[j];
      if (d == '"') {
        // Strings are stepped over whole, so a bracket inside one does not count. The index goes
        // to the closing quote because the loop adds one more.
        size_t e = valueEnd(s, j);
        if (e == std::string_view::npos) return e;
        j = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == '+' || s[j] == '.'))
    ++j;
  // A character that starts no token, such as a comma, is given an extent of one, so the parser
  // always has something to refuse.
  return j == i ? i + 1 : j;
}

std::string parserMessage(const std::exception& e) {
  // The library starts its texts with a tag such as [json.exception.parse_error.101]; the tag is
  // cut so that the client reads only the description. Other texts pass unchanged.
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

Error bodyError(std::string_view cause) { return Error(fmt::format("invalid JSON body: {}", cause)); }

std::string typeName(const ojson& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

}  // namespace

Result<std::string> encodeJSON(const ojson& v) {
  if (Error e = checkFinite(v); !e.ok()) return fail(e);
  std::string raw;
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. ASCII-only output
    // is off, so the loop below meets other characters as raw UTF-8 bytes.
    raw = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("json: {}", parserMessage(e))));
  }
  std::string out;
  out.reserve(raw.size() + 16);
  // In JSON text <, > and & can occur only inside strings, so replacing them wherever they stand
  // keeps the text valid and its meaning the same.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '\xEF' && i + 2 < raw.size() && raw[i + 1] == '\xBF' && raw[i + 2] == '\xBD') {
      // A U+FFFD that was already in the value is escaped in the same way as one put in for bad
      // bytes.
      out += "\\ufffd";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void writeJSON(ResponseWriter& w, int status, const ojson& v, Logger* log) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  auto text = encodeJSON(v);
  if (!text) {
    // Status line and headers go out; the body stays empty.
    w.header().set("Content-Length", "0");
    w.writeHeader(status);
    if (log) log->warn("encode response", {kv("err", text.error())});
    return;
  }
  *text += '\n';
  // The length includes the line feed added above: an empty object is sent as 3 bytes.
  w.header().set("Content-Length", std::to_string(text->size()));
  w.writeHeader(status);
  if (Error e = w.write(*text); !e.ok() && log) log->warn("encode response", {kv("err", e)});
}

void writeErr(ResponseWriter& w, int status, std::string_view msg, Logger* log) {
  ojson v = ojson::object();
  v["error"] = std::string(msg);
  writeJSON(w, status, v, log);
}

Error decodeFields(const ojson& obj, const std::vector<FieldSpec>& fields, std::string_view record) {
  if (!obj.is_object())
    return errorf("json: cannot unmarshal {} into Go value of type {}", typeName(obj), record);
  // A fault does not end the loop: later fields are still stored, so the record may be partly
  // filled when an error comes back.
  Error first;
  for (const auto& [key, value] : obj.items()) {
    const FieldSpec* f = nullptr;
    for (const auto& spec : fields)
      if (spec.key == key) f = &spec;
    // The looser match is tried only when no exact one exists. With a field "name", a body holding
    // "name" and then "Name" sets it twice, and the later value stays.
    if (!f)
      for (const auto& spec : fields)
        if (equalFoldASCII(spec.key, key)) f = &spec;
    if (!f) {
      if (first.ok()) first = errorf("json: unknown field {}", quote(key));
      continue;
    }
    // Null is never a fault for a known key; without a setNull the field keeps the value it had.
    if (value.is_null()) {
      if (f->setNull) f->setNull();
      continue;
    }
    // The setter's fault text is the name of the type it expected. A string sent to an intField
    // "n" ends in "field rec.n of type int64" for a record named rec.
    std::string fault = f->set(value);
    // The first fault in document order is the one reported.
    if (!fault.empty() && first.ok())
      first = errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", typeName(value), record, f->key,
                     fault);
  }
  return first;
}

FieldSpec boolField(std::string key, bool& dst) {
  return {std::move(key), [&dst](const ojson& v) -> std::string {
            if (!v.is_boolean()) return "bool";
            dst = v.get<bool>();
            return "";
          }, nullptr};
}

FieldSpec stringField(std::string key, std::string& dst) {
  return {std::move(key), [&dst](const ojson& v) -> std::string {
            if (!v.is_string()) return "string";
            dst = v.get<std::string>();
            return "";
          }, nullptr};
}

FieldSpec intField(std::string key, long long& dst) {
  return {std::move(key), [&dst](const ojson& v) -> std::string {
            if (v.is_number_integer()) {
              // The parser keeps non-negative integers as unsigned, so the range is checked before
              // the conversion: 9223372036854775808 is refused instead of turning negative. A
              // number written as 1.0 is a float and is refused too.
              if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
                return "int64";
              dst = v.get<long long>();
              return "";
            }
            return "int64";
          }, nullptr};
}

Result<ojson> readJSONValue(Request& r) {
  auto body = r.readBody(kMaxJSONBody);
  if (!body) return fail(bodyError(body.error().message()));
  std::string_view s = *body;
  if (!validUTF8(s)) return fail(bodyError("body must be UTF-8"));
  size_t i = skipSpace(s, 0);
  if (i == s.size()) return fail(bodyError("EOF"));
  size_t end = valueEnd(s, i);
  if (end == std::string_view::npos) return fail(bodyError("unexpected EOF"));
  ojson v;
  try {
    v = ojson::parse(s.substr(i, end - i));
  } catch (const std::exception& e) {
    return fail(bodyError(parserMessage(e)));
  }
  // White space may follow the value. Anything else is parsed as well, only to choose the message:
  // "{} {}" is told that one value is allowed, "{} {" gets unexpected EOF, and "{} x" gets the
  // parser's complaint.
  size_t rest = skipSpace(s, end);
  if (rest == s.size()) return v;
  size_t end2 = valueEnd(s, rest);
  if (end2 == std::string_view::npos) return fail(bodyError("unexpected EOF"));
  try {
    ojson second = ojson::parse(s.substr(rest, end2 - rest));
    (void)second;
  } catch (const std::exception& e) {
    return fail(bodyError(parserMessage(e)));
  }
  return fail(bodyError("only one JSON value is allowed"));
}

Error readJSON(Request& r, const std::vector<FieldSpec>& fields, std::string_view record) {
  auto v = readJSONValue(r);
  if (!v) return v.error();
  // Must come before decodeFields, which would refuse null as not being an object.
  if (v->is_null()) return Error();
  if (Error e = decodeFields(*v, fields, record); !e.ok()) return bodyError(e.message());
  return Error();
}

}  // namespace tv::daemon
