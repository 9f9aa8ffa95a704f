/*
 * Runs the session client's calls against a small HTTP server inside the test process and checks
 * what the caller gets back. A handler writes raw reply bytes to the socket, a Client is pointed
 * at the server's base URL with the shared test token, and the result, the callback's input and
 * the recorded requests are compared. Prompt streams, launches under a short time limit, log
 * copies and refused prompts are covered this way. The attach URL needs no server and is compared
 * as text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "ipc/client.h"
#include "session/client.h"
#include "session/wire.h"
#include "support/assert_ok.h"
#include "support/mini_server.h"

namespace tv::session {
namespace {

using ipc::Client;
using session::StreamEvent;
using test::MiniServer;
using test::SeenRequest;
using namespace std::chrono_literals;

const std::string& kToken = test::kClientToken;

// Pastes its arguments in without JSON escaping, so they must hold no quotes or backslashes. No
// newline is added, which lets each case pick its own line ending: "\n", "\r\n" or none at all.
std::string ev(const std::string& type, const std::string& data, const std::string& reason = "") {
  return R"({"type":")" + type + R"(","data":")" + data + R"(","reason":")" + reason + "\"}";
}

TEST(ClientStreams, PromptStreamOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // nullopt-free: each written as one chunk
    // Output events the callback must have seen by the end, also when the call fails: "ends early"
    // delivers one and then returns an error.
    int outputs;
    // Compared as a prefix, since the message may go on with details, as after "decode stream
    // line: ".
    std::string error;  // "" = success with reason idle
  } cases[] = {
      {"two outputs then done",
       {ev("output", "aGk=") + "\n", ev("output", "eW8=") + "\r\n" + ev("done", "", "idle")},
       2,
       ""},
      {"line split over chunks",
       {R"({"type":"out)",
        R"(put","data":"aGk="})"
        "\n",
        ev("done", "", "idle") + "\n"},
       1,
       ""},
      {"ends early", {ev("output", "aGk=") + "\n"}, 1, "stream ended without done event (daemon died mid-turn?)"},
      {"empty body", {}, 0, "prompt typed into the running turn"},
      {"error event", {ev("error", "boom") + "\n"}, 0, "daemon: boom"},
      {"empty line", {"\n" + ev("done", "", "idle") + "\n"}, 0, "decode stream line: "},
      {"not an object", {"[1]\n"}, 0, "decode stream line: "},
      {"too long", {std::string(ipc::kMaxStreamLine + 1, 'x') + "\n"}, 0, "read stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no chunks the handler sends only the head and the closing chunk, which is the "empty
    // body" case.
    MiniServer srv([&c](int fd, const SeenRequest&) {
      MiniServer::writeAll(fd, MiniServer::kChunkedHead);
      for (const auto& ch : c.chunks) {
        MiniServer::writeAll(fd, MiniServer::chunk(ch));
        // The pause makes it likely that each chunk reaches the client in a read of its own. Sent
        // back to back they could arrive merged, and the line split between "out" and "put" would
        // no longer test the joining.
        std::this_thread::sleep_for(5ms);
      }
      // The zero-length chunk ends the body properly, so "ends early" fails for want of a done
      // event and not because of a broken connection.
      MiniServer::writeAll(fd, "0\r\n\r\n");
    });
    Client cl(srv.base(), kToken);
    int outputs = 0;
    auto r = sendPrompt(cl, background(), "1234", "hi", [&](const StreamEvent& e) {
      // Only output events may reach the callback: the done event comes back as the return value,
      // and an error event becomes the call's error.
      EXPECT_EQ(e.type, "output");
      ++outputs;
    });
    EXPECT_EQ(outputs, c.outputs);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->type, "done");
      EXPECT_EQ(r->reason, "idle");
      EXPECT_EQ(r->data, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

// Both calls get the same 409, so the difference lies in the recorded requests: the first gives an
// origin session and a capability and sends both headers, the second has an empty capability and
// must send neither.
TEST(ClientStreams, PromptSendsOriginOnlyInPairsAndRefusesNon200) {
  MiniServer srv(
      test::fixedReply(MiniServer::reply(409, "Conflict", R"({"error":"session 1234 is waiting for input"})")));
  Client cl(srv.base(), kToken);
  auto r = sendPromptFrom(cl, background(), "1234", "hi", "5678", "cap", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon: session 1234 is waiting for input");
  (void)sendPromptFrom(cl, background(), "1234", "hi", "5678", "", nullptr);
  auto seen = srv.requests();
  // Stops the test here if a request is missing, before seen[1] is indexed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["x-tellvane-origin-session"], "5678");
  EXPECT_EQ(seen[0].headers["x-tellvane-origin-capability"], "cap");
  EXPECT_EQ(seen[0].body, R"({"text":"hi"})");
  // Counted rather than read, because a header sent with an empty value must fail too.
  EXPECT_EQ(seen[1].headers.count("x-tellvane-origin-session"), 0u);
  EXPECT_EQ(seen[1].headers.count("x-tellvane-origin-capability"), 0u);
}

TEST(ClientCalls, LaunchesWaitPastTheOrdinaryLimit) {
  // The daemon answers a launch only once the agent is up, which may take
  // longer than an ordinary call's limit when launches queue.
  MiniServer srv([](int fd, const SeenRequest& r) {
    // Four times the 100ms limit set below, so a call held to the ordinary limit must give up
    // before the reply comes.
    std::this_thread::sleep_for(400ms);
    if (r.target == "/sessions")
      MiniServer::writeAll(fd, MiniServer::reply(201, "Created", R"({"id":"4321","agent":"claude-code"})"));
    else
      MiniServer::writeAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  Client cl(srv.base(), kToken);
  ipc::HttpLimits short_limits;
  short_limits.ordinary = 100ms;
  // Only the ordinary limit is lowered; the launch calls run under the same limits object with its
  // other values unchanged.
  cl.setLimits(short_limits);
  session::SpawnRequest req;
  req.project = "demo";
  auto s = spawnSession(cl, background(), req);
  ASSERT_OK(s);
  EXPECT_EQ(s->id, "4321");
  Error cont = continueSession(cl, background(), "4321");
  EXPECT_OK(cont);
  // An ordinary call under the same limits does give up: the limit is real.
  EXPECT_FALSE(listSessions(cl, background()));
}

TEST(ClientStreams, LogsCopyAndQuietCancellation) {
  MiniServer srv([&](int fd, const SeenRequest& r) {
    // The head gives neither a length nor chunked coding, so the body ends when the connection
    // closes.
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
  // The text may arrive in several pieces, so the writer appends and the whole is compared
  // afterwards.
  ASSERT_TRUE(readLogs(cl, background(), "1234", false, [&](std::string_view s) {
    got.append(s);
    return Error();
  }).ok());
  EXPECT_EQ(got, "hello world");

  auto [ctx, cancel] = withCancel(background());
  std::string followed;
  auto t0 = Clock::now();
  // The writer cancels its own copy after the first piece, while the server still holds the reply
  // open. The init-capture makes an ordinary copy of cancel, as not every compiler lets a lambda
  // capture a structured binding directly.
  Error e = readLogs(cl, ctx, "1234", true, [&, cancel = cancel](std::string_view s) {
    followed.append(s);
    cancel();
    return Error();
  });
  // Cancelling is the normal way to stop following, so it gives no error.
  EXPECT_OK(e);
  EXPECT_EQ(followed, "hello ");
  EXPECT_LT(Clock::now() - t0, 5s) << "cancellation ends the copy promptly";
  EXPECT_EQ(srv.requests()[1].target, "/sessions/1234/logs?follow=1");

  // A failing writer ends the copy with its error.
  Error we = readLogs(cl, background(), "1234", false, [](std::string_view) { return Error("disk full"); });
  EXPECT_EQ(we.message(), "read logs: disk full");
}

// The scheme changes from https to wss and from http to ws, and a slash at the end of the base is
// not doubled. The id is escaped as one path element: ".." becomes "%2E%2E", so it cannot be taken
// for a step up.
TEST(ClientStreams, AttachURLFollowsTheBaseScheme) {
  EXPECT_EQ(attachURL(Client("https://127.0.0.1:9/", kToken), "12 34"), "wss://127.0.0.1:9/sessions/12%2034/attach");
  EXPECT_EQ(attachURL(Client("http://127.0.0.1:9", kToken), ".."), "ws://127.0.0.1:9/sessions/%2E%2E/attach");
}

}  // namespace
}  // namespace tv::session
