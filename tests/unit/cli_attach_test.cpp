// The attach client against a small WebSocket server of the test's own, on a
// real pseudo terminal: what goes over the wire, how each way out ends, and
// that the terminal's modes come back unchanged.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cmd_attach.h"
#include "support/assert_ok.h"
#include "support/ws_peer.h"

namespace tv::cli {
namespace {

using namespace std::chrono_literals;
using tv::test::WsClose;
using tv::test::WsEnd;
using tv::test::WsPeer;
using tv::test::WsRead;
using tv::test::WsScriptServer;

// One connection, answered by a script on its own thread; a refusal answers
// the upgrade with a plain reply instead.
std::unique_ptr<WsScriptServer> scriptServer(WsScriptServer::Script script,
                                             std::optional<tv::test::WsRefusal> refuse = std::nullopt) {
  tv::test::WsServerOptions o;
  o.refuse = std::move(refuse);
  o.read_limit = 4 << 20;
  return std::make_unique<WsScriptServer>(std::move(script), std::move(o));
}

// The path after the port must stay equal to the target the streaming test checks, and the port is
// the one the server is listening on, so each test can run a server of its own.
std::string attachUrl(const WsScriptServer& srv) {
  return "ws://127.0.0.1:" + std::to_string(srv.port()) + "/sessions/1234/attach";
}

// A pseudo terminal standing in for the operator's console.
struct Terminal {
  // Both ends belong to this object and are closed with it, so it is handed around by reference; a
  // copy would close the same descriptors twice.
  int master = -1, slave = -1;
  Terminal() {
    // The size is set as the pair is opened, before a client exists, so the first size message of
    // an attach must read cols 120, rows 40.
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Terminal() {
    ::close(master);
    ::close(slave);
  }
  // Read from the slave end, the one the client gets as its input and output, so a snapshot taken
  // before an attach and one taken after it are of the same device.
  termios modes() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  void type(std::string_view s) const { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  // The two ends share one window size, so setting it on the master is what a client asking the
  // slave will see. It gives the client no signal here: the slave is not the controlling terminal
  // of the test process.
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &ws);
  }
  // Reads what the client wrote to the terminal until `want` shows up.
  std::string readUntil(std::string_view want, std::size_t atLeast = 0) const {
    // Draining matters as much as searching: a pseudo terminal buffers only a little, so a client
    // writing a large replay stalls until the master is read. On timeout or a failed read the
    // partial text is returned, and the caller's own check reports what is absent.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      // Both conditions must hold: the wanted text has been seen and at least `atLeast` bytes have
      // come in.
      if (got.find(want) != std::string::npos && got.size() >= atLeast) break;
      pollfd p{master, POLLIN, 0};
      // Waits in slices of 200 ms so the 30 second deadline is looked at again; a timeout and a
      // poll interrupted by a signal both simply go round once more.
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Compares the four flag words and the control characters one by one; line speeds and the line
// discipline are not part of the verdict.
bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Member order matters. `done` is destroyed before `err`, and the destructor of a future from
// std::async waits for its thread, so the client can't be left writing to a dead stream when a
// test returns early.
struct Run {
  std::ostringstream err;
  std::future<Error> done;
};

std::unique_ptr<Run> startAttach(const WsScriptServer& srv, const Terminal& term, Ctx ctx = background()) {
  // On the heap because the client keeps a pointer to `err`, which must not move when the Run is
  // returned.
  auto run = std::make_unique<Run>();
  AttachTarget t;
  t.url = attachUrl(srv);
  t.token = "tok";
  t.sid = "1234";
  t.in_fd = term.slave;
  t.out_fd = term.slave;
  t.err = &run->err;
  // The target and the context are captured by copy, as both locals are gone once this function
  // returns. The async policy forces a real thread; a deferred task would run only inside get().
  run->done = std::async(std::launch::async, [t, ctx] { return runAttach(ctx, t); });
  return run;
}

// Call once for a Run, since get() empties the future. A client that hangs is reported after 60
// seconds, but get() then goes on waiting for it.
Error finish(Run& run) {
  EXPECT_EQ(run.done.wait_for(60s), std::future_status::ready);
  return run.done.get();
}

// One text message, parsed; a failed read throws, ending the script.
nlohmann::json readText(WsPeer& ws) {
  WsRead m = ws.read();
  if (!m) throw std::runtime_error("reading a text message: " + m.describe());
  EXPECT_FALSE(m.binary);
  return nlohmann::json::parse(m.data);
}

TEST(AttachClient, StreamsBothWaysFollowsTheWindowAndEndsWithTheSession) {
  Terminal term;
  termios before = term.modes();
  // The script runs on the server's thread and the test on its own. These promises pace the two,
  // while `first`, `input` and `second` are read only after join(), when the script can no longer
  // write them.
  std::promise<void> typed, resized;
  std::string input;
  nlohmann::json first, second;
  std::string replay(300 * 1024, 'r');  // the replay of a full tail, far beyond 32 KiB
  auto srv = scriptServer([&](WsPeer& ws) {
    first = readText(ws);
    EXPECT_TRUE(ws.write(replay, true));
    EXPECT_TRUE(ws.write("hello from the agent", true));
    // Keystrokes travel as binary messages and window sizes as text, which is how the script tells
    // them apart.
    WsRead m = ws.read();
    EXPECT_TRUE(m) << m.describe();
    EXPECT_TRUE(m.binary);
    input = m.data;
    // Released before the next read, so the test resizes only once the keys have arrived;
    // otherwise the size message could overtake them and the two reads would be mixed up.
    typed.set_value();
    second = readText(ws);
    resized.set_value();
    EXPECT_TRUE(ws.close(WsClose::kNormal, "session ended"));
    (void)ws.read();
  });
  auto run = startAttach(*srv, term);

  // The floor is 300 * 1024 = 307200 bytes, so the search below has the full replay to look in.
  std::string shown = term.readUntil("hello from the agent", replay.size());
  EXPECT_NE(shown.find(replay), std::string::npos);
  // Raw mode: Enter arrives as a carriage return, untranslated.
  term.type("ls\r");
  ASSERT_EQ(typed.get_future().wait_for(30s), std::future_status::ready);
  // The new size has to be in place before the signal is raised, because the client asks for the
  // size in response to it.
  term.resize(100, 30);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_EQ(resized.get_future().wait_for(30s), std::future_status::ready);

  Error e = finish(*run);
  srv->join();
  EXPECT_OK(e);
  EXPECT_EQ(srv->failure(), "");
  EXPECT_EQ(srv->header("Authorization"), "Bearer tok");
  EXPECT_EQ(srv->target(), "/sessions/1234/attach");
  EXPECT_EQ(first, nlohmann::json({{"cols", 120}, {"rows", 40}}));
  EXPECT_EQ(input, "ls\r");
  EXPECT_EQ(second, nlohmann::json({{"cols", 100}, {"rows", 30}}));
  EXPECT_NE(run->err.str().find("[attached to 1234 — detach with Ctrl-]]\r\n"), std::string::npos);
  EXPECT_NE(run->err.str().find("\r\n[session 1234 ended — the agent exited]\r\n"), std::string::npos);
  EXPECT_TRUE(sameModes(before, term.modes()));
}

TEST(AttachClient, CtrlBracketDetachesWithoutSendingItsBlock) {
  Terminal term;
  termios before = term.modes();
  std::string after;
  WsEnd why;
  std::promise<void> ready;
  auto srv = scriptServer([&](WsPeer& ws) {
    readText(ws);
    ready.set_value();
    WsRead m = ws.read();  // the close frame comes first: nothing of the block
    after = m.data;
    // A failed ASSERT leaves only this lambda, not the test; `why` then keeps its default and the
    // checks after join() still run.
    ASSERT_TRUE(m.end) << m.describe();
    EXPECT_EQ(m.end->kind, WsEnd::Kind::Closed) << m.end->error;
    why = *m.end;
  });
  auto run = startAttach(*srv, term);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  // One write of 301 bytes with Ctrl-] (0x1d) last. The 300 letters ahead of it are in the same
  // block, and they must be dropped with it rather than sent before the close.
  term.type(std::string(300, 'p') + "\x1d");

  Error e = finish(*run);
  srv->join();
  EXPECT_OK(e);
  EXPECT_EQ(after, "");
  EXPECT_EQ(why.close_code, WsClose::kNormal);
  EXPECT_EQ(why.close_reason, "detach");
  EXPECT_NE(run->err.str().find("\r\n[detached from 1234]\r\n"), std::string::npos);
  EXPECT_TRUE(sameModes(before, term.modes()));
}

// Every way the daemon's side can go wrong ends with status 1 and the
// terminal restored.
TEST(AttachClient, LostConnectionsAndOversizedMessagesAreErrors) {
  struct Case {
    const char* name;
    WsScriptServer::Script script;
    const char* want;
  };
  const Case cases[] = {
      {"dropped without a close",
       [](WsPeer& ws) {
         // Each script reads the size message first, so the failure hits a client that is already
         // attached; that is why the detached notice is expected in all three cases.
         readText(ws);
         ws.drop();
       },
       "attach 1234: connection lost"},
      {"abnormal close code",
       [](WsPeer& ws) {
         readText(ws);
         EXPECT_TRUE(ws.close(WsClose::kInternalError, "boom"));
         (void)ws.read();
       },
       "attach 1234: connection lost: closed by the daemon with code 1011 boom"},
      {"message over the limit",
       [](WsPeer& ws) {
         // The message that follows is a single byte over the limit: 1048577 bytes against the
         // 1048576 named in the expected error.
         readText(ws);
         (void)ws.write(std::string(kAttachMessageLimit + 1, 'x'), true);
         (void)ws.read();
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term;
    termios before = term.modes();
    auto srv = scriptServer(c.script);
    auto run = startAttach(*srv, term);
    Error e = finish(*run);
    srv->join();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
    EXPECT_NE(run->err.str().find("[detached from 1234]"), std::string::npos);
    EXPECT_TRUE(sameModes(before, term.modes()));
  }
}

TEST(AttachClient, RefusedHandshakeCarriesTheDaemonsMessage) {
  Terminal term;
  termios before = term.modes();
  // The upgrade is refused, so the script has nothing to do. The client is expected to take the
  // `error` text out of the JSON body and put its own prefix before it, not to show the 409 or the
  // raw body.
  auto srv = scriptServer(
      [](WsPeer&) {},
      tv::test::WsRefusal{409, R"({"error":"session 1234 is not live (exited or orphaned) — spawn a new one"})"});
  auto run = startAttach(*srv, term);
  Error e = finish(*run);
  EXPECT_EQ(e.message(), "attach 1234: session 1234 is not live (exited or orphaned) — spawn a new one");
  EXPECT_EQ(run->err.str(), "");  // never attached
  EXPECT_TRUE(sameModes(before, term.modes()));
}

TEST(AttachClient, CancelledContextDetaches) {
  Terminal term;
  termios before = term.modes();
  std::promise<void> ready;
  auto srv = scriptServer([&](WsPeer& ws) {
    // Waiting for the size message makes sure the cancel meets a live attach and not a connection
    // still being set up. Cancelling then counts as a clean detach, with no error.
    readText(ws);
    ready.set_value();
    (void)ws.read();
  });
  auto [ctx, cancel] = withCancel(background());
  auto run = startAttach(*srv, term, ctx);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  cancel();
  Error e = finish(*run);
  srv->join();
  EXPECT_OK(e);
  EXPECT_TRUE(sameModes(before, term.modes()));
}

}  // namespace
}  // namespace tv::cli
