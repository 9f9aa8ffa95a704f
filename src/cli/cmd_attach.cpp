#include "cli/cmd_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <optional>
#include <ostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cli/cmd_complete.h"
#include "cli/cmd_daemon.h"
#include "ipc/client_owner.h"
#include "ipc/records.h"
#include "session/client.h"
#include "session/wire.h"

namespace tv::cli {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kInputBlock = 1024;
constexpr std::string_view kSessionEnded = "session ended";
constexpr auto kCloseLimit = std::chrono::seconds(2);

// The terminal's mode before raw mode, put back by restore() (also from the
// destructor, so no way out leaves the terminal raw).
class RawMode {
 public:
  Error enter(int fd) {
    if (tcgetattr(fd, &saved_) != 0) return errnoError(errno);
    termios raw = saved_;
    cfmakeraw(&raw);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return errnoError(errno);
    fd_ = fd;
    return Error();
  }
  void restore() {
    if (fd_ < 0) return;
    while (tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
    fd_ = -1;
  }
  ~RawMode() { restore(); }

 private:
  int fd_ = -1;
  termios saved_{};
};

// The window size of the terminal, when it has one.
std::optional<session::ResizeMsg> windowSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return session::ResizeMsg{ws.ws_col, ws.ws_row};
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return errnoError(n < 0 ? errno : EIO);
  }
  return Error();
}

struct WsAddress {
  std::string host, port, target;
};

// "ws://host[:port][/path]"; the daemon listens on a plain loopback address.
std::optional<WsAddress> splitWsURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  WsAddress a;
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::size_t colon = authority.rfind(':');
  a.host = std::string(authority.substr(0, colon));
  a.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  if (a.host.empty() || a.port.empty()) return std::nullopt;
  return a;
}

enum class Outcome { Detach, SessionEnded, Failed };

struct PumpResult {
  Outcome kind = Outcome::Detach;
  Error err;
};

// One attachment. Everything that touches the WebSocket runs on the io
// context of the calling thread; the input thread only posts to it.
class Attachment {
 public:
  explicit Attachment(const AttachTarget& t) : t_(t), ws_(ioc_), winch_(ioc_, SIGWINCH), close_timer_(ioc_) {}

  Error dial(const Ctx& ctx, const std::string& host, const std::string& port, const std::string& target) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string bearer = "Bearer " + t_.token;
    ws_.set_option(websocket::stream_base::decorator(
        [bearer](websocket::request_type& req) { req.set(http::field::authorization, bearer); }));
    ws_.read_message_max(kAttachMessageLimit);

    // The handshake runs on this thread's io context; the context's end
    // aborts it by closing the socket.
    beast::error_code result;
    websocket::response_type res;
    tcp::resolver resolver(ioc_);
    uint64_t cancel_id = ctx->onCancel([this] {
      net::post(ioc_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
      });
    });
    std::string hostHeader = host + ":" + port;
    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
      if (ec) {
        result = ec;
        ioc_.stop();
        return;
      }
      beast::get_lowest_layer(ws_).async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) {
          result = ec2;
          ioc_.stop();
          return;
        }
        // The websocket's own time limits apply from here on.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.async_handshake(res, hostHeader, target, [&](beast::error_code ec3) {
          result = ec3;
          // Stopped rather than run dry: the stream's timers stay armed.
          ioc_.stop();
        });
      });
    });
    ioc_.run();
    ioc_.restart();
    ctx->removeCallback(cancel_id);
    if (ctx->done()) return wrap(ctx->err(), "attach {}", t_.sid);
    if (!result) return Error();
    if (result == websocket::error::upgrade_declined) {
      ipc::ErrorResponse er;
      if (ipc::decodeTextInto(res.body(), er).ok() && !er.error.empty())
        return errorf("attach {}: {}", t_.sid, er.error);
      return errorf("attach {}: daemon answered {} {}", t_.sid, res.result_int(), std::string(res.reason()));
    }
    return errorf("attach {}: {}", t_.sid, result.message());
  }

  // Runs the pumps until the first result, then closes with "detach".
  PumpResult run(const Ctx& ctx) {
    if (auto size = windowSize(t_.in_fd)) send(ipc::encode(*size), false);
    if (t_.err) *t_.err << fmt::format("[attached to {} — detach with Ctrl-]]\r\n", t_.sid) << std::flush;

    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      finish({Outcome::Failed, wrap(errnoError(errno), "attach: pipe")});
    } else {
      input_ = std::thread([this] { pumpInput(); });
    }
    uint64_t cancel_id = ctx->onCancel([this] { net::post(ioc_, [this] { finish({Outcome::Detach, Error()}); }); });
    followWindow();
    readNext();
    ioc_.run();
    ctx->removeCallback(cancel_id);
    if (wake_[1] >= 0) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
    }
    if (input_.joinable()) input_.join();
    for (int& fd : wake_)
      if (fd >= 0) ::close(fd), fd = -1;
    return *result_;
  }

 private:
  void readNext() {
    if (result_) return;
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        onReadError(ec);
        return;
      }
      std::string data = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      if (Error e = writeAll(t_.out_fd, data); !e.ok()) {
        finish({Outcome::Failed, wrap(e, "write to stdout")});
        return;
      }
      readNext();
    });
  }

  void onReadError(const beast::error_code& ec) {
    if (result_) return;
    if (ec == websocket::error::closed) {
      const auto& why = ws_.reason();
      if (why.code == websocket::close_code::normal && std::string_view(why.reason.data(), why.reason.size()) == kSessionEnded) {
        finish({Outcome::SessionEnded, Error()});
      } else if (why.code == websocket::close_code::normal) {
        finish({Outcome::Detach, Error()});
      } else {
        finish({Outcome::Failed, errorf("attach {}: connection lost: closed by the daemon with code {} {}", t_.sid,
                                        static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size()))});
      }
      return;
    }
    if (ec == websocket::error::message_too_big) {
      finish({Outcome::Failed,
              errorf("attach {}: a message from the daemon is larger than {} bytes", t_.sid, kAttachMessageLimit)});
      return;
    }
    finish({Outcome::Failed, errorf("attach {}: connection lost: {}", t_.sid, ec.message())});
  }

  void followWindow() {
    winch_.async_wait([this](beast::error_code ec, int) {
      if (ec || result_) return;
      if (auto size = windowSize(t_.in_fd)) send(ipc::encode(*size), false);
      followWindow();
    });
  }

  // Queues one message; messages go out one at a time, in order.
  void send(std::string data, bool binary) {
    if (result_) return;
    outq_.push_back({std::move(data), binary});
    if (outq_.size() == 1) writeNext();
  }

  void writeNext() {
    if (outq_.empty() || result_) return;
    ws_.binary(outq_.front().binary);
    ws_.async_write(net::buffer(outq_.front().data), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (!result_) finish({Outcome::Failed, errorf("attach {}: connection lost: {}", t_.sid, ec.message())});
        return;
      }
      outq_.pop_front();
      writeNext();
    });
  }

  // The first result wins; then the close handshake, bounded in time.
  void finish(PumpResult r) {
    if (result_) return;
    result_ = std::move(r);
    beast::error_code ec;
    winch_.cancel(ec);
    if (!ws_.is_open()) {
      beast::get_lowest_layer(ws_).socket().close(ec);
      ioc_.stop();
      return;
    }
    close_timer_.expires_after(kCloseLimit);
    close_timer_.async_wait([this](beast::error_code e) {
      if (e) return;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      ioc_.stop();
    });
    ws_.async_close(websocket::close_reason(websocket::close_code::normal, "detach"), [this](beast::error_code) {
      beast::error_code ignored;
      close_timer_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      ioc_.stop();
    });
  }

  // The input thread: blocks of at most 1024 bytes; Ctrl-] anywhere in a
  // block detaches and drops the whole block.
  void pumpInput() {
    char buf[kInputBlock];
    for (;;) {
      pollfd fds[2] = {{t_.in_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        post({Outcome::Failed, wrap(errnoError(errno), "read stdin")});
        return;
      }
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(t_.in_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        post({Outcome::Failed, n == 0 ? Error("read stdin: end of input") : wrap(errnoError(errno), "read stdin")});
        return;
      }
      std::string block(buf, static_cast<std::size_t>(n));
      if (block.find(static_cast<char>(kDetachByte)) != std::string::npos) {
        post({Outcome::Detach, Error()});
        return;
      }
      net::post(ioc_, [this, block = std::move(block)]() mutable { send(std::move(block), true); });
    }
  }

  void post(PumpResult r) {
    net::post(ioc_, [this, r = std::move(r)]() mutable { finish(std::move(r)); });
  }

  struct Outgoing {
    std::string data;
    bool binary = false;
  };

  const AttachTarget& t_;
  net::io_context ioc_{1};
  websocket::stream<beast::tcp_stream> ws_;
  net::signal_set winch_;
  net::steady_timer close_timer_;
  beast::flat_buffer rbuf_;
  // Touched only on the io context's thread.
  std::deque<Outgoing> outq_;
  std::optional<PumpResult> result_;
  std::thread input_;
  int wake_[2] = {-1, -1};
};

}  // namespace

Error runAttach(const Ctx& ctx, const AttachTarget& t) {
  auto addr = splitWsURL(t.url);
  if (!addr) return errorf("attach {}: bad daemon address {}", t.sid, t.url);
  auto& [host, port, target] = *addr;

  // The token goes only to a listener of this user.
  if (host == "127.0.0.1" || host == "localhost") {
    if (Error e = ipc::checkListenerOwner(std::atoi(port.c_str())); !e.ok()) return wrap(e, "attach {}", t.sid);
  }

  RawMode raw;
  if (Error e = raw.enter(t.in_fd); !e.ok()) return wrap(e, "enter raw mode");

  PumpResult res;
  {
    Attachment a(t);
    if (Error e = a.dial(ctx, host, port, target); !e.ok()) {
      raw.restore();
      return e;
    }
    res = a.run(ctx);
  }  // the connection is gone before the terminal is restored
  raw.restore();
  if (res.kind == Outcome::SessionEnded) {
    if (t.err) *t.err << fmt::format("\r\n[session {} ended — the agent exited]\r\n", t.sid) << std::flush;
    return Error();
  }
  if (t.err) *t.err << fmt::format("\r\n[detached from {}]\r\n", t.sid) << std::flush;
  return res.err;
}

std::unique_ptr<Command> newAttachCmd() {
  auto cmd = std::make_unique<Command>("attach <sid>", "Attach this terminal to a live session (detach: Ctrl-])");
  cmd->args = exactArgs(1);
  cmd->complete = completeSessions(true);
  cmd->run = [](Invocation& inv) -> Error {
    // Before any daemon is contacted or started.
    if (!::isatty(STDIN_FILENO)) return Error(std::string(kAttachNeedsTerminal));
    auto c = client(inv.ctx);
    if (!c) return c.error();
    AttachTarget t;
    t.sid = inv.args[0];
    t.url = session::attachURL(*c, t.sid);
    t.token = c->Token();
    t.in_fd = STDIN_FILENO;
    t.out_fd = STDOUT_FILENO;
    t.err = &inv.err;
    return runAttach(inv.ctx, t);
  };
  return cmd;
}

}  // namespace tv::cli
