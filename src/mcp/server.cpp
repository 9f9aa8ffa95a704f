/*
 * Answers POSTs that carry one JSON-RPC message or a batch. serveHTTP checks the method and
 * headers and reads the body, handleBody splits a batch and picks the HTTP status, handleMessage
 * tells requests from notifications and dispatches them, and callTool checks the arguments and
 * runs the tool. Request ids travel as raw text beside the parsed message and are pasted into the
 * reply as they came. The messages of a batch run one after another, in order, on the calling
 * thread, and the methods that serve requests are const.
 */
#include "mcp/server.h"


#include <algorithm>
#include <new>

#include "base/json.h"
#include "base/text.h"
#include "mcp/rawjson.h"
#include "mcp/shape.h"
#include "platform/memtrim.h"

namespace tv::mcp {

using OJ = nlohmann::ordered_json;

namespace {

// A failure answered as a JSON-RPC error rather than as a tool's failure.
struct RpcCode {
  int code = 0;
};

// The code travels as the error's payload, where handleMessage finds it again with as<RpcCode>().
Error rpcError(int code, std::string text) { return Error::withPayload(std::move(text), RpcCode{code}); }

// raw_id goes in without quoting or escaping, so it must already be JSON text: "a" with its
// quotes, or 12345678901234567890123 digit for digit. An empty one becomes null.
std::string errorReply(std::string_view raw_id, int code, std::string_view message) {
  OJ err = OJ::object();
  err["code"] = code;
  err["message"] = message;
  return fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"error\":{}}}", raw_id.empty() ? "null" : raw_id,
                     encodeJSON(err));
}

// `result` is the result's JSON text.
std::string resultReply(std::string_view raw_id, std::string_view result) {
  // An empty raw_id would give broken JSON here, unlike in errorReply; handleMessage has returned
  // for a message without an id before it gets this far.
  return fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"result\":{}}}", raw_id, result);
}

// Static, because callers bind a reference to it where params or arguments are absent.
const OJ& emptyObject() {
  static const OJ empty = OJ::object();
  return empty;
}

// The media type of a header value: before any parameters, trimmed, in
// lower case.
std::string mediaType(std::string_view v) {
  // Without a ';' find returns npos, which min brings down to the full length. "Application/JSON;
  // charset=utf-8" gives "application/json".
  return toLowerASCII(trimSpace(v.substr(0, std::min(v.find(';'), v.size()))));
}

bool acceptsJSON(const http::Headers& h) {
  for (std::string_view value : h.values("Accept"))
    for (std::string_view one : split(value, ","))
      if (std::string t = mediaType(one); t == "application/json" || t == "application/*" || t == "*/*") return true;
  return false;
}

bool supportedVersion(std::string_view v) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), v) != std::end(kProtocolVersions);
}

// Bodies and replies from this size on are followed by a trim of the heap.
constexpr size_t kTrimAfterBytes = 1u << 20;

void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  // Headers have to be set before writeHeader sends them off with the status.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
  (void)w.write("\n");
}

}  // namespace

// Members are initialised in the order the class declares them, and listTools() reads tools_, so
// tools_ must be declared before tools_list_. A null logger is replaced by one that discards.
Server::Server(ServerInfo info, std::vector<Tool> tools, std::shared_ptr<Logger> log)
    : info_(std::move(info)),
      tools_(std::move(tools)),
      log_(log ? std::move(log) : Logger::discard()),
      tools_list_(encodeJSON(listTools())) {}

void Server::serveHTTP(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    writeJSON(w, 405, errorReply("", kServerError, "Method not allowed."));
    return;
  }
  if (mediaType(r.headers.get("Content-Type")) != "application/json") {
    writeJSON(w, 415, errorReply("", kServerError, "Unsupported Media Type: Content-Type must be application/json"));
    return;
  }
  if (!acceptsJSON(r.headers)) {
    writeJSON(w, 406, errorReply("", kServerError, "Not Acceptable: Accept must admit application/json"));
    return;
  }
  // A request without this header is let through; one that names a version must name a supported
  // one.
  if (r.headers.has("MCP-Protocol-Version") && !supportedVersion(r.headers.get("MCP-Protocol-Version"))) {
    writeJSON(w, 400,
              errorReply("", kServerError,
                         fmt::format("Bad Request: unsupported MCP-Protocol-Version {}",
                                     quote(r.headers.get("MCP-Protocol-Version")))));
    return;
  }
  std::string body;
  if (r.body) {
    auto b = r.readBody(kMaxRequestBody);
    if (!b) {
      if (b.error().is(http::ErrBodyTooLarge)) {
        http::writePlainError(w, 413, fmt::format("request body exceeds {} bytes", kMaxRequestBody));
      } else {
        http::writePlainError(w, 400, "could not read MCP request body");
      }
      return;
    }
    body = std::move(*b);
  }
  Reply reply = handleBody(r.ctx, body);
  // Body and reply count together: 700,000 bytes in and 400,000 out make 1,100,000, which is over
  // the 1,048,576 of the threshold.
  const bool large = body.size() + reply.body.size() >= kTrimAfterBytes;
  // handleBody gives 202 when no reply is owed, so no JSON body or content type is written.
  if (reply.status == 202)
    w.writeHeader(202);
  else
    writeJSON(w, reply.status, reply.body);
  if (large) {
    // The parse tree and the reply of a big batch are gone by now; give the
    // pages they held back to the system rather than keep them resident.
    std::string().swap(reply.body);
    std::string().swap(body);
    platform::giveMemoryBack();
  }
}

Server::Reply Server::handleBody(const Ctx& ctx, std::string_view body) const {
  // A batch is counted on its text before it is parsed: one over the cap
  // costs no parse tree and runs nothing.
  std::optional<std::vector<std::string_view>> elems;
  if (std::string_view t = trimSpace(body); !t.empty() && t.front() == '[') {
    // The elements are views into `body`, which must outlive them. A malformed array leaves
    // `elems` empty of a value and goes on to the parser below, which words the error.
    elems = rawArrayElements(body);
    if (elems && elems->size() > kMaxBatchMessages)
      return {200, errorReply("", kInvalidRequest,
                              fmt::format("Invalid Request: a batch holds at most {} messages, this one {}",
                                          kMaxBatchMessages, elems->size()))};
  }
  auto parsed = parseJSONStrict(body);
  if (!parsed) return {400, errorReply("", kParseError, fmt::format("Parse error: {}", parsed.error().message()))};
  if (!parsed->is_array()) {
    auto one = handleMessage(ctx, trimSpace(body), *parsed);
    return one ? Reply{200, std::move(*one)} : Reply{202, ""};
  }
  // Reached for "[]", and also if the raw walk found no well-formed array where the parser did.
  if (!elems || elems->empty()) return {200, errorReply("", kInvalidRequest, "Invalid Request: empty batch")};
  // The raw elements and the parsed ones are the same array, in order.
  const bool paired = elems->size() == parsed->size();
  // Each reply goes straight into the batch's, which has room for the
  // closing bracket and for one comma before each.
  std::string batch = "[";
  for (size_t i = 0; i < elems->size(); ++i) {
    // The 2 stands for the comma and the closing bracket. With just "[" in the batch, used is 3
    // and room is kMaxReplyBytes - 3. The comparison keeps the unsigned subtraction from wrapping
    // once the batch has reached the cap.
    const size_t used = batch.size() + 2;
    const size_t room = used < kMaxReplyBytes ? kMaxReplyBytes - used : 0;
    std::optional<std::string> one;
    if (paired) {
      one = handleMessage(ctx, (*elems)[i], (*parsed)[i], room);
    } else if (auto msg = parseJSONStrict((*elems)[i]); msg) {
      one = handleMessage(ctx, (*elems)[i], *msg, room);
    } else {
      one = errorReply("", kInvalidRequest, "Invalid Request: not an object");
    }
    // A notification or a response adds nothing to the batch, not even a placeholder.
    if (!one) continue;
    if (batch.size() > 1) batch += ',';
    batch += *one;
  }
  // Still just the opening bracket: no message was owed a reply, and an empty array is not sent.
  if (batch.size() == 1) return {202, ""};
  batch += ']';
  return {200, std::move(batch)};
}

std::optional<std::string> Server::handleMessage(const Ctx& ctx, std::string_view raw, const OJ& m,
                                                 size_t room) const {
  // nullopt means that the text is not an object, "" that it has no id. The two are told apart
  // here because the first is an error and the second may be a notification.
  auto raw_id = rawMember(raw, "id");
  if (!m.is_object() || !raw_id) return errorReply("", kInvalidRequest, "Invalid Request: not an object");
  std::string_view id = *raw_id;
  bool has_method = m.contains("method");
  // A response to a request of ours (we send none) or a notification.
  if (!has_method && (m.contains("result") || m.contains("error"))) return std::nullopt;
  if (!m.contains("jsonrpc") || m["jsonrpc"] != "2.0" || !has_method || !m["method"].is_string())
    return errorReply(id, kInvalidRequest, "Invalid Request: want jsonrpc \"2.0\" and a method");
  // The test for an empty id has to come first: m is const, and looking up a missing key with []
  // on a const object is undefined behaviour.
  if (id == "null" || (!id.empty() && !m["id"].is_string() && !m["id"].is_number()))
    return errorReply("", kInvalidRequest, "Invalid Request: id must be a string or a number");
  // The method is not run either, so a tools/call sent without an id has no effect.
  if (id.empty()) return std::nullopt;  // a notification: nothing is owed
  const std::string& method = m["method"].get_ref<const std::string&>();
  auto p = m.find("params");
  // Absent params become an empty object, while an explicit null is refused just below. An array
  // gets past that check, but callTool turns it down.
  const OJ& params = p != m.end() ? *p : emptyObject();
  if (!params.is_object() && !params.is_array())
    return errorReply(id, kInvalidRequest, "Invalid Request: params must be an object");

  // Running the method inside a lambda brings results and failures into one Result, so the size
  // check and the error reply below serve all methods alike. Running out of memory becomes an
  // ordinary error reply, and the rest of a batch can still go on.
  Result<std::string> result = [&]() -> Result<std::string> {
    try {
      if (method == "initialize") return encodeJSON(initialize(params));
      if (method == "ping") return encodeJSON(emptyObject());
      if (method == "tools/list") return tools_list_;
      if (method == "tools/call") return callTool(ctx, params);
    } catch (const std::bad_alloc&) {
      return fail(rpcError(kInternalError, "Internal error: out of memory"));
    }
    return fail(rpcError(kMethodNotFound, fmt::format("Method not found: {}", method)));
  }();
  if (result) {
    std::string reply = resultReply(id, *result);
    // The size is that of the whole reply, envelope and id included. By now the method has run:
    // going over the cap replaces its result with an error but undoes nothing it did.
    if (reply.size() <= room) return reply;
    log_->warn("mcp reply over the cap", {kv("method", method), kv("bytes", reply.size())});
    result = fail(rpcError(kServerError, fmt::format("Reply too large: it would take the reply past {} bytes{}",
                                                     kMaxReplyBytes,
                                                     room < kMaxReplyBytes ? "; send this request on its own" : "")));
  }
  // An error without an RpcCode was not raised as a protocol answer, so it is logged and goes out
  // as kInternalError.
  const RpcCode* code = result.error().as<RpcCode>();
  if (!code) log_->error("mcp request failed", {kv("method", method), kv("err", result.error())});
  return errorReply(id, code ? code->code : kInternalError, result.error().message());
}

// A supported version asked for by the client is echoed; anything else, including a missing or
// non-string one, gets the first entry of kProtocolVersions.
OJ Server::initialize(const OJ& params) const {
  std::string version(kProtocolVersions[0]);
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string() && supportedVersion(v->get<std::string>()))
    version = v->get<std::string>();
  OJ out = OJ::object();
  out["protocolVersion"] = version;
  out["capabilities"] = {{"tools", OJ::object()}};
  out["serverInfo"] = {{"name", info_.name}, {"version", info_.version}};
  out["instructions"] = info_.instructions;
  return out;
}

// Called from the constructor's initialiser list, so it may read only members that are initialised
// by then; it uses tools_ alone.
OJ Server::listTools() const {
  OJ list = OJ::array();
  for (const Tool& t : tools_) {
    OJ hints = OJ::object();
    hints["title"] = t.title;
    hints["readOnlyHint"] = t.hints.read_only;
    // An unset hint is left out rather than sent as false, so the client can tell "not stated"
    // from "no".
    if (t.hints.destructive) hints["destructiveHint"] = *t.hints.destructive;
    hints["idempotentHint"] = t.hints.idempotent;
    if (t.hints.open_world) hints["openWorldHint"] = *t.hints.open_world;
    OJ one = OJ::object();
    one["name"] = t.name;
    one["title"] = t.title;
    one["description"] = t.description;
    one["inputSchema"] = t.input_schema;
    one["outputSchema"] = t.output_schema;
    one["annotations"] = std::move(hints);
    list.push_back(std::move(one));
  }
  return {{"tools", std::move(list)}};
}

// Failures take two ways out. A missing name or an unknown tool is a JSON-RPC error, whereas bad
// arguments or a failing tool give a successful result marked isError, with the reason as text.
Result<std::string> Server::callTool(const Ctx& ctx, const OJ& params) const {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return fail(rpcError(kInvalidParams, "Invalid params: tools/call needs a tool name"));
  const std::string& name = params["name"].get_ref<const std::string&>();
  auto t = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& x) { return x.name == name; });
  if (t == tools_.end()) return fail(rpcError(kInvalidParams, fmt::format("Unknown tool: {}", name)));
  auto a = params.find("arguments");
  // An explicit null counts as no arguments, so the schema then judges an empty object and can
  // still report a missing required property.
  const OJ& args = a != params.end() && !a->is_null() ? *a : emptyObject();
  auto toolError = [](std::string_view text) {
    OJ item = {{"type", "text"}, {"text", text}};
    OJ out = OJ::object();
    out["content"] = OJ::array({std::move(item)});
    out["isError"] = true;
    return encodeJSON(out);
  };
  // Checked before the call, so a tool is not started with arguments that its input schema
  // rejects.
  if (Error e = validateSchema(t->input_schema, args); !e.ok())
    return toolError(fmt::format("invalid arguments for tool {}: {}", quote(name), e.message()));
  auto out = t->call(ctx, args);
  if (!out) return toolError(out.error().message());
  return toolResultText(*out);
}

}  // namespace tv::mcp
