/*
 * Sends ipc::Client calls through inProcessDispatch straight into a Router and expects the
 * replies, guards and status errors a client gets over the wire. Routed holds the token policy,
 * the routes and the counters its stream handler fills; client() makes clients for those routes
 * with a token of the test's choice. The tests then read both sides: what the client was given and
 * what the handler noticed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "http/auth.h"
#include "http/inprocess.h"
#include "http/router.h"
#include "ipc/client.h"
#include "ipc/records.h"
#include "support/assert_ok.h"

namespace tv::http {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1:1";

// A router with the token check in front of each route, as the daemon's.
struct Routed {
  Routed() {
    auth.token = "tok";
    auth.base_url = std::string("http://") + kHost;
    EXPECT_OK(router.handle("GET /status", auth.wrap([](ResponseWriter& w, Request& r) {
      w.header().set("Content-Type", "application/json");
      (void)w.write(fmt::format(R"({{"app":"tellvane","host":"{}"}})", r.headers.get("Host")));
    })));
    EXPECT_OK(router.handle("POST /echo", auth.wrap([](ResponseWriter& w, Request& r) {
      auto body = r.readBody(1024);
      w.writeHeader(201);
      (void)w.write(body ? *body : "unreadable");
    })));
    // The counter moves after a write and its flush have both succeeded, so a refused line is not
    // counted. Once the loop ends, the handler records whether its context was already done by
    // then.
    EXPECT_OK(router.handle("GET /stream", auth.wrap([this](ResponseWriter& w, Request& r) {
      for (int i = 0; i < 100 && w.write("line\n").ok() && w.flush().ok(); ++i) ++lines_written;
      handler_canceled = r.ctx->done();
    })));
  }
  ipc::Client client(std::string token) const {
    return ipc::Client(std::string("http://") + kHost, std::move(token), inProcessDispatch(router, kHost));
  }

  AuthPolicy auth;
  Router router;
  std::atomic<int> lines_written{0};
  std::atomic<bool> handler_canceled{false};
};

TEST(InProcessDispatch, RepliesGuardsAndStatusesAsOverTheWire) {
  Routed r;
  auto st = r.client("tok").call<ipc::StatusResponse>(background(), "GET", "/status");
  ASSERT_OK(st);
  EXPECT_EQ(st->app, "tellvane");
  EXPECT_EQ(st->host, kHost) << "the request carries the daemon's Host";

  // ErrorResponse serves here as a record with one text: /echo returns the bytes it read, so
  // decoding them into the same type shows that the body survived both ways, under a 201.
  ipc::ErrorResponse body{"hello"};
  auto echoed = r.client("tok").call<ipc::ErrorResponse>(background(), "POST", "/echo", &body);
  ASSERT_OK(echoed);
  EXPECT_EQ(echoed->error, "hello");

  struct Case {
    std::string token, method, path, want;
    long status;
  } cases[] = {
      {"nope", "GET", "/status", "daemon: missing or invalid token", 401},
      {"tok", "GET", "/missing", "daemon: 404 Not Found", 404},
      {"tok", "DELETE", "/status", "daemon: 405 Method Not Allowed", 405},
  };
  // The token check stops the first row; the router itself answers the other two, as /missing has
  // no pattern and /status is registered for GET alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Error e = r.client(c.token).callEmpty(background(), c.method, c.path);
    ASSERT_FALSE(e.ok());
    ASSERT_NE(e.as<ipc::APIError>(), nullptr);
    EXPECT_EQ(e.as<ipc::APIError>()->status_code, c.status);
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(InProcessDispatch, AStreamStopsItsHandlerWhenTheReaderStops) {
  Routed r;
  int seen = 0;
  auto got = r.client("tok").stream(background(), "GET", "/stream", nullptr, [&](std::string_view chunk) {
    EXPECT_EQ(chunk, "line\n");
    // True for chunks one and two, false for the third: three chunks are seen, but two writes are
    // counted.
    return ++seen < 3;
  });
  ASSERT_OK(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(r.lines_written, 2) << "the write the reader refused fails, ending the handler";
  EXPECT_TRUE(r.handler_canceled) << "the request's context ends with the reader";

  // The context has ended before the call starts, and the error must still match ErrCanceled.
  auto [ctx, cancel] = withCancel(background());
  cancel();
  auto none = r.client("tok").call<ipc::StatusResponse>(ctx, "GET", "/status");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrCanceled)) << none.error().message();
}

}  // namespace
}  // namespace tv::http
