// The browser bridge on the real daemon: the extension's link over a
// loopback WebSocket (origin, peer and credential checks, enrolment, grants,
// reconnection, frames and their limits) and the state routes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "support/daemon.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The id Chromium gives the shipped extension, from its manifest's key.
const std::string kShipped = "chrome-extension://lggldclahnpkboadflljgjmghfhljpkm";
const std::string kForeign = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// A WebSocket upgrade request of the link, as text.
std::string upgradeRequest(int port, const std::string& query, const std::string& origin) {
  std::string req = "GET /browser-bridge/connect" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  return req + "\r\n";
}

class BrowserBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<test::Daemon>(test::DaemonOptions{});
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }

  test::RawReply post(const std::string& path, const std::string& body = "") const {
    return daemon->call("POST", path, body);
  }
  json state() const {
    auto r = daemon->call("GET", "/browser-bridge");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // A link request: the peer when upgraded, else nullptr.
  std::unique_ptr<test::WsPeer> dial(const std::string& query, const std::string& origin) const {
    test::WsDialOptions opt;
    if (!origin.empty()) opt.headers.push_back({"Origin", origin});
    opt.read_limit = 1 << 20;
    return test::connectWs(daemon->port(), "/browser-bridge/connect" + query, opt);
  }
  // A link request answered without an upgrade: its status and body.
  test::RawReply refused(const std::string& query, const std::string& origin) const {
    return test::rawRequest(daemon->port(), upgradeRequest(daemon->port(), query, origin));
  }
  // Whether a link request was refused as every refusal is: 403 "Forbidden".
  bool forbidden(const std::string& query, const std::string& origin) const {
    auto r = refused(query, origin);
    return r.status == 403 && r.body == "Forbidden\n";
  }
  // Enrols the shipped extension: the open link and the clear token.
  std::pair<std::unique_ptr<test::WsPeer>, std::string> enroll() const {
    EXPECT_EQ(post("/browser-bridge/enroll").status, 200);
    auto peer = dial("?enroll=1", kShipped);
    if (!peer) return {};
    auto first = peer->read();
    EXPECT_TRUE(first) << first.describe();
    json j = json::parse(first.data);
    EXPECT_EQ(j["type"], "paired");
    return {std::move(peer), j.value("token", "")};
  }
  static json frame(test::WsPeer& peer) {
    auto r = peer.read();
    EXPECT_TRUE(r) << r.describe();
    return r ? json::parse(r.data) : json();
  }

  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(BrowserBridgeE2E, LinkRequestsRefusedWith403) {
  ASSERT_EQ(post("/browser-bridge/enroll").status, 200);
  struct Case {
    const char* what;
    std::string query;
    std::string origin;
  } cases[] = {
      {"no origin", "?enroll=1", ""},
      {"web page origin", "?enroll=1", "http://127.0.0.1:8770"},
      {"a page of the extension", "?enroll=1", kShipped + "/popup.html"},
      {"an origin with a query", "?enroll=1", kShipped + "?x=1"},
      {"user information", "?enroll=1", "chrome-extension://me@lggldclahnpkboadflljgjmghfhljpkm"},
      {"enroll not exactly 1", "?enroll=true", kShipped},
      {"both credentials", "?grant=a&token=b", kShipped},
      {"an unknown token", "?token=abc", kShipped},
      {"a foreign extension enrolling", "?enroll=1", kForeign},
  };
  for (const Case& c : cases) EXPECT_TRUE(forbidden(c.query, c.origin)) << c.what;
  // The refusals left the window open for the shipped extension, trailing "/"
  // and scheme case included.
  auto peer = dial("?enroll=1", "  CHROME-EXTENSION://lggldclahnpkboadflljgjmghfhljpkm/ ");
  ASSERT_NE(peer, nullptr);
  json first = frame(*peer);
  EXPECT_EQ(first["type"], "paired");
  EXPECT_EQ(first["token"].get<std::string>().size(), 43u);
}

TEST_F(BrowserBridgeE2E, EnrolmentPairsOnceAndTheTokenReconnects) {
  EXPECT_TRUE(forbidden("?enroll=1", kShipped)) << "no window is open yet";
  EXPECT_EQ(state()["detail"], "not paired");

  auto [first, token] = enroll();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(token.size(), 43u);
  json s = state();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["detail"], "connected");

  // The pairing file holds the origin and the digest, never the token.
  std::string pair_path = daemon->home() + "/browser-bridge-pair.json";
  auto text = test::readFile(pair_path);
  json pair = json::parse(text);
  EXPECT_EQ(pair["origin"], kShipped);
  EXPECT_EQ(pair["token_hash"].get<std::string>().size(), 43u);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(pair_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One window, one enrolment.
  EXPECT_TRUE(forbidden("?enroll=1", kShipped));

  // A newer link displaces the older one with 1008.
  auto second = dial("?token=" + token, kShipped);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(frame(*second)["type"], "connected");
  auto end = first->read();
  ASSERT_TRUE(end.end.has_value()) << end.describe();
  EXPECT_TRUE(end.end->closedWith(1008)) << end.describe();
  EXPECT_EQ(end.end->close_reason, "bridge revoked");
  EXPECT_EQ(state()["detail"], "connected");

  // The token is worth nothing from another extension.
  EXPECT_TRUE(forbidden("?token=" + token, kForeign));

  // Neither the token nor the digest's source ever reaches the log.
  EXPECT_EQ(daemon->log().find(token), std::string::npos);
}

TEST_F(BrowserBridgeE2E, PairingSurvivesARestart) {
  test::TempDir home;
  test::DaemonOptions opt;
  opt.home = home.path();
  daemon = std::make_unique<test::Daemon>(opt);
  ASSERT_TRUE(daemon->ready()) << daemon->output();
  std::string token;
  {
    auto [peer, t] = enroll();
    ASSERT_NE(peer, nullptr);
    token = t;
  }
  ASSERT_EQ(daemon->stop(), 0);
  daemon = std::make_unique<test::Daemon>(opt);
  ASSERT_TRUE(daemon->ready()) << daemon->output();
  EXPECT_EQ(state()["detail"], "waiting for extension");
  auto peer = dial("?token=" + token, kShipped);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(frame(*peer)["type"], "connected");
  daemon.reset();
}

TEST_F(BrowserBridgeE2E, AnotherUserCannotUseTheLink) {
  auto [peer, token] = enroll();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(post("/browser-bridge/enroll").status, 200);
  // As uid 65534 (or as ourselves), with the valid token and then during an
  // open window: the answer's status line as the child's exit code (1: 403
  // "Forbidden", 2: 101).
  auto attempt = [&](const std::string& query, bool stranger = true) {
    const std::string r = upgradeRequest(daemon->port(), query, kShipped);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (stranger && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(9);
      int fd = test::connectLoopback(daemon->port());
      if (fd < 0) ::_exit(8);
      (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
      char buf[512] = {};
      size_t got = 0;
      for (;;) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        std::string_view seen(buf, got);
        if (seen.starts_with("HTTP/1.1 101") || seen.find("Forbidden\n") != std::string_view::npos) break;
      }
      std::string_view line(buf, got);
      ::_exit(line.starts_with("HTTP/1.1 403") && line.ends_with("\r\n\r\nForbidden\n") ? 1
              : line.starts_with("HTTP/1.1 101")                                             ? 2
                                                                                             : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(attempt("?token=" + token), 1);
  EXPECT_EQ(attempt("?enroll=1"), 1);
  // The operator's own link was never displaced.
  EXPECT_TRUE(peer->write(R"({"type":"transcript_status","id":"r1"})", false));
  EXPECT_EQ(frame(*peer)["type"], "transcript_status");
  // The same request from our own user links.
  EXPECT_EQ(attempt("?token=" + token, false), 2);
}

TEST_F(BrowserBridgeE2E, FramesAndTheirLimits) {
  auto [peer, token] = enroll();
  ASSERT_NE(peer, nullptr);

  // Exactly the frame limit passes; transcript replies follow each frame.
  std::string pad = R"({"type":"transcript_status","id":"r1","error":")";
  pad += std::string(262144 - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(pad.size(), 262144u);
  ASSERT_TRUE(peer->write(pad, false));
  json st = frame(*peer);
  EXPECT_EQ(st, (json{{"type", "transcript_status"}, {"recording_id", "r1"}, {"session_id", ""},
                      {"next_sequence", 0}, {"queued", 0}, {"failed", 0}}));

  ASSERT_TRUE(peer->write(R"({"type":"transcript_register","id":"r1","session_id":"1234"})", false));
  EXPECT_EQ(frame(*peer), (json{{"type", "transcript_error"}, {"id", "r1"},
                                {"error", "session 1234: session is not live"}}));

  ASSERT_TRUE(peer->write(R"({"type":"transcript_sessions"})", false));
  EXPECT_EQ(frame(*peer), (json{{"type", "transcript_sessions"}, {"sessions", json::array()}, {"ready", false}}));

  std::string big = encodeBase64(std::string(184321, 'a'));
  ASSERT_TRUE(peer->write(R"({"type":"transcript_chunk","id":"r1","mime":"audio/webm","chunk":")" + big + "\"}", false));
  EXPECT_EQ(frame(*peer), (json{{"type", "transcript_error"}, {"id", "r1"},
                                {"error", "browser transcript chunk exceeds limit"}}));
  ASSERT_TRUE(peer->write(R"({"type":"heartbeat"})", false));
  ASSERT_TRUE(peer->write(R"({"type":"hello","version":"0.1.0"})", false));

  // A recording chunk of that size ends the link.
  ASSERT_TRUE(peer->write(R"({"type":"record_chunk","id":"r1","mime":"audio/webm","chunk":")" + big + "\"}", false));
  auto end = peer->read();
  ASSERT_TRUE(end.end.has_value()) << end.describe();
  EXPECT_TRUE(end.end->closedWith(1000)) << end.describe();
  EXPECT_EQ(end.end->close_reason, "bridge disconnected");

  // So do a type it does not know and one byte past the frame limit.
  struct Ender {
    const char* what;
    std::string frame;
  } enders[] = {
      {"type ping", R"({"type":"ping"})"},
      {"not JSON", "{"},
      {"one byte too many", pad + " "},
      {"a frame of a megabyte", std::string(1 << 20, ' ')},
  };
  for (const Ender& e : enders) {
    auto again = dial("?token=" + token, kShipped);
    ASSERT_NE(again, nullptr) << e.what;
    EXPECT_EQ(frame(*again)["type"], "connected");
    ASSERT_TRUE(again->write(e.frame, false)) << e.what;
    auto r = again->read();
    ASSERT_TRUE(r.end.has_value()) << e.what << ": " << r.describe();
    EXPECT_TRUE(r.end->closedWith(1000)) << e.what << ": " << r.describe();
    EXPECT_EQ(r.end->close_reason, "bridge disconnected") << e.what;
  }
  // A dropped link leaves the pairing: the state waits for the extension.
  EXPECT_EQ(state()["detail"], "waiting for extension");
}

TEST_F(BrowserBridgeE2E, GrantPairingForAKnownOrigin) {
  auto bad = post("/browser-bridge/pair", R"({"origin":"https://example.com"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid extension origin\n");
  for (const char* body : {"", "[]", "{", R"({"origin":1})"}) {
    auto r = post("/browser-bridge/pair", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "invalid browser bridge pair request\n") << body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  auto r = post("/browser-bridge/pair", R"({"origin":")" + kForeign + R"(/","other":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "");
  json grant = json::parse(r.body);
  std::string token = grant["token"];
  EXPECT_EQ(token.size(), 43u);
  // RFC 3339 with a fraction, 120 seconds ahead.
  std::string expires = grant["expires_at"];
  EXPECT_NE(expires.find('.'), std::string::npos) << expires;
  auto at = parseRFC3339(expires);
  ASSERT_TRUE(at.has_value()) << expires;
  auto ahead = at->toSys() - std::chrono::system_clock::now();
  EXPECT_GT(ahead, 100s);
  EXPECT_LE(ahead, 121s);

  EXPECT_TRUE(forbidden("?grant=" + token, kShipped)) << "the grant names another extension";
  auto peer = dial("?grant=" + token, kForeign);
  ASSERT_NE(peer, nullptr);
  json first = frame(*peer);
  EXPECT_EQ(first["type"], "paired");
  EXPECT_TRUE(forbidden("?grant=" + token, kForeign)) << "used";
  // That extension keeps its pairing by token.
  auto again = dial("?token=" + first["token"].get<std::string>(), kForeign);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(frame(*again)["type"], "connected");
  EXPECT_EQ(daemon->log().find(token), std::string::npos);
}

TEST_F(BrowserBridgeE2E, PauseRevokeAndTheStateRoutes) {
  auto [peer, token] = enroll();
  ASSERT_NE(peer, nullptr);
  for (const char* body : {"", "{", "[true]", R"({"paused":"yes"})"}) {
    auto r = post("/browser-bridge/pause", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "invalid browser bridge pause request\n") << body;
  }
  auto paused = post("/browser-bridge/pause", R"({"paused":true})");
  ASSERT_EQ(paused.status, 200);
  EXPECT_EQ(json::parse(paused.body),
            (json{{"connected", false}, {"paused", true}, {"paired", true}, {"detail", "paused"}}));
  auto end = peer->read();
  ASSERT_TRUE(end.end.has_value());
  EXPECT_TRUE(end.end->closedWith(1008)) << end.describe();
  EXPECT_TRUE(forbidden("?token=" + token, kShipped)) << "paused";

  auto resumed = post("/browser-bridge/pause", R"({"paused":false})");
  EXPECT_EQ(json::parse(resumed.body)["detail"], "waiting for extension");
  auto back = dial("?token=" + token, kShipped);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(frame(*back)["type"], "connected");

  auto revoked = post("/browser-bridge/revoke");
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(json::parse(revoked.body)["detail"], "not paired");
  EXPECT_TRUE(back->read().end.has_value());
  EXPECT_TRUE(forbidden("?token=" + token, kShipped));
  EXPECT_FALSE(std::filesystem::exists(daemon->home() + "/browser-bridge-pair.json"));
  EXPECT_EQ(post("/browser-bridge/revoke").status, 200);

  // The extension folder, written on every state read.
  json s = state();
  std::string dir = s["directory"];
  EXPECT_EQ(dir, daemon->home() + "/browser-bridge-extension");
  json manifest = json::parse(test::readFile(dir + "/manifest.json"));
  EXPECT_EQ(manifest["manifest_version"], 3);
  EXPECT_EQ(manifest["background"]["service_worker"], "background.js");
  auto install = post("/browser-bridge/extension/install");
  ASSERT_EQ(install.status, 200);
  EXPECT_EQ(json::parse(install.body), (json{{"directory", dir}, {"changed", false}}));
  ASSERT_EQ(::unlink((dir + "/actions.js").c_str()), 0);
  EXPECT_EQ(json::parse(post("/browser-bridge/extension/install").body)["changed"], true);
  EXPECT_TRUE(std::filesystem::exists(dir + "/actions.js"));

  // Behind the wrapper: no token, no state.
  auto bare = test::rawRequest(daemon->port(), "GET /browser-bridge HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                   std::to_string(daemon->port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bare.status, 401);
}

// With a live session: the extension's session picker lists it, and a
// recording's transcript registers for it.
class BrowserBridgeSessionE2E : public test::DaemonHome {};

TEST_F(BrowserBridgeSessionE2E, LiveSessionsAreListedAndTakeTranscripts) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  json s = spawned(call("POST", "/sessions", R"({"project":"demo","name":"ghi chép"})"));
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty()) << s;
  ASSERT_EQ(call("POST", "/browser-bridge/enroll").status, 200);
  test::WsDialOptions opt;
  opt.headers.push_back({"Origin", kShipped});
  auto peer = test::connectWs(port_, "/browser-bridge/connect?enroll=1", opt);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->read());  // paired

  ASSERT_TRUE(peer->write(R"({"type":"transcript_sessions"})", false));
  auto listed = peer->read();
  ASSERT_TRUE(listed) << listed.describe();
  json l = json::parse(listed.data);
  ASSERT_EQ(l["sessions"].size(), 1u) << l;
  EXPECT_EQ(l["sessions"][0]["id"], sid);
  EXPECT_EQ(l["sessions"][0]["title"], "ghi chép");
  EXPECT_EQ(l["sessions"][0]["profile"], "claude-code");
  EXPECT_FALSE(l["sessions"][0]["status"].get<std::string>().empty());
  EXPECT_EQ(l["ready"], false);

  ASSERT_TRUE(peer->write(R"({"type":"transcript_register","id":"rec1","session_id":")" + sid + "\"}", false));
  auto reg = peer->read();
  ASSERT_TRUE(reg) << reg.describe();
  EXPECT_EQ(json::parse(reg.data), (json{{"type", "transcript_status"}, {"recording_id", "rec1"}, {"session_id", sid},
                                         {"next_sequence", 0}, {"queued", 0}, {"failed", 0}}));
  ASSERT_TRUE(peer->write(R"({"type":"transcript_chunk","id":"rec1","sequence":0,"mime":"audio/webm","chunk":")" +
                              encodeBase64("OggS-ish audio") + "\"}",
                          false));
  auto stored = peer->read();
  ASSERT_TRUE(stored) << stored.describe();
  EXPECT_EQ(json::parse(stored.data)["next_sequence"], 1);
  // The stored chunk went to the transcript queue: with no engine installed
  // it fails with the reason, and its file is gone.
  json status;
  ASSERT_TRUE(test::eventually([&] {
    if (!peer->write(R"({"type":"transcript_status","id":"rec1"})", false)) return false;
    auto r = peer->read();
    status = r ? json::parse(r.data) : json();
    return status.value("failed", 0) == 1;
  }));
  EXPECT_EQ(status.value("queued", -1), 0);
  EXPECT_EQ(status.value("last_error", ""), "Chưa cài engine phiên âm cục bộ.");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/browser-transcripts/rec1/000000.webm"));
}

}  // namespace
}  // namespace tv
