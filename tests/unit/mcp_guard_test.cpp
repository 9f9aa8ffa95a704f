// The check in front of the MCP transport: the request body limit and the
// bounds on JSON-RPC ids, judged on the ids' raw text.
#include <gtest/gtest.h>

#include "mcp/guard.h"
#include "mcp/rawjson.h"
#include "support/http_doubles.h"

namespace tv::mcp {
namespace {

// Repeats a whole sequence, such as a six-character escape, which the std::string fill constructor
// cannot do with its single char.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(McpRequestIds, Bounds) {
  // A numeric id is measured as written, sign included: 12345678901234567890 is 20 bytes and
  // passes, and the minus sign makes it 21.
  const std::string num_err = "JSON-RPC numeric id exceeds 20 bytes";
  // A string id is measured after decoding, in UTF-8 bytes without its quotes: 64 escaped é are
  // 128 bytes and pass, and one more "x" makes 129.
  const std::string str_err = "JSON-RPC string id exceeds 128 bytes";
  struct Case {
    std::string body;
    // Ids that are neither number nor string pass here, as do bodies too broken to scan. In a
    // batch the first offending id decides: a 21-digit number followed by a 200-byte string
    // reports the number.
    std::string want;  // "" passes
  } cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":-12345678901234567890,"method":"ping"})", num_err},
      {R"({"id":  12345678901234567890  })", ""},  // blanks around do not count
      {"{\"id\":\"" + std::string(128, 's') + "\"}", ""},
      {"{\"id\":\"" + std::string(129, 's') + "\"}", str_err},
      // Escapes count what they decode to: 129 bytes written as 774.
      {"{\"id\":\"" + repeat("\\u0041", 129) + "\"}", str_err},
      {"{\"id\":\"" + repeat("\\u00e9", 64) + "\"}", ""},  // 128 bytes of é
      {"{\"id\":\"" + repeat("\\u00e9", 64) + "x\"}", str_err},
      {R"({"id":null})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"id":true})", ""},
      {R"({"id":{"a":1}})", ""},
      {R"([{"id":1},{"id":2)", ""},  // a broken batch is the transport's to report
      {R"([1,"x",{"id":2}])", ""},
      {"[{\"id\":1},{\"id\":\"" + std::string(200, 's') + "\"}]", str_err},
      {"[{\"id\":123456789012345678901},{\"id\":\"" + std::string(200, 's') + "\"}]", num_err},
      {R"({"id":1,"id":123456789012345678901})", num_err},  // the last of repeated keys
  };
  for (const auto& c : cases) {
    Error e = validateMCPRequestIDs(c.body);
    EXPECT_EQ(e.ok() ? "" : e.message(), c.want) << c.body.substr(0, 80);
  }
}

TEST(McpRawJson, MembersAndElementsAsWritten) {
  // The value comes back as raw text, so even 007, which is no valid JSON number, is kept as it
  // stands. The nested "id" inside "a" is not mistaken for the outer one.
  EXPECT_EQ(*rawMember(R"( {"a" : [1, {"id":9}], "id" : 007 } )", "id"), "007");
  // Keys are decoded before they are compared, while the value keeps its quotes.
  EXPECT_EQ(*rawMember(R"({"i\u0064":"x"})", "id"), "\"x\"");
  // A missing member is a success with empty text, which keeps it apart from the malformed input
  // below.
  EXPECT_EQ(*rawMember(R"({"a":1})", "id"), "");
  EXPECT_EQ(*rawMember("{}", "id"), "");
  for (std::string_view bad : {"", "[]", "{", R"({"a":})", R"({"a":1,})", R"({"a" 1})", R"({"a":1} x)", "{\"a\":\"\x01\"}"})
    EXPECT_FALSE(rawMember(bad, "id")) << bad;
  // The comma inside the quoted string and those inside the nested array must not split an
  // element.
  auto elems = rawArrayElements(R"([ 1 , "a,b" ,{"k":[2,3]}, [] ])");
  ASSERT_TRUE(elems);
  EXPECT_EQ(*elems, (std::vector<std::string_view>{"1", "\"a,b\"", R"({"k":[2,3]})", "[]"}));
  EXPECT_TRUE(rawArrayElements("[]")->empty());
  EXPECT_FALSE(rawArrayElements("[1,]"));
  // Deep nesting is scanned without recursion.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer array holds one element, the remaining 199998 bytes of brackets.
  EXPECT_EQ(rawArrayElements(deep)->size(), 1u);
}

// Records what the wrapped handler saw. It lives in the caller because the guard may answer by
// itself and never call the handler; "called" then stays false.
struct Seen {
  bool called = false;
  std::string body;
  std::string length;
};

test::Recorder serveGuarded(const std::string& method, std::string body, Seen& seen, bool with_body = true) {
  auto h = guardMCPRequestIDs([&seen](http::ResponseWriter& w, http::Request& r) {
    seen.called = true;
    seen.length = std::string(r.headers.get("Content-Length"));
    // Allows 16 MiB, well above the guard's own limit, so that a short or failed read cannot come
    // from this call.
    auto b = r.readBody(1u << 24);
    seen.body = b ? *b : "read failed";
    // 204 differs from the guard's 400 and 413, so the status tells which side answered.
    w.writeHeader(204);
  });
  test::StringBody src(std::move(body));
  http::Request r;
  r.method = method;
  // The request only points at the body, which must stay alive until the handler returns. Null
  // stands for a request with no body object at all.
  r.body = with_body ? &src : nullptr;
  test::Recorder w;
  h(w, r);
  return w;
}

TEST(McpGuard, ReadsTheBodyOnceWithinItsLimit) {
  {
    Seen seen;
    std::string exact(2097152, ' ');
    // Replaces two blanks with "{}" so the length stays at 2 * 1024 * 1024 bytes and the body is
    // still valid JSON.
    exact.replace(0, 2, "{}");
    auto w = serveGuarded("POST", exact, seen);
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.body, exact) << "the transport reads the same bytes again";
    // The request was built without a Content-Length, so this value was set by the guard from the
    // bytes it read.
    EXPECT_EQ(seen.length, "2097152");
  }
  {
    Seen seen;
    // A blank body passes the id check, so the refusal can only come from its size.
    auto w = serveGuarded("POST", std::string(2097153, ' '), seen);
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(w.code, 413);
    EXPECT_EQ(w.body, "request body exceeds 2097152 bytes\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    Seen seen;
    auto w = serveGuarded("POST", R"({"id":")" + std::string(129, 'x') + R"("})", seen);
    EXPECT_FALSE(seen.called);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, "JSON-RPC string id exceeds 128 bytes\n");
  }
  // The same oversized id that earns a 400 on POST reaches the handler here, so the check applies
  // by method.
  for (const char* method : {"GET", "DELETE"}) {
    Seen seen;
    auto w = serveGuarded(method, R"({"id":")" + std::string(129, 'x') + R"("})", seen);
    EXPECT_TRUE(seen.called) << method << " passes untouched";
    EXPECT_EQ(w.code, 204);
  }
  Seen seen;
  // A POST with a null body must reach the handler without the guard reading through the null
  // pointer.
  serveGuarded("POST", "", seen, false);
  EXPECT_TRUE(seen.called);
}

}  // namespace
}  // namespace tv::mcp
