/*
 * Runs the daemon client against small scripted servers on loopback and checks both what it
 * returns and what it put on the wire. Each MiniServer answers through a callback or a fixed reply
 * and records the requests it saw, so a test makes its calls first and then inspects that record
 * in call order. Further tests feed the line reader by hand, measure time limits against a server
 * that stays silent, and fork a listener under another uid to see the client refuse it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "ipc/client.h"
#include "ipc/client_owner.h"
#include "ipc/records.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/mini_server.h"
#include "support/needs_root.h"

namespace tv::ipc {
namespace {

using test::MiniServer;
using test::SeenRequest;
using namespace std::chrono_literals;

const std::string& kToken = test::kClientToken;

// The error text comes from the JSON "error" key when it has one. An HTML body, an empty body or
// an empty "error" falls back to the status line, as in "daemon: 409 Conflict". The 503 case has
// its own wording and is the one row for which daemonBusy must be true.
TEST(ClientReplies, FailingStatusesBecomeAPIErrors) {
  struct Case {
    std::string raw;
    int64_t status;
    std::string text;
  } cases[] = {
      {MiniServer::reply(404, "Not Found", R"({"error":"session 1234 not found"})"), 404,
       "daemon: session 1234 not found"},
      {MiniServer::reply(502, "Bad Gateway", "<html>oops</html>", "text/html"), 502, "daemon: 502 Bad Gateway"},
      {MiniServer::reply(409, "Conflict", R"({"error":""})"), 409, "daemon: 409 Conflict"},
      // A redirect is never followed and never success.
      {MiniServer::reply(301, "Moved Permanently", "", "text/plain", "Location: /sessions\r\n"), 301,
       "daemon: 301 Moved Permanently"},
      // The server's answer over its connection cap: the daemon runs, it is busy.
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 33\r\n\r\nserver busy: too many connections",
       503, "daemon busy: too many connections, try again shortly"},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps its request count at exactly this row's traffic.
    MiniServer srv(test::fixedReply(c.raw));
    // The base ends in a slash and the path begins with one, so the client has to cope with both.
    Client cl(srv.base() + "/", kToken);
    Error e = cl.callEmpty(background(), "DELETE", "/sessions/1234");
    ASSERT_FALSE(e.ok()) << c.raw;
    EXPECT_EQ(e.message(), c.text);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(e.as<APIError>(), nullptr);
    EXPECT_EQ(e.as<APIError>()->status_code, c.status);
    EXPECT_EQ(daemonBusy(e), c.status == 503);
    EXPECT_EQ(srv.requests().size(), 1u) << "exactly one request, no redirect followed";
  }
}

// Makes five calls to one server, then reads them back by index: 0 is /one, 1 /list, 2 /empty, 3
// /bad and 4 /probe. Adding or moving a call shifts the indexes used in the checks at the end.
TEST(TypedCall, BodiesHeadersAndDecoding) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    if (r.target == "/one")
      MiniServer::writeAll(fd, MiniServer::reply(201, "Created", R"({"id":"7","name":"demo","extra":1})"));
    else if (r.target == "/list")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"([{"id":"1"},{"id":"2"}])"));
    else
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", "not json"));
  });
  Client cl(srv.base(), kToken);
  store::Project p;
  p.name = "demo";
  auto one = cl.call<store::Project>(background(), "PUT", "/one", &p, CallOptions().withHeader("X-Extra", "1"));
  ASSERT_OK(one);
  EXPECT_EQ(one->id, "7") << "unknown reply keys are ignored";
  auto list = cl.call<std::vector<store::Session>>(background(), "GET", "/list");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "2");
  EXPECT_OK(cl.callEmpty(background(), "POST", "/empty")) << "a reply body nobody reads is not decoded";
  auto bad = cl.call<store::Session>(background(), "GET", "/bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode response: ")) << bad.error().message();
  // The server answers /probe with "not json" as well. NoBody makes the call succeed because
  // nothing is decoded, and anonymous() leaves out the authorization header.
  auto probe = cl.call<NoBody>(background(), "GET", "/probe", nullptr, CallOptions().anonymous());
  ASSERT_OK(probe);

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["x-extra"], "1");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + kToken);
  EXPECT_NE(seen[0].body.find(R"("name":"demo")"), std::string::npos) << seen[0].body;
  EXPECT_EQ(seen[1].headers.count("content-type"), 0u) << "no body, no content type";
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[4].headers.count("authorization"), 0u);
}

// The callback steers the reader: true goes on, false ends the stream normally, and an error ends
// it with that error. After either kind of stop no more lines are delivered.
TEST(TypedCall, LineReaderSplitsAndStops) {
  std::vector<std::string> lines;
  LineReader r([&](std::string_view l) -> Result<bool> {
    lines.emplace_back(l);
    if (l == "stop") return false;
    if (l == "bad") return fail(Error("bad line"));
    return true;
  });
  EXPECT_TRUE(r.feed("a\r\nb"));
  // The "b" held back from the previous feed joins this "c" into one line, and the second newline
  // delivers an empty line.
  EXPECT_TRUE(r.feed("c\n\n"));
  EXPECT_FALSE(r.feed("stop\nnever\n"));
  EXPECT_TRUE(r.complete());
  EXPECT_OK(r.error());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "stop"}));
  // Counts all bytes fed, with line ends and the text after "stop": 4 + 3 + 11 = 18.
  EXPECT_EQ(r.seen(), 18u);

  LineReader tail([&](std::string_view l) -> Result<bool> {
    lines.emplace_back(l);
    return l != "bad" ? Result<bool>(true) : fail(Error("bad line"));
  });
  lines.clear();
  EXPECT_TRUE(tail.feed("x\nbad"));
  // "bad" has no newline, so it is delivered only when finish() flushes the remainder. The
  // callback's error then shows up in error() and complete() stays false.
  tail.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "bad"}));
  EXPECT_EQ(tail.error().message(), "bad line");
  EXPECT_FALSE(tail.complete());

  LineReader huge([](std::string_view) -> Result<bool> { return true; });
  // A line of exactly kMaxStreamLine bytes is still accepted while it waits for its newline; one
  // byte more fails.
  EXPECT_TRUE(huge.feed(std::string(kMaxStreamLine, 'x')));
  EXPECT_FALSE(huge.feed("y"));
  EXPECT_EQ(huge.error().message(), "read stream: line longer than 1048576 bytes");
}

// The handler holds the connection for up to 3000 ms. The upper bound of 2900 ms therefore proves
// that the client's own limit ended the call, and the lower bound of 350 ms, a little under the
// 400 ms limit, that it did wait.
TEST(ClientTransport, TimeLimits) {
  // Accepts and reads the request, then never answers.
  MiniServer srv([](int fd, const SeenRequest&) { MiniServer::waitClientGone(fd, 3000); });
  Client cl(srv.base(), kToken);
  HttpLimits l;
  l.ordinary = 400ms;
  l.stream_headers = 400ms;
  cl.setLimits(l);
  auto t0 = Clock::now();
  auto s = cl.call<std::vector<store::Session>>(background(), "GET", "/sessions");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("call daemon: ")) << s.error().message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2900ms);

  t0 = Clock::now();
  // A stream is limited by stream_headers while it waits for the reply header, and its error text
  // says so.
  auto p = cl.stream(background(), "POST", "/sessions/1234/prompt", nullptr, [](std::string_view) { return true; });
  took = Clock::now() - t0;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("call daemon: timeout awaiting response headers")) << p.error().message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2900ms);

  // A cancelled context aborts an ordinary call at once, not after its limit.
  l.ordinary = 20s;
  cl.setLimits(l);
  // With the ordinary limit at 20 s, only the 200 ms context can end this call in time.
  auto [ctx, cancel] = withTimeout(background(), 200ms);
  t0 = Clock::now();
  auto c = cl.call<std::vector<store::Session>>(ctx, "GET", "/sessions");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(Clock::now() - t0, 2900ms);
  cancel();
}

// A forked child becomes uid 65534 and listens on loopback. It sends its port through port_pipe
// and then blocks on hold_pipe, so it lives until the parent closes the other end. The parent's
// call must fail with an error naming that uid.
TEST(ClientOwner, RefusesToSendTheTokenToAnotherUsersListener) {
  TV_REQUIRE_ROOT("to listen as another user");
  int port_pipe[2], hold_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(hold_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    // While the child held a copy of this write end, its read below could not see EOF when the
    // parent closes its own.
    close(hold_pipe[1]);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto l = test::listenLoopback(4);
    if (l.fd < 0) _exit(3);
    uint16_t port = static_cast<uint16_t>(l.port);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(4);
    char c;
    (void)!read(hold_pipe[0], &c, 1);  // until the parent closes its end
    // _exit skips the exit handlers and stream buffers copied from the parent by fork.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early makes the read return 0 and fail the
  // assertion instead of blocking.
  close(port_pipe[1]);
  close(hold_pipe[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  Client cl("http://127.0.0.1:" + std::to_string(port), kToken);
  auto s = cl.call<std::vector<store::Session>>(background(), "GET", "/sessions");
  // Releases the child, which is then reaped before any assertion on the result can leave the test
  // early.
  close(hold_pipe[1]);
  close(port_pipe[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("the program listening on 127.0.0.1:" + std::to_string(port) +
                                              " belongs to another user (uid 65534)"))
      << s.error().message();
  // Our own listener passes the same check.
  MiniServer own(test::fixedReply(MiniServer::reply(200, "OK", "[]")));
  EXPECT_OK(checkListenerOwner(own.port()));
}

}  // namespace
}  // namespace tv::ipc
