#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "ipc/client.h"
#include "ipc/client_owner.h"
#include "unit/cli_client_server.h"

namespace tv::ipc {
namespace {

using test::MiniServer;
using test::SeenRequest;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');

MiniServer::Handler fixed(std::string raw) {
  return [raw](int fd, const SeenRequest&) { MiniServer::writeAll(fd, raw); };
}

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
  };
  for (const auto& c : cases) {
    MiniServer srv(fixed(c.raw));
    Client cl(srv.base() + "/", kToken);
    Error e = cl.Stop(background(), "1234", false, false);
    ASSERT_FALSE(e.ok()) << c.raw;
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(e.as<APIError>(), nullptr);
    EXPECT_EQ(e.as<APIError>()->status_code, c.status);
    EXPECT_EQ(srv.requests().size(), 1u) << "exactly one request, no redirect followed";
  }
}

TEST(ClientReplies, RequestsCarryTokenPathsAndBodies) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    if (r.target == "/status")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"app":"tellvane","pid":42,"version":"v1"})"));
    else if (r.target == "/portal/key")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"key":"k1","url":"http://x/?k=k1"})"));
    else
      MiniServer::writeAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  Client cl(srv.base(), kToken);
  auto st = cl.Status(background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->pid, 42);
  ASSERT_TRUE(cl.Stop(background(), "1234", false, false).ok());
  ASSERT_TRUE(cl.Stop(background(), "1234", true, true).ok());
  ASSERT_TRUE(cl.Stop(background(), "a/b", false, true).ok());
  ASSERT_TRUE(cl.Stop(background(), "..", false, false).ok());
  ASSERT_TRUE(cl.RemoveProject(background(), ".").ok());
  auto key = cl.PortalKey(background());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->url, "http://x/?k=k1");

  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].target, "/status");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "the probe carries no token";
  std::string targets[] = {"/sessions/1234", "/sessions/1234?force=1&purge=1", "/sessions/a%2Fb?purge=1",
                           "/sessions/%2E%2E", "/projects/%2E"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i + 1].target, targets[i]);
    EXPECT_EQ(seen[i + 1].method, "DELETE");
    EXPECT_EQ(seen[i + 1].headers["authorization"], "Bearer " + kToken);
  }
  EXPECT_EQ(seen[6].method, "POST");
  EXPECT_EQ(seen[6].headers.count("content-type"), 0u) << "no body, no content type";
  EXPECT_EQ(seen[6].body, "");
}

TEST(ClientReplies, QueryPaths) {
  EXPECT_EQ(Client::memoryRecordsPath("p", "", "", 0, 0), "/memory-records?project=p");
  EXPECT_EQ(Client::memoryRecordsPath("", "", "", 0, 0), "/memory-records?project=");
  EXPECT_EQ(Client::memoryRecordsPath("my p", "a/b", "x y&z", 7, 20),
            "/memory-records?before=7&find=x+y%26z&limit=20&project=my+p&topic=a%2Fb");
  EXPECT_EQ(Client::kbSearchPath("", ""), "/kb/search?space=&q=");
  Client cl("https://127.0.0.1:9/", kToken);
  EXPECT_EQ(cl.AttachURL("12 34"), "wss://127.0.0.1:9/sessions/12%2034/attach");
}

TEST(ClientReplies, JSONBodiesAndDecodeFailures) {
  MiniServer srv([](int fd, const SeenRequest& r) {
    if (r.target == "/projects" && r.method == "POST")
      MiniServer::writeAll(fd, MiniServer::reply(201, "Created", R"({"id":"123","name":"demo","path":"/x"} trailing)"));
    else
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", "not json"));
  });
  Client cl(srv.base(), kToken);
  auto p = cl.AddProject(background(), "demo", "/x");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->id, "123");
  auto body = srv.requests()[0];
  EXPECT_EQ(body.headers["content-type"], "application/json");
  EXPECT_NE(body.body.find(R"("name":"demo","path":"/x")"), std::string::npos) << body.body;
  EXPECT_NE(body.body.find(R"("smart_remind":true)"), std::string::npos) << body.body;

  auto s = cl.Sessions(background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decode response: ")) << s.error().message();
}

std::string ev(const std::string& type, const std::string& data, const std::string& reason = "") {
  return R"({"type":")" + type + R"(","data":")" + data + R"(","reason":")" + reason + "\"}";
}

TEST(ClientStreams, PromptStreamOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // nullopt-free: each written as one chunk
    int outputs;
    std::string error;  // "" = success with reason idle
  } cases[] = {
      {"two outputs then done", {ev("output", "aGk=") + "\n", ev("output", "eW8=") + "\r\n" + ev("done", "", "idle")},
       2, ""},
      {"line split over chunks", {R"({"type":"out)", R"(put","data":"aGk="})" "\n", ev("done", "", "idle") + "\n"}, 1,
       ""},
      {"ends early", {ev("output", "aGk=") + "\n"}, 1, "stream ended without done event (daemon died mid-turn?)"},
      {"empty body", {}, 0, "prompt typed into the running turn"},
      {"error event", {ev("error", "boom") + "\n"}, 0, "daemon: boom"},
      {"empty line", {"\n" + ev("done", "", "idle") + "\n"}, 0, "decode stream line: "},
      {"not an object", {"[1]\n"}, 0, "decode stream line: "},
      {"too long", {std::string(kMaxStreamLine + 1, 'x') + "\n"}, 0, "read stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer srv([&c](int fd, const SeenRequest&) {
      MiniServer::writeAll(fd, MiniServer::kChunkedHead);
      for (const auto& ch : c.chunks) {
        MiniServer::writeAll(fd, MiniServer::chunk(ch));
        std::this_thread::sleep_for(5ms);
      }
      MiniServer::writeAll(fd, "0\r\n\r\n");
    });
    Client cl(srv.base(), kToken);
    int outputs = 0;
    auto r = cl.Prompt(background(), "1234", "hi", [&](const StreamEvent& e) {
      EXPECT_EQ(e.type, "output");
      ++outputs;
    });
    EXPECT_EQ(outputs, c.outputs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->type, "done");
      EXPECT_EQ(r->reason, "idle");
      EXPECT_EQ(r->data, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

TEST(ClientStreams, PromptSendsOriginOnlyInPairsAndRefusesNon200) {
  MiniServer srv(fixed(MiniServer::reply(409, "Conflict", R"({"error":"session 1234 is waiting for input"})")));
  Client cl(srv.base(), kToken);
  auto r = cl.PromptFrom(background(), "1234", "hi", "5678", "cap", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon: session 1234 is waiting for input");
  (void)cl.PromptFrom(background(), "1234", "hi", "5678", "", nullptr);
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["x-tellvane-origin-session"], "5678");
  EXPECT_EQ(seen[0].headers["x-tellvane-origin-capability"], "cap");
  EXPECT_EQ(seen[0].body, R"({"text":"hi"})");
  EXPECT_EQ(seen[1].headers.count("x-tellvane-origin-session"), 0u);
  EXPECT_EQ(seen[1].headers.count("x-tellvane-origin-capability"), 0u);
}

TEST(ClientStreams, LogsCopyAndQuietCancellation) {
  MiniServer srv([&](int fd, const SeenRequest& r) {
    MiniServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    MiniServer::writeAll(fd, "hello ");
    if (r.target.ends_with("follow=1")) {
      // Keep the reply open, as a followed live session does.
      MiniServer::waitClientGone(fd);
    } else {
      MiniServer::writeAll(fd, "world");
    }
  });
  Client cl(srv.base(), kToken);
  std::string got;
  ASSERT_TRUE(cl.Logs(background(), "1234", false, [&](std::string_view s) {
    got.append(s);
    return Error();
  }).ok());
  EXPECT_EQ(got, "hello world");

  auto [ctx, cancel] = withCancel(background());
  std::string followed;
  auto t0 = Clock::now();
  Error e = cl.Logs(ctx, "1234", true, [&, cancel = cancel](std::string_view s) {
    followed.append(s);
    cancel();
    return Error();
  });
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(followed, "hello ");
  EXPECT_LT(Clock::now() - t0, 5s) << "cancellation ends the copy promptly";
  EXPECT_EQ(srv.requests()[1].target, "/sessions/1234/logs?follow=1");

  // A failing writer ends the copy with its error.
  Error we = cl.Logs(background(), "1234", false, [](std::string_view) { return Error("disk full"); });
  EXPECT_EQ(we.message(), "read logs: disk full");
}

TEST(ClientStreams, TimeLimits) {
  // Accepts and reads the request, then never answers.
  MiniServer srv([](int fd, const SeenRequest&) { MiniServer::waitClientGone(fd, 3000); });
  Client cl(srv.base(), kToken);
  HttpLimits l;
  l.ordinary = 400ms;
  l.stream_headers = 400ms;
  cl.setLimits(l);
  auto t0 = Clock::now();
  auto s = cl.Sessions(background());
  auto took = Clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("call daemon: ")) << s.error().message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2900ms);

  t0 = Clock::now();
  auto p = cl.Prompt(background(), "1234", "hi", nullptr);
  took = Clock::now() - t0;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("call daemon: timeout awaiting response headers")) << p.error().message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2900ms);

  // A cancelled context aborts an ordinary call at once, not after its limit.
  l.ordinary = 20s;
  cl.setLimits(l);
  auto [ctx, cancel] = withTimeout(background(), 200ms);
  t0 = Clock::now();
  auto c = cl.Sessions(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(Clock::now() - t0, 2900ms);
  cancel();
}

TEST(ClientOwner, ListenerTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1E42 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 00000000:1E42 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 2 1\n"
      "   2: 0200007F:1E42 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 3 1\n"
      "   3: 0100007F:1E42 0100007F:D431 01 00000000:00000000 00:00000000 00000000     9        0 4 1\n"
      "   4: 0100007F:1E43 00000000:0000 0A 00000000:00000000 00:00000000 00000000    10        0 5 1\n";
  EXPECT_EQ(loopbackListenerUids(table, 0x1E42, false), (std::vector<uid_t>{1000, 7}));
  const std::string table6 =
      "  sl  local_address                         remote_address                        st tx rx tr tm retr uid\n"
      "   0: 00000000000000000000000000000000:1E42 00000000000000000000000000000000:0000 0A 0:0 00:0 0 11 0 1\n"
      "   1: 0000000000000000FFFF00000100007F:1E42 00000000000000000000000000000000:0000 0A 0:0 00:0 0 12 0 1\n"
      "   2: 00000000000000000000000001000000:1E42 00000000000000000000000000000000:0000 0A 0:0 00:0 0 13 0 1\n";
  EXPECT_EQ(loopbackListenerUids(table6, 0x1E42, true), (std::vector<uid_t>{11, 12}));
}

TEST(ClientOwner, RefusesToSendTheTokenToAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int port_pipe[2], hold_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(hold_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(hold_pipe[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) _exit(3);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(4);
    char c;
    (void)!read(hold_pipe[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(port_pipe[1]);
  close(hold_pipe[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  Client cl("http://127.0.0.1:" + std::to_string(port), kToken);
  auto s = cl.Sessions(background());
  close(hold_pipe[1]);
  close(port_pipe[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("the program listening on 127.0.0.1:" + std::to_string(port) +
                                              " belongs to another user (uid 65534)"))
      << s.error().message();
  // Our own listener passes the same check.
  MiniServer own(fixed(MiniServer::reply(200, "OK", "[]")));
  EXPECT_TRUE(checkListenerOwner(own.port()).ok());
}

}  // namespace
}  // namespace tv::ipc
