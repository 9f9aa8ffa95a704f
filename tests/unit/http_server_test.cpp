#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/server.h"
#include "http/ws_client.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/ws_peer.h"

namespace tv::http {
namespace {

using namespace std::chrono_literals;
using tv::test::RawConn;
using tv::test::rawRequest;

// A server on an ephemeral loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(Handler h, ServerOptions o = {}) : server_(std::move(h), std::move(o)) {
    auto l = Listener::listenLoopback(0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { served_ = server_.serve(listener_); });
  }
  ~Running() {
    server_.close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  Server& server() { return server_; }
  Error join() {
    thread_.join();
    return served_;
  }
  std::string get(std::string_view path, std::string_view extra = "") const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port(), extra);
  }

 private:
  Server server_;
  Listener listener_;
  std::thread thread_;
  Error served_;
};

// WsClient's dial of a test server, with a Host header other than the address.
WsClient::Dial localDial(int port) {
  WsClient::Dial d;
  d.host = "localhost";
  d.port = std::to_string(port);
  d.target = "/";
  return d;
}

TEST(HttpServer, AnswersWithLengthAndKeepsTheConnection) {
  std::atomic<int> calls{0};
  Running s([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.header().set("Content-Type", "text/plain");
    (void)w.write("hello " + r.raw_path + "?" + r.raw_query);
  });
  RawConn c(s.port());
  ASSERT_TRUE(c.send(s.get("/a%2Fb?x=1")));
  auto r1 = c.read();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hello /a%2Fb?x=1");
  EXPECT_EQ(r1.header("Content-Length"), "16");
  ASSERT_TRUE(c.send(s.get("/second")));
  auto r2 = c.read();
  EXPECT_EQ(r2.body, "hello /second?");
  EXPECT_EQ(calls.load(), 2);

  auto head = rawRequest(s.port(), fmt::format("HEAD /x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.port()));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "9");
}

// Every HTML reply leaves with a frame guard, whichever handler wrote it: its
// own when it set one, else the deny guard. Other types get none.
TEST(HttpServer, HTMLRepliesCarryAFrameGuard) {
  struct Case {
    std::string path, type, body;
    std::vector<std::pair<std::string, std::string>> set;
    std::string frame_options;
    std::vector<std::string> policies;
  };
  const std::vector<Case> cases = {
      {"/plain-html", "text/html; charset=utf-8", "<p>hi</p>", {}, "DENY", {"frame-ancestors 'none'"}},
      {"/upper-html", "TEXT/HTML", "<p>hi</p>", {}, "DENY", {"frame-ancestors 'none'"}},
      {"/xhtml", "application/xhtml+xml", "<p/>", {}, "DENY", {"frame-ancestors 'none'"}},
      {"/sniffed", "", "  <!doctype html><p>hi</p>", {}, "DENY", {"frame-ancestors 'none'"}},
      {"/own-guard",
       "text/html",
       "<p>hi</p>",
       {{"Content-Security-Policy", "frame-ancestors 'self'"}, {"X-Frame-Options", "SAMEORIGIN"}},
       "SAMEORIGIN",
       {"frame-ancestors 'self'"}},
      {"/sandboxed",
       "text/html",
       "<p>hi</p>",
       {{"Content-Security-Policy", "sandbox"}},
       "DENY",
       {"sandbox", "frame-ancestors 'none'"}},
      {"/text", "text/plain; charset=utf-8", "<p>not a page</p>", {}, "", {}},
      {"/script", "text/javascript", "x()", {}, "", {}},
  };
  Running s([&](ResponseWriter& w, Request& r) {
    for (const Case& c : cases) {
      if (r.raw_path != c.path) continue;
      if (!c.type.empty()) w.header().set("Content-Type", c.type);
      for (const auto& [k, v] : c.set) w.header().set(k, v);
      // Half of them streamed, so the chunked header takes the guard too.
      if (c.path.size() % 2) (void)w.flush();
      (void)w.write(c.body);
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = rawRequest(s.port(), s.get(c.path));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Frame-Options"), c.frame_options);
    std::vector<std::string> policies;
    for (const auto& [k, v] : r.headers)
      if (toLowerASCII(k) == "content-security-policy") policies.push_back(v);
    EXPECT_EQ(policies, c.policies);
  }
}

TEST(HttpServer, RefusesForeignHostsBeforeAnyHandler) {
  std::atomic<int> calls{0};
  Running s([&](ResponseWriter& w, Request&) {
    ++calls;
    w.writeHeader(204);
  });
  struct Case {
    std::string host;
    int status;
  };
  int p = s.port();
  std::vector<Case> cases = {
      {fmt::format("127.0.0.1:{}", p), 204},     {fmt::format("localhost:{}", p), 204},
      {fmt::format("LocalHost:{}", p), 204},     {fmt::format("[::1]:{}", p), 204},
      {"evil.example", 403},                     {fmt::format("evil.example:{}", p), 403},
      {fmt::format("127.0.0.1:{}", p + 1), 403}, {"127.0.0.1", 403},
      {fmt::format("127.0.0.2:{}", p), 403},     {"", 403},
  };
  int admitted = 0;
  for (const auto& c : cases) {
    std::string req = c.host.empty() ? "GET / HTTP/1.1\r\n\r\n" : fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", c.host);
    auto r = rawRequest(p, req);
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 204) ++admitted;
  }
  EXPECT_EQ(calls.load(), admitted);
}

// A body whose framing the server cannot read must never be taken as the next
// request on the connection.
TEST(HttpServer, RefusesAmbiguousFramingAndClosesBeforeAnyHandler) {
  std::vector<std::string> seen;
  std::mutex mu;
  Running s([&](ResponseWriter& w, Request& r) {
    std::string body;
    while (true) {
      auto n = r.body->readSome(body, 4096);
      if (!n || *n == 0) break;
    }
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(r.raw_path + " " + body);
    w.writeHeader(204);
  });
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", s.port());
  std::string smuggled = fmt::format("GET /smuggled HTTP/1.1\r\n{}\r\n", host);
  struct Case {
    std::string name, fields;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown coding", "Transfer-Encoding: gzip\r\n", 501},
           {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 501},
           {"coding under chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
           {"coding with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 501},
           {"second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
           {"two hosts", "Host: 127.0.0.1:1\r\nContent-Length: 0\r\n", 400},
       }) {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send("POST /first HTTP/1.1\r\n" + host + c.fields + "\r\n" + smuggled));
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(seen.empty()) << seen.front();
  }
  // A final chunked alone is read as the body, and the next request follows.
  RawConn conn(s.port());
  ASSERT_TRUE(conn.send("POST /first HTTP/1.1\r\n" + host + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                        smuggled));
  EXPECT_EQ(conn.read().status, 204);
  EXPECT_EQ(conn.read().status, 204);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/first abc", "/smuggled "}));
}

TEST(HttpServer, StreamsFlushedChunksBeforeTheHandlerEnds) {
  Event second;
  Running s([&](ResponseWriter& w, Request&) {
    (void)w.write("first");
    EXPECT_OK(w.flush());
    second.waitFor(20s);
    (void)w.write("second");
  });
  RawConn c(s.port());
  ASSERT_TRUE(c.send(s.get("/")));
  auto h = c.readHeader();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(c.readChunk(), "first");
  second.set();
  EXPECT_EQ(c.readChunk(), "second");
  EXPECT_EQ(c.readChunk(), "");
}

TEST(HttpServer, CancelsTheRequestWhenTheClientGoesAway) {
  Event started, canceled;
  std::atomic<bool> write_failed{false};
  Running s([&](ResponseWriter& w, Request& r) {
    (void)w.write("x");
    (void)w.flush();
    started.set();
    if (!r.ctx->waitFor(20s)) return;
    canceled.set();
    // Writing to the vanished client fails instead of raising SIGPIPE.
    for (int i = 0; i < 200 && !write_failed; ++i) {
      if (!w.write(std::string(64 * 1024, 'y')).ok() || !w.flush().ok()) write_failed = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  {
    RawConn c(s.port());
    ASSERT_TRUE(c.send(s.get("/")));
    ASSERT_TRUE(started.waitFor(20s));
  }
  EXPECT_TRUE(canceled.waitFor(20s));
  for (int i = 0; i < 400 && !write_failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(write_failed.load());
}

TEST(HttpServer, AKeptConnectionsLaterRequestIsCancelledWhenTheClientGoesAway) {
  // The connection is watched once: the first request ends unharmed, the
  // second is the one a hang-up cancels.
  std::atomic<int> served{0};
  std::atomic<bool> first_canceled{false};
  Event second_started, second_canceled;
  Running s([&](ResponseWriter& w, Request& r) {
    if (++served == 1) {
      first_canceled = r.ctx->done();
      (void)w.write("ok");
      return;
    }
    (void)w.write("x");
    (void)w.flush();
    second_started.set();
    if (r.ctx->waitFor(20s)) second_canceled.set();
  });
  {
    RawConn c(s.port());
    ASSERT_TRUE(c.send(s.get("/")));
    auto r1 = c.read();
    ASSERT_TRUE(r1.ok);
    EXPECT_EQ(r1.body, "ok");
    ASSERT_TRUE(c.send(s.get("/")));
    ASSERT_TRUE(second_started.waitFor(20s));
    EXPECT_FALSE(second_canceled.isSet());
  }
  EXPECT_TRUE(second_canceled.waitFor(20s));
  EXPECT_FALSE(first_canceled.load());
}

TEST(HttpServer, AnswersBusyOverTheConnectionCap) {
  Event release;
  std::atomic<int> inside{0};
  ServerOptions o;
  o.max_connections = 2;
  Running s(
      [&](ResponseWriter& w, Request&) {
        ++inside;
        release.waitFor(20s);
        w.writeHeader(204);
      },
      o);
  RawConn a(s.port()), b(s.port());
  ASSERT_TRUE(a.send(s.get("/")));
  ASSERT_TRUE(b.send(s.get("/")));
  for (int i = 0; i < 2000 && inside < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(inside.load(), 2);
  auto busy = rawRequest(s.port(), s.get("/"));
  EXPECT_EQ(busy.status, 503);
  release.set();
  EXPECT_EQ(a.read().status, 204);
  EXPECT_EQ(b.read().status, 204);
}

// Connections that never show the token must not crowd out the ones that do.
TEST(HttpServer, KeepsRoomForCredentialedRequestsPastIdleConnections) {
  ServerOptions o;
  // The silent connections must outlast their opening on a loaded machine.
  o.read_header_timeout = std::chrono::minutes(5);
  o.credentialed = [](const Request& r) { return r.headers.get("Authorization") == "Bearer t"; };
  Running s([&](ResponseWriter& w, Request&) { w.writeHeader(204); }, o);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RawConn authed(s.port());
  ASSERT_TRUE(authed.send(s.get("/status", "Authorization: Bearer t\r\n")));
  EXPECT_EQ(authed.read().status, 204);
  // Past the reserve line, a request without the token is refused.
  auto stranger = rawRequest(s.port(), s.get("/status", "Authorization: Bearer wrong\r\n"));
  EXPECT_EQ(stranger.status, 503);
  ASSERT_TRUE(authed.send(s.get("/status", "Authorization: Bearer t\r\n")));
  EXPECT_EQ(authed.read().status, 204);
}

// One client cannot hold every connection: past its share the next one gets
// 503, while connections of clients the tables do not show are not counted.
TEST(HttpServer, CapsTheConnectionsOfOneClient) {
  std::mutex mu;
  std::string key = "pid:1";
  std::atomic<int> asked{0};
  ServerOptions o;
  o.max_connections_per_peer = 3;
  o.peer_scan_interval = std::chrono::milliseconds(0);
  o.peer_keys = [&](const std::vector<std::string>& remotes) {
    ++asked;
    std::lock_guard<std::mutex> g(mu);
    return std::vector<std::string>(remotes.size(), key);
  };
  Running s([&](ResponseWriter& w, Request&) { w.writeHeader(204); }, o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(held.back()->send(s.get("/")));
    EXPECT_EQ(held.back()->read().status, 204);
  }
  EXPECT_EQ(rawRequest(s.port(), s.get("/")).status, 503);
  {
    std::lock_guard<std::mutex> g(mu);
    key = "";  // a client the tables do not show
  }
  EXPECT_EQ(rawRequest(s.port(), s.get("/")).status, 204);
  held.pop_back();
  // Once the client is under its share again, it is served.
  {
    std::lock_guard<std::mutex> g(mu);
    key = "pid:1";
  }
  int served = 0;
  for (int i = 0; i < 200 && served != 204; ++i, std::this_thread::sleep_for(10ms))
    served = rawRequest(s.port(), s.get("/")).status;
  EXPECT_EQ(served, 204);
  EXPECT_GT(asked.load(), 0);

  // Connections that opened while their client went unrecognised are
  // counted at the next look: the newest idle ones past the share go.
  held.clear();
  // The server notices those closes on its own time; until it has, they
  // would still count against the client's share below.
  ASSERT_TRUE(tv::test::eventually([&] { return s.server().activeConnections() == 0; }, std::chrono::seconds(10)));
  {
    std::lock_guard<std::mutex> g(mu);
    key = "";
  }
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(silent.back()->send(s.get("/")));  // the last has been accepted once it answers
  EXPECT_EQ(silent.back()->read().status, 204);
  {
    std::lock_guard<std::mutex> g(mu);
    key = "pid:1";
  }
  EXPECT_EQ(rawRequest(s.port(), s.get("/")).status, 503);
  int closed = 0;
  for (int i = 0; i < 4; ++i) closed += silent[i]->closedByPeer(std::chrono::milliseconds(500)) ? 1 : 0;
  EXPECT_EQ(closed, 2);
}

// With the user of every connection known at accept, another user's
// connections are held there: past one user's share the next is refused,
// past the strangers' line (the cap less the reserve) or at the cap the
// oldest stranger without credentials goes even in the middle of its header,
// and the daemon's own user is served through the reserve.
TEST(HttpServer, StrangersAreHeldAtAcceptWhateverTheirHeaderIsDoing) {
  std::atomic<uid_t> who{1000};
  ServerOptions o;
  o.max_connections = 8;
  o.credentialed_reserve = 2;
  o.max_connections_per_peer = 4;
  o.read_header_timeout = 60s;  // no connection here ends by its own deadline
  o.own_uid = 0;
  o.credentialed = [](const Request& r) { return r.headers.get("Authorization") == "Bearer t"; };
  o.peer_uid = [&](const std::string&) -> std::optional<uid_t> {
    uid_t u = who.load();
    if (u == 9999) return std::nullopt;  // a socket the system does not show
    return u;
  };
  Running s([&](ResponseWriter& w, Request&) { w.writeHeader(204); }, o);
  const std::string half = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", s.port());
  // A stranger's connection mid-header, once the server holds `held` in all.
  auto open = [&](uid_t uid, size_t held) {
    who = uid;
    auto c = std::make_unique<RawConn>(s.port());
    EXPECT_TRUE(c->send(half));
    EXPECT_TRUE(tv::test::eventually([&] { return s.server().activeConnections() == held; }, 5s)) << uid;
    return c;
  };
  std::vector<std::unique_ptr<RawConn>> a;
  for (size_t i = 0; i < 4; ++i) a.push_back(open(1000, i + 1));
  // One user's share reached: the next of that user is refused at once.
  who = 1000;
  EXPECT_EQ(rawRequest(s.port(), s.get("/")).status, 503);
  // Two more users fill the strangers' line (8 - 2).
  auto b = open(1001, 5), u = open(9999, 6);
  for (const auto& c : a) EXPECT_FALSE(c->closedByPeer(0ms));
  // A seventh stranger: the oldest, mid-header, makes room.
  who = 1002;
  RawConn c(s.port());
  ASSERT_TRUE(c.send(half));
  EXPECT_TRUE(a[0]->closedByPeer(5s));
  EXPECT_FALSE(a[1]->closedByPeer(0ms));
  // The daemon's own user passes the strangers' line, credentials or not,
  // and at the cap the next oldest stranger goes for it.
  who = 0;
  RawConn own1(s.port()), own2(s.port());
  ASSERT_TRUE(own1.send(s.get("/")));
  EXPECT_EQ(own1.read().status, 204);
  ASSERT_TRUE(own2.send(s.get("/", "Authorization: Bearer t\r\n")));
  EXPECT_EQ(own2.read().status, 204);
  RawConn own3(s.port());
  ASSERT_TRUE(own3.send(s.get("/", "Authorization: Bearer t\r\n")));
  EXPECT_EQ(own3.read().status, 204);
  EXPECT_TRUE(a[1]->closedByPeer(5s));
}

TEST(HttpServer, ClosesConnectionsWithoutCredentialsSoonAfterTheirRequest) {
  ServerOptions o;
  o.credentialed = [](const Request& r) { return r.headers.get("Authorization") == "Bearer t"; };
  o.unauthenticated_idle_timeout = 100ms;
  Running s([&](ResponseWriter& w, Request&) { w.writeHeader(204); }, o);
  RawConn stranger(s.port()), authed(s.port());
  ASSERT_TRUE(stranger.send(s.get("/")));
  ASSERT_TRUE(authed.send(s.get("/", "Authorization: Bearer t\r\n")));
  EXPECT_EQ(stranger.read().status, 204);
  EXPECT_EQ(authed.read().status, 204);
  EXPECT_TRUE(stranger.closedByPeer());
  // The credentialed connection keeps the ordinary idle limit: later
  // requests on it, even without the header, are still served.
  ASSERT_TRUE(authed.send(s.get("/")));
  EXPECT_EQ(authed.read().status, 204);
}

TEST(HttpServer, ReadsBodiesUpToTheLimitAndClosesPastIt) {
  Running s([&](ResponseWriter& w, Request& r) {
    auto body = r.readBody(10);
    if (!body) {
      writePlainError(w, 400, body.error().message());
      return;
    }
    (void)w.write("got:" + *body);
  });
  auto post = [&](std::string body, std::string extra = "") {
    return fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}\r\n{}", s.port(),
                       body.size(), extra, body);
  };
  RawConn c(s.port());
  ASSERT_TRUE(c.send(post("0123456789")));
  EXPECT_EQ(c.read().body, "got:0123456789");
  ASSERT_TRUE(c.send(post("0123456789A")));
  auto big = c.read();
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "http: request body too large\n");
  EXPECT_EQ(big.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  // A client that waits for "100 Continue" gets it when the body is read.
  RawConn e(s.port());
  ASSERT_TRUE(e.send(fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
                                 s.port())));
  auto cont = e.readHeader();
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(e.send("abc"));
  EXPECT_EQ(e.read().body, "got:abc");
}

// One field longer than Beast's fields can hold, or a whole header block over
// the limit, gets 431 and a close; the server keeps serving everyone else.
TEST(HttpServer, AnswersOversizedHeadersWith431AndKeepsServing) {
  ServerOptions o;
  o.max_header_bytes = 1 << 20;
  Running s([&](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  struct Case {
    const char* what;
    std::string extra;
  };
  const Case cases[] = {
      {"one 65,534-byte field value", "X-Big: " + std::string(65534, 'a') + "\r\n"},
      {"one 70,000-byte field name", std::string(70000, 'n') + ": v\r\n"},
      {"a 1 MiB field value", "X-Big: " + std::string(1 << 20, 'b') + "\r\n"},
      {"a block of many small fields over 1 MiB", [] {
         std::string h;
         for (int i = 0; h.size() < (1u << 20) + 8192; ++i) h += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'c'));
         return h;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(s.port());
    (void)conn.send(s.get("/", c.extra));
    auto r = conn.read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(conn.closedByPeer());
    auto after = rawRequest(s.port(), s.get("/"));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "ok");
  }
}

TEST(HttpServer, DropsSlowHeadersAndIdleConnections) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 300ms;
  Running s([&](ResponseWriter& w, Request&) { w.writeHeader(204); }, o);
  RawConn slow(s.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127."));
  auto t0 = Clock::now();
  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_GE(Clock::now() - t0, 250ms);

  RawConn idle(s.port());
  ASSERT_TRUE(idle.send(s.get("/")));
  EXPECT_EQ(idle.read().status, 204);
  EXPECT_TRUE(idle.closedByPeer());
}

TEST(HttpServer, ShutdownWaitsForRequestsInFlightAndClosesIdleOnes) {
  Event inside, release;
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.raw_path == "/slow") {
      inside.set();
      release.waitFor(20s);
    }
    (void)w.write("done");
  });
  RawConn idle(s.port());
  ASSERT_TRUE(idle.send(s.get("/fast")));
  EXPECT_EQ(idle.read().body, "done");
  RawConn busy(s.port());
  ASSERT_TRUE(busy.send(s.get("/slow")));
  ASSERT_TRUE(inside.waitFor(20s));

  Error shut;
  std::thread t([&] { shut = s.server().shutdown(20s); });
  EXPECT_TRUE(idle.closedByPeer());
  release.set();
  auto r = busy.read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  t.join();
  EXPECT_OK(shut);
  EXPECT_TRUE(s.join().is(ErrServerClosed));
}

TEST(HttpServer, ShutdownGivesUpAtItsDeadlineAndCloseCancelsHandlers) {
  Event inside, canceled;
  Running s([&](ResponseWriter&, Request& r) {
    inside.set();
    if (r.ctx->waitFor(30s)) canceled.set();
  });
  RawConn c(s.port());
  ASSERT_TRUE(c.send(s.get("/")));
  ASSERT_TRUE(inside.waitFor(20s));
  Error e = s.server().shutdown(200ms);
  EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  s.server().close();
  EXPECT_TRUE(canceled.waitFor(20s));
}

TEST(HttpServer, ListenerIsLoopbackCloseOnExecAndExclusive) {
  auto l = Listener::listenLoopback(0);
  ASSERT_TRUE(l.has_value());
  EXPECT_NE(fcntl(l->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(l->addr(), fmt::format("127.0.0.1:{}", l->port()));
  auto second = Listener::listenLoopback(l->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(errnoOf(second.error()), EADDRINUSE);
}

TEST(HttpServer, WebSocketReadsAndWritesFromTwoThreads) {
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgradeWebSocket(r);
    if (!ws) return;
    // A writer thread pushes while this thread is blocked reading.
    std::thread writer([&] { (void)(*ws)->write("tick", false); });
    auto m = (*ws)->read(r.ctx);
    writer.join();
    if (m) (void)(*ws)->write("echo:" + m->data, m->binary);
    auto end = (*ws)->read(r.ctx);
    EXPECT_FALSE(end.has_value());
  });
  // The kit's peer rather than WsClient: its close waits for the server's
  // answering close frame and says whether it came.
  auto ws = tv::test::connectWs(s.port(), "/attach");
  ASSERT_TRUE(ws);
  auto tick = ws->read();
  EXPECT_EQ(tick.data, "tick") << tick.describe();
  ASSERT_TRUE(ws->write("hi", false));
  auto echo = ws->read();
  EXPECT_EQ(echo.data, "echo:hi") << echo.describe();
  EXPECT_TRUE(ws->close(tv::test::WsClose::kNormal));

  // A plain request to an upgrading handler is refused.
  EXPECT_EQ(rawRequest(s.port(), s.get("/attach")).status, 400);
}

// What read's `take` keeps, it handles on the socket's own thread, in order,
// without the caller waking; what it leaves (changed or not) the read returns.
// A limit the caller enforces itself still holds for taken messages.
TEST(HttpServer, WebSocketReadOffersEachMessageToTakeOnTheSocketsThread) {
  // The peer never reads the close that the message over the limit gets:
  // the teardown's wait for its end is cut short.
  ::setenv("TELLVANE_TEST_WS_TEARDOWN_MS", "200", 1);
  struct Unset {
    ~Unset() { ::unsetenv("TELLVANE_TEST_WS_TEARDOWN_MS"); }
  } unset;
  std::vector<std::string> taken;
  std::vector<std::string> returned;
  bool takenElsewhere = true;
  Event done;
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgradeWebSocket(r, {.read_limit = 8, .caller_closes_too_big = true});
    if (!ws) return;
    const auto caller = std::this_thread::get_id();
    const std::function<bool(WsMessage&)> take = [&](WsMessage& m) {
      takenElsewhere = takenElsewhere && std::this_thread::get_id() != caller;
      if (m.data.starts_with("keep")) return false;
      if (m.data.starts_with("part")) {
        m.data.erase(0, 4);
        return false;
      }
      taken.push_back(m.data + (m.binary ? "/b" : "/t"));
      return true;
    };
    for (;;) {
      auto m = (*ws)->read(r.ctx, take);
      if (!m) {
        returned.push_back(m.error().is(ErrWsTooBig) ? "too big" : "end");
        break;
      }
      returned.push_back(m->data);
    }
    done.set();
  });
  auto ws = tv::test::connectWs(s.port(), "/attach");
  ASSERT_TRUE(ws);
  for (auto [text, binary] : {std::pair{"a", true}, {"b", false}, {"keep1", true}, {"c", true}, {"partxy", true},
                              {"d", false}, {"123456789", true}}) {
    ASSERT_TRUE(ws->write(text, binary));
  }
  ASSERT_TRUE(done.waitFor(20s));
  EXPECT_EQ(taken, (std::vector<std::string>{"a/b", "b/t", "c/b", "d/t"}));
  EXPECT_EQ(returned, (std::vector<std::string>{"keep1", "xy", "too big"}));
  EXPECT_TRUE(takenElsewhere);
}

// A pump sends what is queued, in order, until the queue closes or drops an
// item, and says which; a peer that is gone ends it as failed.
TEST(HttpServer, WebSocketPumpSendsAQueueUntilItClosesOrDrops) {
  using PumpEnd = WebSocket::PumpEnd;
  std::vector<PumpEnd> ends;
  Event done;
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgradeWebSocket(r);
    if (!ws) return;
    auto pumpAll = [&](std::shared_ptr<WebSocket::OutQueue> q, auto&& feed) {
      auto end = std::make_shared<std::pair<Event, PumpEnd>>();
      (*ws)->pump(q, 10s, [end](PumpEnd why) {
        end->second = why;
        end->first.set();
      });
      feed(*q);
      EXPECT_TRUE(end->first.waitFor(20s));
      ends.push_back(end->second);
    };
    auto item = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
    // Queued before and after the pump starts; the close waits for the rest.
    auto q = std::make_shared<WebSocket::OutQueue>(8);
    q->tryPush(item("one"));
    pumpAll(q, [&](WebSocket::OutQueue& q) {
      q.tryPush(item("two"));
      q.tryPush(item("three"));
      q.close();
    });
    // A full queue that drops: the pump ends without sending past the drop.
    auto full = std::make_shared<WebSocket::OutQueue>(1);
    full->tryPush(item("lost"));
    full->tryPush(item("dropped"));
    pumpAll(full, [](WebSocket::OutQueue&) {});
    EXPECT_TRUE((*ws)->write("after", true).ok());
    // The peer reads nothing more and goes: sending fails.
    auto gone = std::make_shared<WebSocket::OutQueue>(64);
    pumpAll(gone, [&](WebSocket::OutQueue& q) {
      (void)(*ws)->read(r.ctx);  // the peer's close
      for (int i = 0; i < 64 && !q.closed(); ++i) q.tryPush(item(std::string(64 * 1024, 'x')));
    });
    done.set();
  });
  auto ws = tv::test::connectWs(s.port(), "/attach");
  ASSERT_TRUE(ws);
  for (std::string want : {"one", "two", "three", "after"}) {
    auto m = ws->read();
    EXPECT_EQ(m.data, want) << m.describe();
    EXPECT_TRUE(m.binary);
  }
  ws.reset();
  ASSERT_TRUE(done.waitFor(20s));
  EXPECT_EQ(ends, (std::vector<PumpEnd>{PumpEnd::kClosed, PumpEnd::kDropped, PumpEnd::kFailed}));
}

TEST(HttpServer, LogsItsOwnMessagesAsOneWarnRecord) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  ServerOptions o;
  o.logger = std::make_shared<Logger>(std::vector<std::FILE*>{sink});
  {
    Running s(
        [&](ResponseWriter& w, Request&) {
          w.writeHeader(201);
          w.writeHeader(500);
        },
        o);
    EXPECT_EQ(rawRequest(s.port(), s.get("/")).status, 201);
  }
  std::fflush(sink);
  std::rewind(sink);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, sink)) text.append(buf, n);
  std::fclose(sink);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("level=WARN msg=\"http: superfluous response.WriteHeader call\""), std::string::npos) << text;
}

TEST(HttpServer, ClosingTheServerEndsABlockedWebSocketRead) {
  Event upgraded, ended;
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgradeWebSocket(r);
    if (!ws) return;
    upgraded.set();
    auto m = (*ws)->read(r.ctx);
    if (!m) ended.set();
    EXPECT_FALSE((*ws)->write("late", false).ok());
  });
  WsClient ws;
  ASSERT_OK(ws.connect(background(), localDial(s.port()), nullptr));
  ASSERT_TRUE(upgraded.waitFor(20s));
  s.server().close();
  EXPECT_TRUE(ended.waitFor(20s));
}

// The read limit is Beast's own: a longer message is refused while it
// arrives, never assembled first, and the peer sees 1009.
TEST(HttpServer, WebSocketRefusesMessagesPastItsReadLimit) {
  Event failed;
  std::atomic<std::size_t> got{0};
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgradeWebSocket(r, {.read_limit = 1024});
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->read(r.ctx);
      if (!m) break;
      got = m->data.size();
    }
    failed.set();
  });
  WsClient ws;
  ASSERT_OK(ws.connect(background(), localDial(s.port()), nullptr));
  std::string write_error;
  ws.onWriteError([&](const std::string& e) { write_error = e; });
  ws.send(std::string(1024, 'a'), false);
  ws.send(std::string(1025, 'b'), false);
  std::vector<std::string> messages;
  std::optional<WsClient::ReadEnd> end;
  ws.readAll(
      [&](std::string m) {
        messages.push_back(std::move(m));
        return true;
      },
      [&](const WsClient::ReadEnd& e) {
        end = e;
        ws.close("", 20s);
      });
  ws.run();
  EXPECT_EQ(write_error, "");
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, WsClient::ReadEnd::Kind::Closed) << end->error;
  EXPECT_EQ(end->close_code, 1009);
  ASSERT_TRUE(failed.waitFor(20s));
  EXPECT_EQ(got.load(), 1024u);
}

}  // namespace
}  // namespace tv::http
