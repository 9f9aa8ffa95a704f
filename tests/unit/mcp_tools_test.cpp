// The ten tools against a small server that answers with recorded route
// replies: what each sends to the daemon API, how it trims, filters, pages
// and cleans, and how route failures reach the MCP client.
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/client.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "support/mini_server.h"

namespace tv::mcp {
namespace {

using OJ = nlohmann::ordered_json;
using test::MiniServer;
using test::SeenRequest;

// Standard base64 with padding, used to build the data of output events. Three input bytes are
// packed into 24 bits and written as four characters, six bits at a time from the top.
std::string b64(std::string_view in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would be sign-extended and its high
    // bits would overwrite its neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += chars[(n >> (6 * k)) & 63];
  }
  // One byte left over gives two characters and two pads: "x" becomes "eA==".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += std::string{chars[(n >> 18) & 63], chars[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over give three characters and one pad: "ok" becomes "b2s=".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += std::string{chars[(n >> 18) & 63], chars[(n >> 12) & 63], chars[(n >> 6) & 63], '='};
  }
  return out;
}

// One event of the prompt stream: a JSON object on a line of its own. The newline separates it
// from the next, so several events can be joined into one string for Routes::stream.
std::string event(const std::string& type, const std::string& data, const std::string& reason = "") {
  return OJ{{"type", type}, {"data", data}, {"reason", reason}}.dump() + "\n";
}

// Replies by "METHOD path" (the path without its query); unknown routes 404.
class Routes {
 public:
  // A later call for the same route replaces its reply, which lets a test go from a good answer to
  // a failure. The lock keeps that swap apart from a lookup by the handler.
  void set(const std::string& route, std::string raw) {
    std::lock_guard lk(mu_);
    replies_[route] = std::move(raw);
  }
  // Any status other than 200 gets the phrase "Refused", even the 201 of the spawn test, so a
  // caller has to go by the number.
  void json(const std::string& route, const std::string& body, int status = 200) {
    set(route, MiniServer::reply(status, status == 200 ? "OK" : "Refused", body));
  }
  // With no lines no chunk is written, because a chunk of length zero would itself end the body.
  // The reply is then a well-formed stream with no events in it.
  void stream(const std::string& route, const std::string& lines) {
    set(route, std::string(MiniServer::kChunkedHead) + (lines.empty() ? "" : MiniServer::chunk(lines)) + "0\r\n\r\n");
  }
  // The returned handler keeps a pointer to this object, so the Routes must outlive the server
  // that calls it.
  MiniServer::Handler handler() {
    return [this](int fd, const SeenRequest& r) {
      // Without a "?" find returns npos and substr keeps the whole target.
      std::string route = r.method + " " + r.target.substr(0, r.target.find('?'));
      std::string raw;
      {
        // The reply is copied under the lock and written after it is released, so a slow socket
        // does not block a test that sets another route.
        std::lock_guard lk(mu_);
        auto it = replies_.find(route);
        raw = it != replies_.end() ? it->second
                                   : MiniServer::reply(404, "Not Found", R"({"error":"no route )" + route + "\"}");
      }
      MiniServer::writeAll(fd, raw);
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
};

// Runs the tools against real HTTP on the daemon side while the MCP side is called in the process
// through handleBody. A test sets the route replies, calls a tool with ok() or error(), then reads
// the recorded requests with seen().
class McpToolsTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: the server needs the routes' handler,
  // the client needs the server's base address, and the tools need the client.
  McpToolsTest()
      : srv_(routes_.handler()),
        client_(srv_.base(), test::kClientToken),
        server_(serverInfo("v0"), buildTools(client_, {&daemon::getStatus, &daemon::getUpdateStatus}), nullptr) {}

  // The tool result of tools/call.
  OJ call(const std::string& tool, const OJ& args = OJ::object()) {
    OJ req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    auto r = server_.handleBody(background(), req.dump());
    // A failing tool is still a 200 on the HTTP level. Its failure is told by isError inside the
    // result.
    EXPECT_EQ(r.status, 200);
    return OJ::parse(r.body)["result"];
  }
  // The structured output, checked against the tool's own output schema
  // as a client would check it.
  OJ ok(const std::string& tool, const OJ& args = OJ::object()) {
    // isError must be absent on success, not just false. Validating against the schema means each
    // ok() call in a test also checks that the declared schema admits what the tool really
    // returns.
    OJ r = call(tool, args);
    EXPECT_FALSE(r.contains("isError")) << r.dump();
    for (const Tool& t : server_.tools())
      if (t.name == tool) {
        Error e = validateSchema(t.output_schema, r["structuredContent"], "structuredContent");
        EXPECT_TRUE(e.ok()) << tool << ": " << e.message();
      }
    return r["structuredContent"];
  }
  std::string error(const std::string& tool, const OJ& args = OJ::object()) {
    OJ r = call(tool, args);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(r.value("isError", false), true) << r.dump();
    return r["content"][0]["text"];
  }
  // The target includes the query, so the match is by prefix: "/memory-records" also finds
  // "/memory-records?limit=7". A longer path with the same start matches as well.
  std::vector<SeenRequest> seen(const std::string& method, const std::string& path_prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : srv_.requests())
      if (r.method == method && r.target.starts_with(path_prefix)) out.push_back(r);
    return out;
  }

  // Keep this order. Members are destroyed in reverse, so the tools go before the client they use,
  // and the server before the routes its handler points to.
  Routes routes_;
  MiniServer srv_;
  ipc::Client client_;
  Server server_;
};

TEST_F(McpToolsTest, RegisteredInOrderWithTheirHints) {
  OJ list = OJ::parse(server_.handleBody(background(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body);
  std::vector<std::string> names;
  for (const OJ& t : list["result"]["tools"]) names.push_back(t["name"]);
  // The comparison is exact, so a tool that is added, removed or moved has to be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"status", "list_agents", "list_projects", "list_sessions", "update_status",
                                             "spawn_session", "prompt_session", "stop_session", "search_memory",
                                             "record_memory"}));
  std::map<std::string, OJ> hints;
  for (const OJ& t : list["result"]["tools"]) {
    OJ a = t["annotations"];
    EXPECT_EQ(a["title"], t["title"]);
    // The title differs from tool to tool. With it removed, what remains can be compared whole
    // against a shared set of hints.
    a.erase("title");
    hints[t["name"]] = a;
  }
  // The comparison covers the full set of keys, so a read-only tool must also leave
  // destructiveHint out.
  const OJ read = OJ::parse(R"({"readOnlyHint":true,"idempotentHint":false,"openWorldHint":false})");
  const OJ create = OJ::parse(R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false})");
  EXPECT_EQ(hints["search_memory"], read) << "read-only although the route marks what it lists as seen";
  EXPECT_EQ(hints["status"], read);
  EXPECT_EQ(hints["record_memory"], create);
  EXPECT_EQ(hints["spawn_session"], create);
  // prompt_session alone carries the open-world hint as true, and it is not idempotent: sending a
  // prompt twice types it twice.
  EXPECT_EQ(hints["prompt_session"],
            OJ::parse(R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"));
  // Stopping is destructive but may be repeated, as the stop test below shows.
  EXPECT_EQ(hints["stop_session"],
            OJ::parse(R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})"));
}

TEST_F(McpToolsTest, ListSessionsFiltersExactlyAfterTrimming) {
  OJ all = OJ::array();
  for (int i = 0; i < 150; ++i)
    all.push_back({{"id", fmt::format("{:04}", i)}, {"project", i % 3 ? "demo" : "other"}, {"agent", "codex"},
                   {"cwd", "/w"}, {"claude_session_id", ""}, {"status", i % 2 ? "idle" : "stopped"}, {"pid", 0},
                   {"log_path", ""}, {"created_at", "2026-01-02T03:04:05Z"}, {"updated_at", "2026-01-02T03:04:05Z"}});
  routes_.json("GET /sessions", all.dump());
  // Of every six sessions, those at 1 and 5 are both demo and idle, so 150 give 50. That is below
  // the default page of 100, hence no next_cursor. The blanks and the tab around the filters are
  // trimmed first.
  OJ demo_idle = ok("list_sessions", {{"project", "  demo\t"}, {"status", "idle "}});
  EXPECT_EQ(demo_idle["sessions"].size(), 50u);
  for (const OJ& s : demo_idle["sessions"]) {
    EXPECT_EQ(s["project"], "demo");
    EXPECT_EQ(s["status"], "idle");
  }
  EXPECT_FALSE(demo_idle.contains("next_cursor"));
  // Filters compare case exactly. An empty result is still a list, and next_cursor is left out
  // instead of being sent as 0.
  OJ none = ok("list_sessions", {{"project", "Demo"}});
  EXPECT_EQ(none, OJ::parse(R"({"sessions":[],"truncated":false})"));
  OJ first = ok("list_sessions", {{"limit", 20}});
  EXPECT_EQ(first["sessions"].size(), 20u);
  EXPECT_EQ(first["next_cursor"], 20);
  EXPECT_EQ(first["truncated"], true);
  // The cursor counts positions in the list, so 100 starts at id "0100" and leaves 50 sessions.
  OJ rest = ok("list_sessions", {{"cursor", 100}});
  EXPECT_EQ(rest["sessions"].size(), 50u);
  EXPECT_EQ(rest["sessions"][0]["id"], "0100");
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_EQ(error("list_sessions", {{"cursor", -1}}), "cursor must not be negative");

  // A failure of the route reaches the MCP client as the daemon's own text behind "daemon: ".
  routes_.json("GET /sessions", R"({"error":"store is closed"})", 500);
  EXPECT_EQ(error("list_sessions"), "daemon: store is closed");
}

TEST_F(McpToolsTest, ListsOfAgentsAndProjects) {
  // A body of null stands for no agents at all and has to become an empty array.
  routes_.json("GET /agents", "null");
  EXPECT_EQ(ok("list_agents"), OJ::parse(R"({"agents":[],"truncated":false})")) << "an absent list is empty";
  routes_.json("GET /projects",
               R"([{"id":"001","name":"demo","path":"/w","created_at":"2026-01-02T03:04:05Z","brain_root":"",
                    "brain_mode":"managed","published_dirs":null,"legacy_read_raw":false,"prompt_prefix":"",
                    "prompt_prefix_on":false,"prompt_suffix":"","prompt_suffix_on":false,"remind_every":0,
                    "smart_remind":true}])");
  // A limit over the maximum is accepted. ok() also checks that the schema allows the null
  // published_dirs, which is passed on as null and not turned into an empty list.
  OJ p = ok("list_projects", {{"limit", 500}});
  ASSERT_EQ(p["projects"].size(), 1u);
  EXPECT_EQ(p["projects"][0]["name"], "demo");
  EXPECT_TRUE(p["projects"][0]["published_dirs"].is_null());
}

TEST_F(McpToolsTest, SpawnSendsTheTrimmedRequestAndReturnsTheSessionWhole) {
  // At 40001 bytes the folder is longer than the 32768 a listed field may keep, so it would come
  // back shorter if the field cut were applied.
  const std::string long_cwd = "/" + std::string(40000, 'd');
  routes_.json("POST /sessions", OJ{{"id", "0042"}, {"project", "demo"}, {"agent", "claude-code"}, {"cwd", long_cwd},
                                    {"claude_session_id", ""}, {"status", "idle"}, {"pid", 7}, {"log_path", "l"},
                                    {"created_at", "2026-01-02T03:04:05Z"}, {"updated_at", "2026-01-02T03:04:05Z"}}
                                       .dump(),
               201);
  OJ s = ok("spawn_session", {{"project", " demo "}, {"name", " chat "}, {"resume_id", " r1 "}, {"safe", true}});
  EXPECT_EQ(s["session"]["cwd"], long_cwd) << "the spawned session is neither cut nor measured";
  auto sent = seen("POST", "/sessions");
  ASSERT_EQ(sent.size(), 1u);
  // An ordered_json object compares as a sequence, so this fixes the order of the keys too. The
  // agent that was not given is sent as an empty string.
  EXPECT_EQ(OJ::parse(sent[0].body),
            OJ::parse(R"({"name":"chat","project":"demo","agent":"","safe":true,"resume_id":"r1"})"));
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + test::kClientToken);
  // Arguments with just an agent are refused by the tool server. rfind from position 0 tests for a
  // prefix, since the rest of the message is not fixed here.
  EXPECT_EQ(error("spawn_session", {{"agent", "codex"}}).rfind("invalid arguments", 0), 0u);
}

TEST_F(McpToolsTest, PromptStreamsBecomeCleanText) {
  routes_.stream("POST /sessions/0001/prompt",
                 event("output", b64("\x1b[1mfake\x1b[0m reply\r\n")) + event("output", b64("ok\x1b]0;t\x07")) +
                     event("done", "", "idle"));
  // The session id is trimmed, but the text is sent as it is, since blanks in a prompt may be
  // meant. The two output events are joined before cleaning: the colours and the title go, and
  // "\r\n" becomes one newline.
  OJ out = ok("prompt_session", {{"session_id", " 0001 "}, {"text", "  keep my blanks "}});
  EXPECT_EQ(out, OJ::parse(R"({"session_id":"0001","reason":"idle","output":"fake reply\nok","truncated":false})"));
  auto sent = seen("POST", "/sessions/0001/prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(OJ::parse(sent[0].body)["text"], "  keep my blanks ");
  // The call does not name an origin session to the route.
  EXPECT_EQ(sent[0].headers.count("x-tellvane-origin-session"), 0u);

  // 300000 bytes: the last 262144 raw bytes kept, cleaned, truncated.
  std::string big(300000, 'x');
  // The marker takes the place of the first five bytes, so the length stays 300000. Its absence
  // below shows that the front was dropped: 37856 bytes by the raw limit, then more by the 65536
  // of the cleaned text.
  big.replace(0, 5, "HEAD:");
  routes_.stream("POST /sessions/0002/prompt", event("output", b64(big)) + event("done", "", "waiting-input"));
  OJ long_turn = ok("prompt_session", {{"session_id", "0002"}, {"text", "go"}});
  EXPECT_EQ(long_turn["truncated"], true);
  EXPECT_EQ(long_turn["reason"], "waiting-input");
  EXPECT_EQ(long_turn["output"].get<std::string>().size(), 65536u);
  EXPECT_EQ(long_turn["output"].get<std::string>().find("HEAD"), std::string::npos);

  // A turn that printed nothing but escape sequences is a success with empty output.
  routes_.stream("POST /sessions/0003/prompt", event("output", b64("\x1b[2J")) + event("done", "", "idle"));
  EXPECT_EQ(ok("prompt_session", {{"session_id", "0003"}, {"text", "go"}})["output"], "");

  // "!!!!" is outside the base64 alphabet. One undecodable event fails the whole call, even though
  // a good event and a done follow it.
  routes_.stream("POST /sessions/0004/prompt",
                 event("output", "!!!!") + event("output", b64("x")) + event("done", "", "idle"));
  EXPECT_EQ(error("prompt_session", {{"session_id", "0004"}, {"text", "go"}}),
            "decode session output: illegal base64 data at input byte 0");

  // A turn held by another caller: the route typed the prompt and streams
  // nothing, which is not a daemon that died, nor a failure a client would
  // retry (sending the prompt twice): a result that says so.
  routes_.stream("POST /sessions/0005/prompt", "");
  // A stream that ends with no event at all is reported as a joined turn. The result is a success,
  // with a reason and an output text made by the tool.
  OJ joined = ok("prompt_session", {{"session_id", "0005"}, {"text", "go"}});
  EXPECT_EQ(joined["reason"], "joined-running-turn");
  EXPECT_EQ(joined["output"],
            "The session was busy: the prompt was typed into its running turn, which goes on. Its output is not "
            "returned here; do not send the prompt again.");
  EXPECT_EQ(joined["truncated"], false);
  // Unlike the empty stream above, this one did start: output without a done event means the turn
  // was cut off, which is an error.
  routes_.stream("POST /sessions/0006/prompt", event("output", b64("half")));
  EXPECT_EQ(error("prompt_session", {{"session_id", "0006"}, {"text", "go"}}),
            "stream ended without done event (daemon died mid-turn?)");
  // An empty prompt is not refused by the tool. The request goes out, and the answer carries the
  // daemon's prefix.
  routes_.json("POST /sessions/0007/prompt", R"({"error":"prompt must not be empty"})", 400);
  EXPECT_EQ(error("prompt_session", {{"session_id", "0007"}, {"text", ""}}), "daemon: prompt must not be empty");
}

TEST_F(McpToolsTest, StopKeepsTheRowAndRepeats) {
  routes_.set("DELETE /sessions/0001", MiniServer::reply(204, "No Content", ""));
  // The tool answers the same each time, so a client may repeat a stop without harm. The blank
  // after the id is trimmed before it goes into the path and into the result.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("stop_session", {{"session_id", "0001 "}}), OJ::parse(R"({"session_id":"0001","stopped":true})"));
  // force is passed on as a query parameter, and the plain calls send none.
  ok("stop_session", {{"session_id", "0001"}, {"force", true}});
  auto sent = seen("DELETE", "/sessions/0001");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/sessions/0001") << "never purged";
  EXPECT_EQ(sent[2].target, "/sessions/0001?force=1");
  // No reply is set for this id, so the fake's own 404 answers. Its body is a JSON error, which is
  // why its text is passed on.
  EXPECT_EQ(error("stop_session", {{"session_id", "9999"}}), "daemon: no route DELETE /sessions/9999");
}

TEST_F(McpToolsTest, SearchMemoryNeedsOneProjectByName) {
  routes_.json("GET /projects", R"([{"id":"007","name":"demo","path":"/w","created_at":"2026-01-02T03:04:05Z"}])");
  routes_.json("GET /memory-records",
               R"({"records":[{"id":9,"topic":"t","answer":"yes","created_at":"2026-01-02T03:04:05Z"}],
                   "counts":null,"topics":null,"total":1,"trash":0})");
  // A name of blanks is empty after trimming and gets its own message. Next, "007" is the id of
  // the project and "Demo" differs in case: neither is accepted, only the exact name.
  EXPECT_EQ(error("search_memory", {{"project", "  "}}), "project must not be empty");
  EXPECT_EQ(error("search_memory", {{"project", "007"}}), R"(project "007" not found)");
  EXPECT_EQ(error("search_memory", {{"project", "Demo"}}), R"(project "Demo" not found)");
  // A limit of 0 becomes 50 and a before of 0 is left out of the query. The null topics of the
  // reply come back as an empty array.
  OJ out = ok("search_memory", {{"project", " demo "}, {"find", " why "}, {"limit", 0}, {"before", 0}});
  EXPECT_EQ(out["records"].size(), 1u);
  EXPECT_EQ(out["topics"], OJ::array());
  EXPECT_EQ(out["total"], 1);
  EXPECT_EQ(out["truncated"], false);
  // A limit of 1000 is capped at 200, and in the next call a negative before is dropped like 0
  // instead of being refused.
  ok("search_memory", {{"project", "demo"}, {"topic", "t"}, {"limit", 1000}, {"before", 12}});
  ok("search_memory", {{"project", "demo"}, {"limit", 7}, {"before", -3}});
  auto sent = seen("GET", "/memory-records");
  // Three requests for six calls: the searches that failed on the project never reached the
  // records route.
  ASSERT_EQ(sent.size(), 3u);
  // The parameters are sent in alphabetical order, which makes the whole target comparable as one
  // string.
  EXPECT_EQ(sent[0].target, "/memory-records?find=why&limit=50&project=demo");
  EXPECT_EQ(sent[1].target, "/memory-records?before=12&limit=200&project=demo&topic=t");
  EXPECT_EQ(sent[2].target, "/memory-records?limit=7&project=demo");
}

TEST_F(McpToolsTest, RecordMemoryTrimsAndPassesTheRouteAnswerOn) {
  routes_.json("POST /memory-records", R"({"ok":true,"ids":[5],"next":"search first"})");
  OJ out = ok("record_memory", {{"project", " demo "}, {"topic", " t "}, {"title", " T "}, {"prompt", " q "},
                                {"answer", " a "}, {"tags", " x,y "}});
  EXPECT_EQ(out, OJ::parse(R"({"ok":true,"ids":[5],"next":"search first"})"));
  auto sent = seen("POST", "/memory-records");
  ASSERT_EQ(sent.size(), 1u);
  OJ body = OJ::parse(sent[0].body);
  // Unlike the prompt text, each of these fields is trimmed, the prompt and the answer included.
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"project", "demo"}, {"topic", "t"}, {"title", "T"}, {"prompt", "q"}, {"answer", "a"}, {"tags", "x,y"}})
    EXPECT_EQ(body[k], v) << k;
  // The call gives no id, and the body carries 0 for it.
  EXPECT_EQ(body["id"], 0);
  // A 404 with a JSON error comes from a handler, so its text is passed on. The plain-text 404
  // below has no such error and is told as a feature that is missing. The difference is in the
  // body, since the status is the same.
  routes_.json("POST /memory-records", R"({"error":"project \"zz\" not found"})", 404);
  EXPECT_EQ(error("record_memory", {{"project", "zz"}, {"topic", "t"}}), R"(daemon: project "zz" not found)");
  // The router's own 404, no handler's text: the route is not served.
  const std::string unserved = MiniServer::reply(404, "Not Found", "404 page not found\n");
  routes_.set("POST /memory-records", unserved);
  EXPECT_EQ(error("record_memory", {{"project", "demo"}, {"topic", "t"}}),
            "long-term memory is not built in this TellVane version yet");
  // The same plain 404 gives a message that names the tool's own feature, so the wording depends
  // on the tool and not on the reply.
  routes_.set("GET /update", unserved);
  EXPECT_EQ(error("update_status"), "update status is not built in this TellVane version yet");
}

TEST_F(McpToolsTest, StatusAndUpdateAreReadAsTheyAre) {
  routes_.json("GET /status", R"({"app":"tellvane","version":"v1","pid":3,"started_at":"2026-01-02T03:04:05Z",
                                  "mem_used":1,"mem_total":2,"user":"u","host":"h"})");
  EXPECT_EQ(ok("status")["daemon"]["version"], "v1");
  // The null list of live sessions must pass the schema and stay null.
  routes_.json("GET /update", R"({"enabled":false,"current":"v1","checked_at":"0001-01-01T00:00:00Z",
                                  "live_session_ids":null})");
  OJ u = ok("update_status");
  EXPECT_EQ(u["update"]["current"], "v1");
  EXPECT_TRUE(u["update"]["live_session_ids"].is_null());
  // Reading the update status must not start an update, so no POST may have been sent.
  EXPECT_TRUE(seen("POST", "/update").empty());
}

}  // namespace
}  // namespace tv::mcp
