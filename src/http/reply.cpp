#include "http/reply.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "ipc/records.h"

namespace tv::http {

using ojson = nlohmann::ordered_json;

namespace {

Error checkFinite(const ojson& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>()))
    return errorf("json: unsupported value: {}", v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (Error err = checkFinite(e); !err.ok()) return err;
  return Error();
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const ojson& v, Logger* log) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  // JSON cannot carry a number that is not finite: the status goes out with
  // an empty body.
  if (Error e = checkFinite(v); !e.ok()) {
    w.header().set("Content-Length", "0");
    w.writeHeader(status);
    if (log) log->warn("encode response", {kv("err", e)});
    return;
  }
  std::string text = tv::encodeJSON(v);
  text += '\n';
  writeJSONBody(w, status, text, log);
}

void writeJSONBody(ResponseWriter& w, int status, std::string_view text, Logger* log) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(status);
  if (Error e = w.write(text); !e.ok() && log) log->warn("encode response", {kv("err", e)});
}

void writeCharsetJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = encodeJSON(v);  // escapes <, > and & as Go's encoder does
  body += '\n';
  (void)w.write(body);
}

void writeErr(ResponseWriter& w, int status, std::string_view msg, Logger* log) {
  ipc::ErrorResponse e;
  e.error = std::string(msg);
  writeJSON(w, status, ipc::toJSON(e), log);
}

Result<std::string> readJSONBody(Request& r) {
  auto body = r.readBody(kMaxJSONBody);
  if (!body) return fail(jsonBodyError(body.error()));
  return body;
}

Error jsonBodyError(const Error& cause) {
  // The shared parser describes a body that ends inside its value in its
  // own words; clients are promised "unexpected EOF" for it.
  const std::string& m = cause.message();
  if (m.find("unexpected end of input") != std::string::npos || m.find("missing closing quote") != std::string::npos)
    return Error::withCause("invalid JSON body: unexpected EOF", cause);
  return wrap(cause, "invalid JSON body");
}

}  // namespace tv::http
