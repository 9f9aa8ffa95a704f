#include "cli/cmd_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cli/cmd_complete.h"
#include "cli/cmd_daemon.h"
#include "http/ws_client.h"
#include "ipc/client_owner.h"
#include "ipc/records.h"
#include "session/client.h"
#include "session/wire.h"

namespace tv::cli {

namespace {

constexpr std::size_t kInputBlock = 1024;
constexpr std::string_view kSessionEnded = "session ended";
constexpr auto kCloseLimit = std::chrono::seconds(2);
// What an agent may have left switched on in the user's terminal, switched
// off: its alternate screen, a hidden cursor, mouse reporting (click, drag,
// motion, SGR coordinates), bracketed paste, application cursor keys, and
// colours.
constexpr std::string_view kTerminalReset =
    "\x1b[?1049l\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1l\x1b[0m";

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

Error writeAllWaiting(int fd, std::string_view data) {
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

// One attachment. Everything runs on the WebSocket's loop, on the calling
// thread: the terminal's input, the session's output and the signals.
class Attachment {
 public:
  explicit Attachment(const AttachTarget& t) : t_(t) {}

  Error dial(const Ctx& ctx, const std::string& host, const std::string& port, const std::string& target) {
    std::optional<http::WsClient::Refusal> refusal;
    Error e = ws_.connect(ctx, {host, port, target, "Bearer " + t_.token, kAttachMessageLimit}, &refusal);
    if (ctx->done()) return wrap(ctx->err(), "attach {}", t_.sid);
    if (e.ok()) return Error();
    if (refusal) {
      ipc::ErrorResponse er;
      if (ipc::decodeTextInto(refusal->body, er).ok() && !er.error.empty())
        return errorf("attach {}: {}", t_.sid, er.error);
      return errorf("attach {}: daemon answered {} {}", t_.sid, refusal->status, refusal->reason);
    }
    return errorf("attach {}: {}", t_.sid, e.message());
  }

  // Runs the pumps until the first result, then closes with "detach".
  PumpResult run(const Ctx& ctx) {
    ws_.onWriteError([this](const std::string& why) {
      finish({Outcome::Failed, errorf("attach {}: connection lost: {}", t_.sid, why)});
    });
    // Followed from before the size is first read, so no change is missed.
    ws_.onSignal(SIGWINCH, [this] {
      if (auto size = windowSize(t_.in_fd)) ws_.send(ipc::encode(*size), false);
    });
    if (auto size = windowSize(t_.in_fd)) ws_.send(ipc::encode(*size), false);
    if (t_.err) *t_.err << fmt::format("[attached to {} — detach with Ctrl-]]\r\n", t_.sid) << std::flush;

    // Keystrokes are read and sent on the loop's own thread, as soon as the
    // terminal has them.
    ws_.onReadable(t_.in_fd, [this] { return takeInput(); });
    uint64_t cancel_id = ctx->onCancel([this] { ws_.post([this] { finish({Outcome::Detach, Error()}); }); });
    ws_.readAll([this](std::string data) { return onMessage(data); },
                [this](const http::WsClient::ReadEnd& end) { onReadEnd(end); });
    ws_.run();
    ctx->removeCallback(cancel_id);
    return *result_;
  }

 private:
  bool onMessage(std::string_view data) {
    if (Error e = writeAllWaiting(t_.out_fd, data); !e.ok()) {
      finish({Outcome::Failed, wrap(e, "write to stdout")});
      return false;
    }
    return true;
  }

  void onReadEnd(const http::WsClient::ReadEnd& end) {
    if (result_) return;
    using Kind = http::WsClient::ReadEnd::Kind;
    switch (end.kind) {
      case Kind::Closed:
        if (end.close_code == http::WsClient::kCloseNormal && end.close_reason == kSessionEnded) {
          finish({Outcome::SessionEnded, Error()});
        } else if (end.close_code == http::WsClient::kCloseNormal) {
          finish({Outcome::Detach, Error()});
        } else {
          finish({Outcome::Failed, errorf("attach {}: connection lost: closed by the daemon with code {} {}", t_.sid,
                                          end.close_code, end.close_reason)});
        }
        return;
      case Kind::TooBig:
        finish({Outcome::Failed,
                errorf("attach {}: a message from the daemon is larger than {} bytes", t_.sid, kAttachMessageLimit)});
        return;
      case Kind::Failed:
        finish({Outcome::Failed, errorf("attach {}: connection lost: {}", t_.sid, end.error)});
        return;
    }
  }

  // The first result wins; then the close handshake, bounded in time.
  void finish(PumpResult r) {
    if (result_) return;
    result_ = std::move(r);
    ws_.close("detach", kCloseLimit);
  }

  // One read of the terminal (at most 1024 bytes), sent at once; Ctrl-]
  // anywhere in it detaches and drops the whole block. False once input ends.
  bool takeInput() {
    char buf[kInputBlock];
    ssize_t n = ::read(t_.in_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      finish({Outcome::Failed, n == 0 ? Error("read stdin: end of input") : wrap(errnoError(errno), "read stdin")});
      return false;
    }
    std::string block(buf, static_cast<std::size_t>(n));
    if (block.find(static_cast<char>(kDetachByte)) != std::string::npos) {
      finish({Outcome::Detach, Error()});
      return false;
    }
    ws_.send(std::move(block), true);
    return true;
  }

  const AttachTarget& t_;
  http::WsClient ws_;
  // Touched only on the loop's thread.
  std::optional<PumpResult> result_;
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
  (void)writeAllWaiting(t.out_fd, kTerminalReset);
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
