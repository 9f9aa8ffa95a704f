// The one adapter between a handler's Error and the reply on the wire.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "http/handler.h"
#include "store/fileguard.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"
#include "support/temp_dir.h"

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
      {"a damaged store the route took for the caller's fault",
       [](Exchange&) {
         const Error malformed = Error::withPayload("create note: database disk image is malformed (11)",
                                                    store::SqliteError{11, 11});
         return unlessStoreRefused(malformed, clientError(400, malformed.message()));
       },
       500, "{\"error\":\"create note: database disk image is malformed (11)\"}\n", true},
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

// A handler that met a fault of the store's file on its way (here a read of
// a file written over) and answered 4xx, as most routes answer an error
// they take for a bad request: the caller is told the store's refusal,
// 503, never a 4xx. A handler that answers 4xx without meeting one keeps it.
TEST(HttpHandler, StoreFaultMetByTheHandlerIsNeverTheCallersFault) {
  test::TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto st = store::Store::Open(path);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_OK(store::Settings(**st).SetSetting("k", "v"));
  Served fine = serve([&](Exchange&) {
    auto v = store::Settings(**st).Setting("k", "");
    return clientError(400, v ? "bad " + *v : v.error().message());
  });
  EXPECT_EQ(fine.code, 400);
  EXPECT_EQ(fine.body, "{\"error\":\"bad v\"}\n");

  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(std::filesystem::file_size(path), 'x');
  {
    // Its pages are read from the file again, as after a checkpoint.
    auto c = (*st)->lock();
    (void)sqlite3_db_release_memory(c.db().handle());
  }
  Served s = serve([&](Exchange&) {
    auto v = store::Settings(**st).Setting("k", "");
    return clientError(400, v ? *v : v.error().message());
  });
  EXPECT_EQ(s.code, 503) << s.body;
  EXPECT_NE(s.body.find("database " + path + " was replaced while the daemon had it open"), std::string::npos)
      << s.body;
  EXPECT_OK((*st)->Close());
}

}  // namespace
}  // namespace tv::http
