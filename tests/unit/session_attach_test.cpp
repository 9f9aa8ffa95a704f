// Terminal attach served by the daemon's HTTP server for a live fake-agent
// session: replay, keystrokes and attach turns, resize bounds, the read
// limit, the origin check and the close when the session ends.
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/handler.h"
#include "http/server.h"
#include "session/attach.h"
#include "session_attach_fixture.h"
#include "store/sessions.h"
#include "support/http_client.h"
#include "support/ws_peer.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;
using tv::test::WsClose;
using tv::test::WsEnd;
using tv::test::WsRead;

TEST(AttachReplay, WholeTailsWholeCutTailsFromALineStart) {
  struct Case {
    std::string tail;
    bool whole;
    std::string want;
  };
  const Case cases[] = {
      {"one unterminated line", false, ""},
      {"a line\n", false, ""},
      {"", false, ""},
      {"first\r\nsecond", false, "\x1b[0msecond"},
      {"\x1b[31mcut\nA\nB\n", false, "\x1b[0mA\nB\n"},
      // Nothing was cut off: the first line and a prompt without a line feed show.
      {"fake agent ready\r\n> ", true, "\x1b[0mfake agent ready\r\n> "},
      {"> ", true, "\x1b[0m> "},
      {"a line\n", true, "\x1b[0ma line\n"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replayFrame(c.tail, c.whole), c.want) << c.tail << " whole=" << c.whole;
}

TEST(AttachOrigin, HostMustMatchTheOrigin) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, true},
      {"http://127.0.0.1:8770", true},
      {"HTTP://127.0.0.1:8770", true},
      {"http://127.0.0.1:8771", false},
      {"http://evil.example", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto origin = c.origin ? std::optional<std::string_view>(c.origin) : std::nullopt;
    EXPECT_EQ(attachOriginAllowed(origin, "127.0.0.1:8770"), c.allowed) << (c.origin ? c.origin : "(none)");
  }
}

TEST(AttachMessages, SortsSizesKeystrokesAndOversizedMessages) {
  using Kind = AttachMessage::Kind;
  struct Case {
    std::string data;
    bool binary;
    Kind kind;
    int cols = 0, rows = 0;
  };
  const Case cases[] = {
      {R"({"cols":120,"rows":40})", false, Kind::kResize, 120, 40},
      {R"({"COLS":40,"Rows":10})", false, Kind::kResize, 40, 10},
      {R"({"cols":500,"rows":500,"extra":1})", false, Kind::kResize, 500, 500},
      {R"({"cols":39,"rows":40})", false, Kind::kIgnore},
      {R"({"cols":120,"rows":501})", false, Kind::kIgnore},
      {R"({"cols":4294967336,"rows":40})", false, Kind::kIgnore},
      {R"({"cols":"120","rows":40})", false, Kind::kIgnore},
      {R"({"cols":120.5,"rows":40})", false, Kind::kIgnore},
      {R"({"rows":40})", false, Kind::kIgnore},
      {"ls\r", false, Kind::kIgnore},
      {R"({"cols":120,"rows":40})", true, Kind::kInput},
      {"", true, Kind::kInput},
      {std::string(kAttachReadLimit, 'x'), true, Kind::kInput},
      {std::string(kAttachReadLimit + 1, 'x'), true, Kind::kTooBig},
      {std::string(kAttachReadLimit + 1, ' '), false, Kind::kTooBig},
  };
  for (const auto& c : cases) {
    AttachMessage got = readAttachMessage({c.data, c.binary});
    std::string shown = c.data.substr(0, 40);
    EXPECT_EQ(got.kind, c.kind) << shown;
    EXPECT_EQ(got.cols, c.cols) << shown;
    EXPECT_EQ(got.rows, c.rows) << shown;
  }
}

class AttachRoute : public testing::FakeLiveSession {
 protected:
  void SetUp() override {
    FakeLiveSession::SetUp();
    deps_.liveSession = [this](const std::string& sid) -> Result<std::shared_ptr<Live>> {
      if (sid == "1234" && live_ && !live_->exited().isSet()) return live_;
      return fail(http::clientError(409, "not live"));
    };
    deps_.storedSession = [this](const std::string& sid) { return store::Sessions(*store_).Session(sid); };
    deps_.setStatus = [this](const std::string& sid, std::string_view st, std::optional<int64_t> c) {
      return setStatus(sid, st, c);
    };
    deps_.logger = Logger::discard();
    deps_.tasks = &tasks_;
    deps_.give_back = &give_back_;
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          r.path_values["sid"] = "1234";
          http::serveExchange(
              w, r,
              [this](http::Exchange& ex) {
                Error e = handleAttach(ex, deps_);
                ++attaches_ended_;
                return e;
              },
              "GET /sessions/{sid}/attach", *Logger::discard());
        },
        http::ServerOptions{});
    auto l = http::Listener::listenLoopback(0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    serving_ = std::thread([this] { (void)server_->serve(listener_); });
  }
  void TearDown() override {
    ws_.reset();
    server_->close();
    serving_.join();
    tasks_.stop();
    FakeLiveSession::TearDown();
  }

  void connect() {
    std::string error;
    tv::test::WsDialOptions o;
    o.read_limit = 1 << 20;
    ws_ = tv::test::connectWs(listener_.port(), "/sessions/1234/attach", o, &error);
    ASSERT_TRUE(ws_) << error;
  }

  // Reads output messages until `want` shows up.
  std::string readUntil(std::string_view want) {
    std::string got;
    while (got.find(want) == std::string::npos) {
      WsRead m = ws_->read();
      if (!m) break;
      got += m.data;
    }
    return got;
  }

  // Reads past every message to the end of the connection.
  WsEnd readToEnd() {
    WsRead m;
    do m = ws_->read();
    while (m);
    return *m.end;
  }

  void type(std::string_view bytes) { ASSERT_TRUE(ws_->write(bytes, true)); }
  void resize(std::string_view json) { ASSERT_TRUE(ws_->write(json, false)); }

  Tasks tasks_{background()};
  // The give-back the attaches tell what they held: a trim past 256 KiB.
  std::atomic<int> trims_{0}, attaches_ended_{0};
  platform::GiveBackPast give_back_{256 * 1024, [this] { ++trims_; }};
  AttachDeps deps_;
  std::unique_ptr<http::Server> server_;
  http::Listener listener_;
  std::thread serving_;
  std::unique_ptr<tv::test::WsPeer> ws_;
};

TEST_F(AttachRoute, ReplaysTypesOpensATurnAndClosesWhenTheAgentExits) {
  launch(testing::quickProfile("claude-code"));
  ASSERT_NO_FATAL_FAILURE(connect());
  WsRead first = ws_->read();
  ASSERT_TRUE(first) << first.describe();
  std::string replay = first.data;
  EXPECT_TRUE(first.binary);
  EXPECT_TRUE(replay.starts_with("\x1b[0m")) << replay;
  // A young session's replay holds its first line, the banner.
  EXPECT_NE(replay.find("Welcome to Claude Code"), std::string::npos) << replay;

  // Keystrokes without a line ending pass through and start no turn.
  type("ls");
  EXPECT_NE(readUntil("ls").find("ls"), std::string::npos);
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());

  type("\r");
  EXPECT_TRUE(testing::eventually([&] { return storedStatus() == "running"; })) << storedStatus();
  EXPECT_NE(readUntil("fake reply: ls").find("fake reply: ls"), std::string::npos);
  // The agent falls silent: the turn ends and the status follows it.
  EXPECT_TRUE(testing::eventually([&] { return storedStatus() == "idle" && !live_->busy(); }));

  // A line ending while another turn holds the session is only typed.
  ASSERT_TRUE(live_->TryAcquireTurn());
  type("held\r");
  EXPECT_NE(readUntil("fake reply: held").find("fake reply: held"), std::string::npos);
  EXPECT_EQ(storedStatus(), "idle");
  live_->ReleaseTurn();

  type("::exit 0\r");
  EXPECT_TRUE(testing::eventually([&] { return live_->exited().isSet(); }));
  WsEnd end = readToEnd();
  EXPECT_EQ(end.kind, WsEnd::Kind::Closed) << end.error;
  EXPECT_EQ(end.close_code, WsClose::kNormal);
  EXPECT_EQ(end.close_reason, "session ended");
  // A replay of a young screen and a few lines: no pass over the heap.
  EXPECT_TRUE(testing::eventually([&] { return attaches_ended_ == 1; }));
  EXPECT_EQ(trims_, 0);
}

// What the socket's thread writes by itself: keystrokes alone; a line ending,
// a size or a refused write is left to the read loop untouched.
TEST_F(AttachRoute, OnlyPlainKeystrokesAreWrittenAsTheyArrive) {
  launch(testing::quickProfile("claude-code"));
  struct Case {
    std::string data;
    bool binary;
    bool restartBlocked;
    bool taken;
  };
  const Case cases[] = {
      {"hi", true, false, true},
      {"", true, false, true},
      {"go\r", true, false, false},
      {"x\ny", true, false, false},
      {R"({"cols":100,"rows":30})", false, false, false},
      {"zz", true, true, false},
  };
  for (const Case& c : cases) {
    live_->setRestartBlocked(c.restartBlocked);
    http::WsMessage msg{c.data, c.binary};
    EXPECT_EQ(writeTypedNow(*live_, msg), c.taken) << c.data;
    EXPECT_EQ(msg.data, c.data) << "a message left whole keeps its bytes";
  }
  live_->setRestartBlocked(false);
  // The typed keys reached the agent, which echoes them; the refused ones did not.
  EXPECT_TRUE(testing::eventually([&] { return live_->tailCopy().find("hi") != std::string::npos; }));
  EXPECT_EQ(live_->tailCopy().find("zz"), std::string::npos);
  EXPECT_EQ(live_->tailCopy().find("go"), std::string::npos);
}

TEST_F(AttachRoute, AViewerThatFallsBehindIsToldAndGetsAFreshReplay) {
  launch(testing::quickProfile("claude-code"));
  ASSERT_NO_FATAL_FAILURE(connect());
  WsRead first = ws_->read();  // the first replay
  ASSERT_TRUE(first) << first.describe();

  // The viewer sips a few KiB a second while the agent prints far more than
  // its queue and the sockets hold: slow, but never so still that a send
  // waits past its limit.
  type("::flood 8000000\r");
  std::string got;
  const std::string notice(kAttachBehindNotice);
  auto flooded = [&] { return live_->tailCopy().find("fake reply:") != std::string::npos; };
  while (!flooded() && got.find(notice) == std::string::npos) {
    WsRead sip = ws_->readSome(4096);
    ASSERT_TRUE(sip) << "the connection ended: " << sip.describe();
    got += sip.data;
    std::this_thread::sleep_for(200ms);
  }
  while (got.find(notice) == std::string::npos || got.size() < got.find(notice) + notice.size() + 4) {
    WsRead more = ws_->readSome(64 * 1024);
    ASSERT_TRUE(more) << "no notice before the connection ended";
    got += more.data;
  }
  // Right after the notice comes a whole screen, as a new attach gets it;
  // the viewer may fall behind again while the flood lasts, but what follows
  // reaches the end of the turn.
  std::string after = got.substr(got.find(notice) + notice.size());
  EXPECT_TRUE(after.starts_with("\x1b[0m")) << after.substr(0, 80);
  if (after.find("fake reply:") == std::string::npos) {
    EXPECT_NE(readUntil("fake reply:").find("fake reply:"), std::string::npos);
  }
  // Its queue and replays held far more than the threshold: its end trims.
  EXPECT_EQ(trims_, 0);
  ws_.reset();
  EXPECT_TRUE(testing::eventually([&] { return attaches_ended_ == 1; }));
  EXPECT_EQ(trims_, 1);
}

TEST_F(AttachRoute, ResizesWithinBoundsOnly) {
  launch(testing::quickProfile("claude-code"));
  ASSERT_NO_FATAL_FAILURE(connect());
  auto sizeIs = [&](int cols, int rows) {
    return testing::eventually([&] { return live_->pty().Size() == std::pair{cols, rows}; }, 10s);
  };
  resize(R"({"cols":100,"rows":30})");
  EXPECT_TRUE(sizeIs(100, 30));
  for (auto bad : {R"({"cols":39,"rows":30})", R"({"cols":100,"rows":501})", "not json"}) resize(bad);
  resize(R"({"cols":40,"rows":10})");
  EXPECT_TRUE(sizeIs(40, 10));  // the bad ones before it changed nothing in between
  resize(R"({"cols":500,"rows":500})");
  EXPECT_TRUE(sizeIs(500, 500));
}

TEST_F(AttachRoute, AnOversizedInputMessageEndsTheConnection) {
  launch(testing::quickProfile("claude-code"));
  // Just over the limit, and far over it: the client is still sending when
  // the daemon closes, and gets the close (not a reset connection) either way.
  for (size_t size : {size_t{40'000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    ASSERT_NO_FATAL_FAILURE(connect());
    type(std::string(size, 'x'));
    WsEnd end = readToEnd();
    EXPECT_EQ(end.kind, WsEnd::Kind::Closed) << end.error;
    EXPECT_EQ(end.close_code, WsClose::kTooBig);
  }
  EXPECT_EQ(live_->tailCopy().find("xxxxxxxxxx"), std::string::npos);
  EXPECT_FALSE(live_->exited().isSet());  // the session itself goes on
}

// The close code of the first close frame among the server's unmasked
// frames in `bytes`, read from the start; nullopt while none is complete.
std::optional<int> closeCodeIn(std::string_view bytes) {
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const int opcode = b(at) & 0x0f;
    uint64_t len = b(at + 1) & 0x7f;
    size_t head = 2;
    if (len == 126 || len == 127) {
      const size_t n = len == 126 ? 2 : 8;
      if (at + 2 + n > bytes.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | b(at + 2 + i);
      head += n;
    }
    if (at + head + len > bytes.size()) return std::nullopt;
    if (opcode == 0x8) return len >= 2 ? b(at + head) << 8 | b(at + head + 1) : 1005;
    at += head + len;
  }
  return std::nullopt;
}

// A frame header that announces far more than the limit (2^63 - 1 bytes,
// none of which follow) is refused at its header: the close 1009 comes at
// once, not when the connection's idle time runs out.
TEST_F(AttachRoute, AFrameHeaderOverTheLimitClosesAtOnce) {
  launch(testing::quickProfile("claude-code"));
  tv::test::RawConn c(listener_.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(fmt::format("GET /sessions/1234/attach HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                 listener_.port())));
  std::string got;
  std::optional<int> code;
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!code && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(c.fd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (!sent) {
      // Once upgraded: binary, final, masked, a 64-bit length of 2^63 - 1,
      // the mask, and no payload.
      ASSERT_TRUE(c.send(std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 14)));
      sent = true;
    }
    code = closeCodeIn(std::string_view(got).substr(end + 4));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got.substr(0, 80);
  ASSERT_TRUE(code.has_value()) << "no close frame within 20 s";
  EXPECT_EQ(*code, WsClose::kTooBig);
  EXPECT_FALSE(live_->exited().isSet());
}

TEST_F(AttachRoute, ForeignOriginIsRefusedBeforeTheUpgrade) {
  launch(testing::quickProfile("claude-code"));
  tv::test::RawConn c(listener_.port());
  ASSERT_TRUE(c.send(fmt::format("GET /sessions/1234/attach HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                                 listener_.port())));
  EXPECT_EQ(c.read().status, 403);
}

}  // namespace
}  // namespace tv::session
