// The attach client against a small WebSocket server of the test's own, on a
// real pseudo terminal: what goes over the wire, how each way out ends, and
// that the terminal's modes come back unchanged.
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cmd_attach.h"
#include "support/assert_ok.h"

namespace tv::cli {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using Ws = websocket::stream<tcp::socket>;

// One connection, answered by a script on its own thread. The script gets
// the accepted WebSocket; `refuse` answers the upgrade with a plain reply.
class ScriptServer {
 public:
  struct Refusal {
    int status = 0;
    std::string body;
  };

  explicit ScriptServer(std::function<void(Ws&)> script, std::optional<Refusal> refuse = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script), refuse] {
      try {
        tcp::socket sock = acceptor_.accept();
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(sock, buf, req);
        authorization_ = std::string(req[http::field::authorization]);
        target_ = std::string(req.target());
        if (refuse) {
          http::response<http::string_body> res{static_cast<http::status>(refuse->status), 11};
          res.set(http::field::content_type, "application/json");
          res.body() = refuse->body;
          res.prepare_payload();
          http::write(sock, res);
          return;
        }
        Ws ws(std::move(sock));
        ws.read_message_max(4 << 20);
        ws.accept(req);
        script(ws);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  ~ScriptServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/sessions/1234/attach"; }
  void join() { thread_.join(); }

  std::string authorization_, target_, failure_;

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// A pseudo terminal standing in for the operator's console.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  }
  ~Terminal() {
    ::close(master);
    ::close(slave);
  }
  termios modes() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  void type(std::string_view s) const { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &ws);
  }
  // Reads what the client wrote to the terminal until `want` shows up.
  std::string readUntil(std::string_view want, std::size_t atLeast = 0) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      if (got.find(want) != std::string::npos && got.size() >= atLeast) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

struct Run {
  std::ostringstream err;
  std::future<Error> done;
};

std::unique_ptr<Run> startAttach(const ScriptServer& srv, const Terminal& term, Ctx ctx = background()) {
  auto run = std::make_unique<Run>();
  AttachTarget t;
  t.url = srv.url();
  t.token = "tok";
  t.sid = "1234";
  t.in_fd = term.slave;
  t.out_fd = term.slave;
  t.err = &run->err;
  run->done = std::async(std::launch::async, [t, ctx] { return runAttach(ctx, t); });
  return run;
}

Error finish(Run& run) {
  EXPECT_EQ(run.done.wait_for(60s), std::future_status::ready);
  return run.done.get();
}

nlohmann::json readText(Ws& ws) {
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_TRUE(ws.got_text());
  return nlohmann::json::parse(beast::buffers_to_string(b.data()));
}

TEST(AttachClient, StreamsBothWaysFollowsTheWindowAndEndsWithTheSession) {
  Terminal term;
  termios before = term.modes();
  std::promise<void> typed, resized;
  std::string input;
  nlohmann::json first, second;
  std::string replay(300 * 1024, 'r');  // the replay of a full tail, far beyond 32 KiB
  ScriptServer srv([&](Ws& ws) {
    first = readText(ws);
    ws.binary(true);
    ws.write(net::buffer(replay));
    ws.write(net::buffer(std::string("hello from the agent")));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_TRUE(ws.got_binary());
    input = beast::buffers_to_string(b.data());
    typed.set_value();
    second = readText(ws);
    resized.set_value();
    ws.close(websocket::close_reason(websocket::close_code::normal, "session ended"));
    b.clear();
    beast::error_code ec;
    ws.read(b, ec);
  });
  auto run = startAttach(srv, term);

  std::string shown = term.readUntil("hello from the agent", replay.size());
  EXPECT_NE(shown.find(replay), std::string::npos);
  // Raw mode: Enter arrives as a carriage return, untranslated.
  term.type("ls\r");
  ASSERT_EQ(typed.get_future().wait_for(30s), std::future_status::ready);
  term.resize(100, 30);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_EQ(resized.get_future().wait_for(30s), std::future_status::ready);

  Error e = finish(*run);
  srv.join();
  EXPECT_OK(e);
  EXPECT_EQ(srv.failure_, "");
  EXPECT_EQ(srv.authorization_, "Bearer tok");
  EXPECT_EQ(srv.target_, "/sessions/1234/attach");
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
  websocket::close_reason why;
  std::promise<void> ready;
  ScriptServer srv([&](Ws& ws) {
    readText(ws);
    ready.set_value();
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);  // the close frame comes first: nothing of the block
    after = beast::buffers_to_string(b.data());
    EXPECT_EQ(ec, websocket::error::closed);
    why = ws.reason();
  });
  auto run = startAttach(srv, term);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  term.type(std::string(300, 'p') + "\x1d");

  Error e = finish(*run);
  srv.join();
  EXPECT_OK(e);
  EXPECT_EQ(after, "");
  EXPECT_EQ(why.code, websocket::close_code::normal);
  EXPECT_EQ(std::string(why.reason.data(), why.reason.size()), "detach");
  EXPECT_NE(run->err.str().find("\r\n[detached from 1234]\r\n"), std::string::npos);
  EXPECT_TRUE(sameModes(before, term.modes()));
}

// Every way the daemon's side can go wrong ends with status 1 and the
// terminal restored.
TEST(AttachClient, LostConnectionsAndOversizedMessagesAreErrors) {
  struct Case {
    const char* name;
    std::function<void(Ws&)> script;
    const char* want;
  };
  const Case cases[] = {
      {"dropped without a close",
       [](Ws& ws) {
         readText(ws);
         ws.next_layer().close();
       },
       "attach 1234: connection lost"},
      {"abnormal close code",
       [](Ws& ws) {
         readText(ws);
         ws.close(websocket::close_reason(websocket::close_code::internal_error, "boom"));
         beast::flat_buffer b;
         beast::error_code ec;
         ws.read(b, ec);
       },
       "attach 1234: connection lost: closed by the daemon with code 1011 boom"},
      {"message over the limit",
       [](Ws& ws) {
         readText(ws);
         ws.binary(true);
         beast::error_code ec;
         ws.write(net::buffer(std::string(kAttachMessageLimit + 1, 'x')), ec);
         beast::flat_buffer b;
         ws.read(b, ec);
       },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term;
    termios before = term.modes();
    ScriptServer srv(c.script);
    auto run = startAttach(srv, term);
    Error e = finish(*run);
    srv.join();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.message().find(c.want), std::string::npos) << e.message();
    EXPECT_NE(run->err.str().find("[detached from 1234]"), std::string::npos);
    EXPECT_TRUE(sameModes(before, term.modes()));
  }
}

TEST(AttachClient, RefusedHandshakeCarriesTheDaemonsMessage) {
  Terminal term;
  termios before = term.modes();
  ScriptServer srv([](Ws&) {},
                   ScriptServer::Refusal{409, R"({"error":"session 1234 is not live (exited or orphaned) — spawn a new one"})"});
  auto run = startAttach(srv, term);
  Error e = finish(*run);
  EXPECT_EQ(e.message(), "attach 1234: session 1234 is not live (exited or orphaned) — spawn a new one");
  EXPECT_EQ(run->err.str(), "");  // never attached
  EXPECT_TRUE(sameModes(before, term.modes()));
}

TEST(AttachClient, CancelledContextDetaches) {
  Terminal term;
  termios before = term.modes();
  std::promise<void> ready;
  ScriptServer srv([&](Ws& ws) {
    readText(ws);
    ready.set_value();
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  });
  auto [ctx, cancel] = withCancel(background());
  auto run = startAttach(srv, term, ctx);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  cancel();
  Error e = finish(*run);
  srv.join();
  EXPECT_OK(e);
  EXPECT_TRUE(sameModes(before, term.modes()));
}

}  // namespace
}  // namespace tv::cli
