// The one adapter between a handler's Error and the reply on the wire.
#include <gtest/gtest.h>

#include <cstdio>

#include "http/handler.h"
#include "store/fileguard.h"
#include "support/http_doubles.h"

namespace tv::http {
namespace {

// Runs a handler through the adapter; the reply and the log text.
struct Served {
  int code;
  std::string body;
  std::string contentType;
  std::string log;
};

Served serve(ExchangeHandler h) {
  std::FILE* sink = std::tmpfile();
  auto log = std::make_shared<Logger>(std::vector<std::FILE*>{sink});
  Request r;
  r.ctx = background();
  test::Recorder w;
  serveExchange(w, r, h, "POST /things/{id}", *log);
  std::fflush(sink);
  std::rewind(sink);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) text.append(buf, n);
  std::fclose(sink);
  return {w.code, w.body, std::string(w.headers.get("Content-Type")), text};
}

TEST(HttpHandler, ErrorsBecomeTheirReplies) {
  struct Case {
    const char* name;
    ExchangeHandler h;
    int code;
    std::string body;
    bool logged;
  };
  // A write the store refused because its file was replaced: whatever the
  // route made of it, the caller is told the store's own text.
  const Error refused = store::replacedStoreError("/h/tellvane.db", "another file now has its name", "the way back");
  const std::string refusal_body = nlohmann::json{{"error", refused.message()}}.dump() + "\n";
  const Case cases[] = {
      {"ok: the handler's own reply",
       [](Exchange& ex) {
         ex.writeJSON(201, nlohmann::ordered_json{{"a", 1}});
         return Error();
       },
       201, "{\"a\":1}\n", false},
      {"a refusal: its status and text, nothing logged",
       [](Exchange&) { return clientError(409, "project \"x\" already exists"); }, 409,
       "{\"error\":\"project \\\"x\\\" already exists\"}\n", false},
      {"a refusal wrapped on its way out keeps its status",
       [](Exchange&) { return wrap(clientError(404, "gone"), "look up"); }, 404, "{\"error\":\"look up: gone\"}\n",
       false},
      {"another status", [](Exchange&) { return statusError(503, "no path"); }, 503, "{\"error\":\"no path\"}\n",
       false},
      {"a failure with a public text", [](Exchange&) { return internalError("failed to save", Error("disk full")); },
       500, "{\"error\":\"failed to save\"}\n", true},
      {"a bare failure: its own text", [](Exchange&) { return Error("launch failed"); }, 500,
       "{\"error\":\"launch failed\"}\n", true},
      {"a refused write behind a public text",
       [&](Exchange&) { return internalError("failed to save", wrap(refused, "add note")); }, 503, refusal_body, true},
      {"a refused write the route took for the caller's fault",
       [&](Exchange&) { return unlessStoreRefused(wrap(refused, "add note"), clientError(400, "bad note")); }, 503,
       refusal_body, true},
      {"a bare refused write", [&](Exchange&) { return wrap(refused, "add note"); }, 503, refusal_body, true},
      {"any other failure the route took for the caller's fault",
       [](Exchange&) { return unlessStoreRefused(Error("too long"), clientError(400, "too long")); }, 400,
       "{\"error\":\"too long\"}\n", false},
  };
  for (const Case& c : cases) {
    Served s = serve(c.h);
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_EQ(s.contentType, "application/json") << c.name;
    EXPECT_EQ(s.log.find("level=ERROR msg=\"handler failed\" route=\"POST /things/{id}\"") != std::string::npos,
              c.logged)
        << c.name << ": " << s.log;
  }
  EXPECT_NE(serve(cases[4].h).log.find("err=\"disk full\""), std::string::npos);
}

}  // namespace
}  // namespace tv::http
