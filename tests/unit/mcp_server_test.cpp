// The MCP server over JSON-RPC and its HTTP side, with tools of the test's
// own; and the schemas generated from field lists with their validator.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/server.h"
#include "mcp/shape.h"
#include "mcp/tools.h"
#include "support/http_doubles.h"

namespace tv::mcp {
namespace {

using OJ = nlohmann::ordered_json;

// Members carry plain C++ defaults; which of them a caller must send is set in the field list
// below, not here.
struct EchoIn {
  std::string text;
  int64_t times = 0;
};
struct EchoOut {
  std::string said;
};

}  // namespace
}  // namespace tv::mcp

namespace tv::ipc {
// A specialization has to be declared in a namespace enclosing its template, which is why tv::mcp
// is closed and reopened around these. They must also come before makeTool first uses them.
template <>
const RecordDesc& describe<mcp::EchoIn>() {
  using R = mcp::EchoIn;
  // The function-local static is built once and lives until exit, so the returned reference stays
  // valid. kAlways makes "text" a required property, while kOmitEmpty leaves "times" optional, as
  // the tools/list test shows.
  static const RecordDesc d("EchoIn", {field<&R::text>("text", kAlways, "what to say"),
                                       field<&R::times>("times", kOmitEmpty)});
  return d;
}
template <>
const RecordDesc& describe<mcp::EchoOut>() {
  static const RecordDesc d("EchoOut", {field<&mcp::EchoOut::said>("said")});
  return d;
}
}  // namespace tv::ipc

namespace tv::mcp {
namespace {

class McpServerTest : public ::testing::Test {
 protected:
  // tools() runs while the members are still being built, and its handler keeps this fixture's
  // address. calls_ is declared before server_, so the counter is ready before the server and is
  // destroyed after it.
  McpServerTest() : server_({"tellvane", "v9.9.9", "be careful"}, tools(), nullptr) {}

  std::vector<Tool> tools() {
    std::vector<Tool> out;
    // The hint left as nullopt is absent from the published annotations, whereas the false ones
    // are written out.
    out.push_back(makeTool<EchoIn, EchoOut>("echo", "Echo", "Says it back.", ToolHints{true, std::nullopt, false, false},
                                            [this](const Ctx&, const EchoIn& in) -> Result<EchoOut> {
                                              // Counted before anything else, so a call that fails
                                              // on purpose also counts; only calls refused before
                                              // the handler leave the number unchanged.
                                              ++calls_;
                                              if (in.text == "fail") return fail(Error("it failed"));
                                              std::string s;
                                              // A "times" of zero, which is also what leaving it
                                              // out gives, still says the text once; "hi" with 2
                                              // gives "hihi".
                                              for (int64_t i = 0; i < std::max<int64_t>(in.times, 1); ++i) s += in.text;
                                              return EchoOut{s};
                                            }));
    return out;
  }

  // Returns null JSON for an empty body. The default status is 200 because a JSON-RPC error
  // normally travels in a successful HTTP reply; only the tests that expect otherwise pass another
  // status.
  OJ rpc(const std::string& body, int want_status = 200) {
    auto r = server_.handleBody(background(), body);
    EXPECT_EQ(r.status, want_status) << body;
    return r.body.empty() ? OJ() : OJ::parse(r.body);
  }

  std::atomic<int> calls_{0};
  Server server_;
};

TEST_F(McpServerTest, InitializeNegotiatesTheVersion) {
  // Each version the server knows is echoed back unchanged.
  for (const char* v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    OJ r = rpc(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}"}}}})", v));
    EXPECT_EQ(r["result"]["protocolVersion"], v);
  }
  // An unknown version is no error: the server offers its newest one, and the client decides
  // whether to go on.
  OJ r = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(r["result"]["capabilities"], OJ::parse(R"({"tools":{}})"));
  EXPECT_EQ(r["result"]["serverInfo"], OJ::parse(R"({"name":"tellvane","version":"v9.9.9"})"));
  EXPECT_EQ(r["result"]["instructions"], "be careful");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["result"], OJ::object());
}

TEST_F(McpServerTest, IdsGoBackAsSent) {
  // This id is larger than 2^64 - 1, so parsing it into a number would turn it into a rounded
  // double. The raw reply is compared because parsing it in the test would hide the same loss.
  auto r = server_.handleBody(background(), R"({"jsonrpc":"2.0","id":99999999999999999999,"method":"ping"})");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":99999999999999999999,"result":{}})");
  // The escape has to come back as written, not as the equal string "ab".
  r = server_.handleBody(background(), R"({"jsonrpc":"2.0","id":"a\u0062","method":"ping"})");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"a\u0062","result":{}})");
}

TEST_F(McpServerTest, BatchesNotificationsAndErrors) {
  // Three messages give two replies: the notification is skipped, and the unknown method gets its
  // error in its own place without spoiling the batch.
  OJ batch = rpc(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                     {"jsonrpc":"2.0","method":"notifications/initialized"},
                     {"jsonrpc":"2.0","id":2,"method":"nope"}])");
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[1]["error"]["code"], kMethodNotFound);

  rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202);
  // A client's own response, recognised by its "result", needs no answer either, so this batch has
  // nothing to send back and ends in 202 instead of an empty array.
  rpc(R"([{"jsonrpc":"2.0","method":"notifications/cancelled"},{"jsonrpc":"2.0","id":5,"result":{}}])", 202);

  // Text that is not JSON has no id to quote, so the error carries a null id, and unlike the
  // errors below it also changes the HTTP status.
  OJ parse = rpc("{nope", 400);
  EXPECT_EQ(parse["error"]["code"], kParseError);
  EXPECT_TRUE(parse["id"].is_null());
  // An unknown tool is a fault in the parameters, since the method tools/call itself exists; only
  // an unknown method gives kMethodNotFound. An empty batch is invalid as a whole.
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {"[]", kInvalidRequest},
      {"42", kInvalidRequest},
      {R"({"id":1,"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":7})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kMethodNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc(c.body)["error"]["code"], c.code) << c.body;
}

// A batch over the message cap is refused whole, before any of it runs; one
// at the cap is answered element by element.
TEST_F(McpServerTest, BatchesAreBoundedInMessages) {
  // Each message is a tool call, so calls_ tells exactly how many elements were run.
  auto batchOf = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i)
      body += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"a"}}}}}})",
                          i ? "," : "", i);
    return body + "]";
  };
  OJ full = rpc(batchOf(kMaxBatchMessages));
  ASSERT_TRUE(full.is_array());
  EXPECT_EQ(full.size(), kMaxBatchMessages);
  EXPECT_EQ(full.back()["result"]["structuredContent"]["said"], "a");
  EXPECT_EQ(calls_, static_cast<int>(kMaxBatchMessages));

  // One message over the cap tests the boundary, and 20000 shows that the message reports the full
  // count, not just the point where the cap was passed.
  for (size_t n : {kMaxBatchMessages + 1, size_t{20000}}) {
    OJ over = rpc(batchOf(n));
    // The refusal is a single error object with a null id, not an array with one error per
    // element.
    ASSERT_TRUE(over.is_object()) << n;
    EXPECT_TRUE(over["id"].is_null());
    EXPECT_EQ(over["error"]["code"], kInvalidRequest);
    EXPECT_EQ(over["error"]["message"], fmt::format("Invalid Request: a batch holds at most {} messages, this one {}",
                                                    kMaxBatchMessages, n));
  }
  EXPECT_EQ(calls_, static_cast<int>(kMaxBatchMessages)) << "nothing of a refused batch ran";
}

// The replies of a batch are built up to the byte cap: a message whose reply
// would pass it gets an error of its own, and the later ones that fit are
// still answered.
TEST_F(McpServerTest, BatchRepliesAreBoundedInBytes) {
  // Each echo's reply carries its text twice (text item and structured
  // content): about 2 MiB apiece, so the cap holds three or four of them.
  const std::string big = R"({"name":"echo","arguments":{"text":")" + std::string(1024, 'x') + R"(","times":1024}})";
  std::string body = "[";
  const int kBig = 6;
  for (int i = 0; i < kBig; ++i)
    body += fmt::format(R"({{"jsonrpc":"2.0","id":"big{}","method":"tools/call","params":{}}},)", i, big);
  // The loop leaves a comma after each element, so the closing ping also keeps the JSON valid.
  body += R"({"jsonrpc":"2.0","id":"last","method":"ping"}])";
  // Called directly, not through rpc(), because the size of the raw reply is what the cap limits.
  auto r = server_.handleBody(background(), body);
  ASSERT_EQ(r.status, 200);
  EXPECT_LE(r.body.size(), kMaxReplyBytes);
  OJ batch = OJ::parse(r.body);
  // Every request keeps its place in the reply, whether with a result or an error, so the array
  // has seven entries.
  ASSERT_EQ(batch.size(), static_cast<size_t>(kBig) + 1);
  size_t answered = 0, refused = 0;
  for (int i = 0; i < kBig; ++i) {
    const OJ& one = batch[i];
    EXPECT_EQ(one["id"], fmt::format("big{}", i));
    if (one.contains("result")) {
      // Holds because the six replies are equally large: once one no longer fits, the later big
      // ones cannot fit either.
      EXPECT_EQ(refused, 0u) << "a refused reply comes after every answered one";
      // get_ref avoids copying a megabyte string just to measure it.
      EXPECT_EQ(one["result"]["structuredContent"]["said"].get_ref<const std::string&>().size(), 1024u * 1024u);
      ++answered;
    } else {
      EXPECT_EQ(one["error"]["code"], kServerError);
      EXPECT_EQ(one["error"]["message"],
                fmt::format("Reply too large: it would take the reply past {} bytes; send this request on its own",
                            kMaxReplyBytes));
      ++refused;
    }
  }
  // Both outcomes must occur, or the batch would not have crossed the cap at all. The exact split
  // is left open because it depends on kMaxReplyBytes.
  EXPECT_GE(answered, 1u);
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(batch[kBig]["id"], "last");
  EXPECT_EQ(batch[kBig]["result"], OJ::object()) << "a small reply after the refused ones still fits";
}

TEST_F(McpServerTest, ToolsListAndCallWithoutInitialize) {
  // No initialize was sent before this; the server answers without any earlier handshake.
  OJ list = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "echo");
  EXPECT_EQ(list[0]["title"], "Echo");
  EXPECT_EQ(list[0]["annotations"],
            OJ::parse(R"({"title":"Echo","readOnlyHint":true,"idempotentHint":false,"openWorldHint":false})"));
  EXPECT_EQ(list[0]["inputSchema"]["required"], OJ::parse(R"(["text"])"));

  OJ ok = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","times":2}}})");
  EXPECT_EQ(ok["result"]["structuredContent"], OJ::parse(R"({"said":"hihi"})"));
  // The text item holds the structured result again, serialized as a JSON string, for clients that
  // read only text.
  EXPECT_EQ(ok["result"]["content"][0]["text"], R"({"said":"hihi"})");
  EXPECT_FALSE(ok["result"].contains("isError"));

  // A handler's failure is a normal result marked isError, not a JSON-RPC error, so the caller
  // gets the message as tool output.
  OJ failed = rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"fail"}}})");
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "it failed");
  EXPECT_EQ(calls_, 2);

  // Arguments against the schema are a tool error; the handler never runs.
  for (const char* args : {R"({})", R"({"text":1})", R"({"text":"a","extra":1})", R"({"text":"a","times":1.5})",
                           R"({"text":"a","times":18446744073709551615})", R"("text")"}) {
    // The arguments fail for a missing field, a wrong type, an unknown field, a fraction, a number
    // beyond int64_t (2^64 - 1), and a value that is no object.
    OJ bad = rpc(fmt::format(R"({{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{{"name":"echo","arguments":{}}}}})", args));
    EXPECT_EQ(bad["result"]["isError"], true) << args;
    EXPECT_TRUE(bad["result"]["content"][0]["text"].get<std::string>().starts_with("invalid arguments")) << args;
  }
  // Still the two calls from above, which proves that validation comes before the handler.
  EXPECT_EQ(calls_, 2);
}

TEST_F(McpServerTest, ReplySizeIsWhatTheWireSizeMeasures) {
  // The longest id the guard admits, as a client would write it.
  std::string id = "\"";
  // Each escape is six bytes on the wire but decodes to one, so the id reaches the guard's
  // 128-byte limit while taking 770 bytes with its quotes.
  for (int i = 0; i < 128; ++i) id += "\\u0000";
  id += "\"";
  auto r = server_.handleBody(
      background(),
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<\"é\"> &"}}})");
  // Quotes, angle brackets, an ampersand and a non-ASCII letter are where escaping can change the
  // length, and the text item escapes the already serialized result a second time. A size formula
  // that misses this would disagree here.
  EchoOut out{"<\"é\"> &"};
  // mcpToolWireSize allows for the longest id and counts one byte more than the body, hence the +
  // 1.
  EXPECT_EQ(static_cast<int64_t>(r.body.size()) + 1, mcpToolWireSize(out));
}

test::Recorder serve(const Server& s, const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})") {
  test::StringBody src(std::move(body));
  http::Request r;
  r.method = method;
  r.ctx = background();
  // add keeps repeated names as separate values, which the case with two Accept headers needs.
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  r.body = &src;
  test::Recorder w;
  s.serveHTTP(w, r);
  return w;
}

TEST_F(McpServerTest, HttpChecks) {
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> both{"Accept", "application/json, text/event-stream"};
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"POST", {json, both}, 200},
      {"POST", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Accept", "*/*"}}, 200},
      {"POST", {json, {"Accept", "text/event-stream"}, {"Accept", "application/json"}}, 200},
      {"POST", {json, both, {"MCP-Protocol-Version", "2025-06-18"}}, 200},
      {"GET", {both}, 405},
      {"DELETE", {both}, 405},
      {"POST", {{"Content-Type", "text/plain"}, both}, 415},
      {"POST", {both}, 415},
      {"POST", {json, {"Accept", "text/event-stream"}}, 406},
      {"POST", {json}, 406},
      {"POST", {json, both, {"MCP-Protocol-Version", "2099-01-01"}}, 400},
  };
  for (const auto& c : cases) {
    auto w = serve(server_, c.method, c.headers);
    EXPECT_EQ(w.code, c.want) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
    // A 405 has to name the permitted methods in Allow.
    if (c.want == 405) {
      EXPECT_EQ(w.headers.get("Allow"), "POST");
    }
    EXPECT_FALSE(w.headers.has("Mcp-Session-Id"));
  }
  // With nothing to answer, the HTTP side sends 202 and no body at all, not an empty JSON value.
  auto note = serve(server_, "POST", {json, both}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.code, 202);
  EXPECT_EQ(note.body, "");
}

TEST(McpSchema, GeneratedFromFieldLists) {
  OJ in = recordSchema(ipc::describe<SearchMemoryInput>(), SchemaUse::kInput);
  EXPECT_EQ(in["type"], "object");
  // Input schemas are closed, so a misspelled argument is refused; output schemas, checked further
  // down, leave this key out.
  EXPECT_EQ(in["additionalProperties"], false);
  EXPECT_EQ(in["required"], OJ::parse(R"(["project"])"));
  EXPECT_EQ(in["properties"]["before"],
            OJ::parse(R"({"type":"integer","description":"return records with IDs below this cursor"})"));
  OJ none = recordSchema(ipc::describe<NoInput>(), SchemaUse::kInput);
  // With no fields there is no "required" key at all, not an empty array.
  EXPECT_EQ(none, OJ::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));

  OJ out = recordSchema(ipc::describe<ListProjectsOutput>(), SchemaUse::kOutput);
  EXPECT_FALSE(out.contains("additionalProperties"));
  EXPECT_EQ(out["required"], OJ::parse(R"(["projects","truncated"])"));
  const OJ& project = out["properties"]["projects"]["items"];
  EXPECT_EQ(out["properties"]["projects"]["type"], "array");
  // A list that can be null on the wire needs both types in its schema, while "projects" above is
  // always an array.
  EXPECT_EQ(project["properties"]["published_dirs"]["type"], OJ::parse(R"(["array","null"])"));
  EXPECT_EQ(project["properties"]["created_at"]["type"], "string");
  // A field of an embedded record appears beside the project's own properties, not under a nested
  // object.
  EXPECT_EQ(project["properties"]["prompt_prefix"]["type"], "string") << "embedded records are flattened";
  OJ session = recordSchema(ipc::describe<store::Session>(), SchemaUse::kOutput);
  EXPECT_EQ(session["properties"]["exit_code"]["type"], OJ::parse(R"(["integer","null"])"));
  EXPECT_FALSE(session["required"].contains("exit_code"));
  OJ mem = recordSchema(ipc::describe<memory::MemRecordResponse>(), SchemaUse::kOutput);
  EXPECT_EQ(mem["properties"]["ids"]["type"], OJ::parse(R"(["array","null"])"));
  EXPECT_EQ(mem["properties"]["ids"]["items"]["type"], "integer");
}

TEST(McpSchema, ValidatesTheSubsetItWrites) {
  OJ schema = recordSchema(ipc::describe<ListProjectsOutput>(), SchemaUse::kOutput);
  store::Project p;
  p.name = "demo";
  ListProjectsOutput good{{p}, 3, true};
  // The generated schema is run against the server's own serialization, first with published_dirs
  // left at its default and then with a filled list, so both forms must fit.
  EXPECT_TRUE(validateSchema(schema, ipc::toJSON(good)).ok());
  p.brain.published_dirs = std::vector<std::string>{"a"};
  EXPECT_TRUE(validateSchema(schema, ipc::toJSON(ListProjectsOutput{{p}, 0, false})).ok());

  OJ in = recordSchema(ipc::describe<ListSessionsInput>(), SchemaUse::kInput);
  // Error messages give the path to the faulty value, starting at "arguments". Property names are
  // case-sensitive, and an optional integer may be left out but not sent as null.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {R"({})", ""},
      {R"({"project":"x","cursor":3})", ""},
      {R"({"cursor":"3"})", "arguments.cursor: want integer, got string"},
      {R"({"Cursor":3})", "arguments: unknown property \"Cursor\""},
      {R"([])", "arguments: want object, got array"},
      {R"({"limit":null})", "arguments.limit: want integer, got null"},
  };
  for (const auto& c : cases) {
    Error e = validateSchema(in, OJ::parse(c.value));
    EXPECT_EQ(e.ok() ? "" : e.message(), c.want) << c.value;
  }
  // "agent" is given, so the only complaint left is the required "project".
  OJ spawn = recordSchema(ipc::describe<SpawnSessionInput>(), SchemaUse::kInput);
  EXPECT_EQ(validateSchema(spawn, OJ::parse(R"({"agent":"codex"})")).message(),
            "arguments: missing required property \"project\"");
  OJ status = recordSchema(ipc::describe<ipc::StatusResponse>(), SchemaUse::kOutput);
  EXPECT_FALSE(validateSchema(status, OJ::parse(R"({"mem_used":-1})")).ok());
}

}  // namespace
}  // namespace tv::mcp
