// The MCP server of /mcp: stateless, JSON replies only, tools only, over the
// streamable HTTP transport. POST carries one JSON-RPC message or a batch
// (bounded in messages and in reply bytes);
// initialize, ping, tools/list and tools/call are answered, notifications
// and responses are taken with 202. No MCP session is kept: tools/list and
// tools/call work without initialize, and no Mcp-Session-Id is sent or read.
// The tools and the server are fixed at construction and shared by every
// request; a tool call runs inside its HTTP request and its context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "ipc/codec.h"
#include "mcp/schema.h"

namespace tv::mcp {

// The protocol versions answered, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// The first of the codes left to the server: its limits and the HTTP side.
constexpr int kServerError = -32000;

// A batch holds at most this many messages: one with more is refused whole
// (kInvalidRequest) before any of it runs.
constexpr size_t kMaxBatchMessages = 100;
// A reply is built up to this many bytes: a message whose own reply would
// take it past them is answered with a short kServerError in its place.
constexpr size_t kMaxReplyBytes = 8u << 20;

// Hints for clients; the optional two are written only when given.
struct ToolHints {
  bool read_only = false;
  std::optional<bool> destructive;
  bool idempotent = false;
  std::optional<bool> open_world;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  ToolHints hints;
  nlohmann::ordered_json input_schema;
  nlohmann::ordered_json output_schema;
  // The arguments, already valid against the input schema, to the output's
  // JSON or the error a client sees as the tool's failure.
  std::function<Result<nlohmann::ordered_json>(const Ctx&, const nlohmann::ordered_json& args)> call;
};

// A tool over its input and output records: the schemas generated from
// their field lists, the arguments decoded into In before `fn` runs.
template <class In, class Out>
Tool makeTool(std::string name, std::string title, std::string description, ToolHints hints,
              std::function<Result<Out>(const Ctx&, const In&)> fn) {
  Tool t{std::move(name), std::move(title), std::move(description), hints,
         recordSchema(ipc::describe<In>(), SchemaUse::kInput), recordSchema(ipc::describe<Out>(), SchemaUse::kOutput),
         nullptr};
  t.call = [fn = std::move(fn)](const Ctx& ctx, const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
    auto in = ipc::fromJSON<In>(args, ipc::DecodeMode::kStrict);
    if (!in) return fail(wrap(in.error(), "invalid arguments"));
    auto out = fn(ctx, *in);
    if (!out) return fail(out.error());
    return ipc::toJSON(*out);
  };
  return t;
}

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

class Server {
 public:
  Server(ServerInfo info, std::vector<Tool> tools, std::shared_ptr<Logger> log);

  // The HTTP side: method, media types and protocol version checked, the
  // body read (up to the request limit) and answered.
  void serveHTTP(http::ResponseWriter& w, http::Request& r) const;

  // The answer to one body of JSON-RPC text: 200 with the reply, 202 with
  // no body when nothing is owed (notifications and responses only), 400
  // with the parse error for a body that is no JSON.
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply handleBody(const Ctx& ctx, std::string_view body) const;

  const std::vector<Tool>& tools() const { return tools_; }

 private:
  // One message: `raw` its text (for the id as sent), `msg` the same parsed;
  // nullopt for a notification or a response. A result longer than `room`
  // bytes is answered with an error.
  std::optional<std::string> handleMessage(const Ctx& ctx, std::string_view raw, const nlohmann::ordered_json& msg,
                                           size_t room = kMaxReplyBytes) const;
  // The result's JSON text.
  Result<std::string> callTool(const Ctx& ctx, const nlohmann::ordered_json& params) const;
  nlohmann::ordered_json listTools() const;
  nlohmann::ordered_json initialize(const nlohmann::ordered_json& params) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
  std::shared_ptr<Logger> log_;
  // The tools/list result's JSON text, the same for every request.
  std::string tools_list_;
};

}  // namespace tv::mcp
