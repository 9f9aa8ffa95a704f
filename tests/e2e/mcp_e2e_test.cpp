// /mcp of the real daemon on a temporary home with the fake agent: the
// official MCP client drives the tools end to end (tests/e2e/
// mcp_sdk_client.mjs), and plain HTTP checks the guard, the transport's
// refusals and the frame's checks in front of it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/text.h"
#include "e2e/cli_cmd_fixture.h"
#include "support/http_client.h"

namespace tv::test {
namespace {

using namespace std::chrono_literals;

// Extends the CLI fixture so that each test has a live daemon, a registered project "demo" and the
// bearer token. The token file is read last, and both post() and the hand-written requests below
// quote that value.
struct McpE2E : CliCmd {
  std::string token;
  TempDir work;

  void SetUp() override {
    CliCmd::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the daemon would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_GT(startDaemon(), 0) << logText();
    ProcResult add = tv({"project", "add", "demo", work.path()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
    // The token is spliced into a header line, where a line break left at its end would cut the
    // Authorization header short.
    token = std::string(trimSpace(readFile(home.join("token"))));
    ASSERT_FALSE(token.empty());
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One POST /mcp; `extra` are whole header lines.
  RawReply post(const std::string& body, const std::vector<std::string>& extra = {},
                         const std::string& type = "application/json", bool with_token = true,
                         const std::string& host_header = "") const {
    // An empty host_header stands for the daemon's own address; a test passes another value to
    // send a foreign Host.
    std::string req = "POST /mcp HTTP/1.1\r\nHost: " + (host_header.empty() ? host() : host_header) +
                      "\r\nConnection: close\r\nAccept: application/json, text/event-stream\r\n";
    if (with_token) req += "Authorization: Bearer " + token + "\r\n";
    // The length is the byte count of the body as given, so a test of the size limit sends exactly
    // what it claims.
    req += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // The line break is added here, and the blank line that ends the headers follows below. An
    // entry in `extra` must not carry its own line break, or the header block would end early.
    for (const auto& h : extra) req += h + "\r\n";
    return rawRequest(port, req + "\r\n" + body);
  }
};

TEST_F(McpE2E, OfficialClientDrivesTheTools) {
  // Looked up first, so that missing packages fail with the setup hint and not as a module error
  // from node.
  const std::string modules = std::string(TV_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/sdk";
  ASSERT_TRUE(std::filesystem::exists(modules)) << "run scripts/setup.sh: it installs the npm packages";
  ProcOptions o = opt();
  // The client script gets its endpoint, token, project and wait file through the environment; its
  // command line carries nothing but the script path.
  o.set_env.push_back("TV_MCP_URL=http://" + host() + "/mcp");
  o.set_env.push_back("TV_MCP_TOKEN=" + token);
  o.set_env.push_back("TV_MCP_PROJECT=demo");
  o.set_env.push_back("TV_MCP_WAIT_FILE=" + work.join("go"));
  o.timeout = 240s;
  ProcResult r = runProcess({"node", std::string(TV_SOURCE_DIR) + "/tests/e2e/mcp_sdk_client.mjs"}, o);
  // The exit code is the whole verdict. The script's output and the daemon's log are printed only
  // when it is not 0.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n--- daemon.log\n" << logText();
}

TEST_F(McpE2E, PlainHttpAtTheEdges) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The guard reads exactly 2 MiB and no byte more.
  std::string exact = ping + std::string(2097152 - ping.size(), ' ');
  // Trailing spaces are legal JSON whitespace, so the padding brings the body to 2097152 bytes and
  // leaves the message a plain ping. One more space below makes 2097153 and a 413.
  auto fits = post(exact);
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(fits.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  auto over = post(exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "request body exceeds 2097152 bytes\n");

  // The limit counts the text of the id: a minus sign and 20 digits are 21 bytes, one too many.
  auto num = post(R"({"jsonrpc":"2.0","id":-12345678901234567890,"method":"ping"})");
  EXPECT_EQ(num.status, 400);
  EXPECT_EQ(num.body, "JSON-RPC numeric id exceeds 20 bytes\n");
  auto str = post(R"({"jsonrpc":"2.0","id":")" + std::string(129, 'i') + R"(","method":"ping"})");
  EXPECT_EQ(str.status, 400);
  EXPECT_EQ(str.body, "JSON-RPC string id exceeds 128 bytes\n");
  // Twenty nines are exactly 20 bytes and pass. The value is beyond an unsigned 64-bit integer (at
  // most 18446744073709551615), so the digits must come back as they were written.
  auto twenty = post(R"({"jsonrpc":"2.0","id":99999999999999999999,"method":"tools/list"})");
  EXPECT_EQ(twenty.status, 200);
  EXPECT_TRUE(twenty.body.starts_with(R"({"jsonrpc":"2.0","id":99999999999999999999,"result":{"tools":[)"))
      << twenty.body.substr(0, 200);

  // A batch of 100 tools/list is answered whole; the 20,000 of a flood are
  // refused whole, before any of them runs.
  auto listBatch = [](int n) {
    // Ids run from 0 to n-1, so the last reply of a batch of 100 must carry id 99. Doubled braces
    // are fmt's escape for literal ones.
    std::string body = "[";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i);
    return body + "]";
  };
  auto hundred = post(listBatch(100));
  ASSERT_EQ(hundred.status, 200);
  // Parsing without exceptions gives a discarded value for bad text, so the next assertion fails
  // and prints the body.
  auto lists = nlohmann::json::parse(hundred.body, nullptr, false);
  ASSERT_TRUE(lists.is_array()) << hundred.body.substr(0, 200);
  ASSERT_EQ(lists.size(), 100u);
  EXPECT_EQ(lists[99]["id"], 99);
  EXPECT_EQ(lists[99]["result"], lists[0]["result"]);
  // At about 51 bytes a message the flood is near 1 MB, under the 2 MiB limit, so it is the batch
  // limit that answers. The refusal is one error object with a null id under status 200, not an
  // array.
  auto flood = post(listBatch(20000));
  EXPECT_EQ(flood.status, 200);
  EXPECT_EQ(flood.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch holds at most 100 )"
            R"(messages, this one 20000"}})"
            "\n");

  // A message without an id is a notification: it gets 202 with an empty body, and no session id
  // is handed out.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(note.header("Mcp-Session-Id"), "");

  // The token is valid and the path exists, so the refusal is about the method alone.
  auto get = rawRequest(port, "GET /mcp HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n"
                                       "Accept: text/event-stream\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(post(ping, {}, "text/plain").status, 415);

  // The frame's checks stand in front, with a token or without.
  for (bool with_token : {true, false}) {
    // Without a token a request that got past this check would end in 401, as the cookie case
    // below does. A 403 in both rounds shows that the Host check comes first.
    auto foreign_host = post(ping, {}, "application/json", with_token, "evil.example:" + std::to_string(port));
    EXPECT_EQ(foreign_host.status, 403) << with_token;
    // The Host is the right one here, so the Origin alone causes the refusal.
    auto foreign_origin = post(ping, {"Origin: http://evil.example"}, "application/json", with_token);
    EXPECT_EQ(foreign_origin.status, 403) << with_token;
  }
  EXPECT_EQ(post(ping, {"Origin: http://" + host()}).status, 200) << "the daemon's own origin";

  // A valid portal cookie is not enough: /mcp takes the token only.
  auto key = rawRequest(port, "POST /portal/key HTTP/1.1\r\nHost: " + host() +
                                           "\r\nConnection: close\r\nContent-Length: 0\r\nAuthorization: Bearer " +
                                           token + "\r\n\r\n");
  ASSERT_EQ(key.status, 200) << key.body;
  std::string k = nlohmann::json::parse(key.body)["key"];
  auto login = rawRequest(port, "GET /?k=" + k + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  std::string cookie = login.header("Set-Cookie");
  ASSERT_FALSE(cookie.empty()) << login.status;
  // Set-Cookie carries attributes after the first semicolon; a Cookie header takes just the
  // name=value pair before it.
  cookie = cookie.substr(0, cookie.find(';'));
  // Proves that the cookie opens another route, so the 401 below comes from /mcp refusing cookies
  // and not from a failed login.
  auto projects = rawRequest(port, "GET /projects HTTP/1.1\r\nHost: " + host() +
                                                "\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n");
  EXPECT_EQ(projects.status, 200) << "the cookie itself is good";
  auto cookie_only = post(ping, {"Cookie: " + cookie, "X-Tellvane-Portal: 1"}, "application/json", false);
  EXPECT_EQ(cookie_only.status, 401);
  EXPECT_EQ(cookie_only.body, "{\"error\":\"missing or invalid token\"}\n");
}

}  // namespace
}  // namespace tv::test
