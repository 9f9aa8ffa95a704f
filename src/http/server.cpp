#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/text.h"
#include "http/failure_burst.h"
#include "http/frame_guard.h"
#include "http/peer_watch.h"
#include "http/ws_internal.h"

namespace tv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;

const Error ErrServerClosed = Error::sentinel("http: Server closed");

// ---------------------------------------------------------------- Listener

Listener::~Listener() { close(); }

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Listener::addr() const { return fmt::format("127.0.0.1:{}", port_); }

Result<Listener> Listener::listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(errnoError(), "socket"));
  // SO_REUSEADDR only lets a restarted daemon bind past TIME_WAIT; unlike
  // SO_REUSEPORT it never lets two listeners share the port.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = errnoError();
    ::close(fd);
    return fail(e);
  }
  if (::listen(fd, 1024) != 0) {
    Error e = errnoError();
    ::close(fd);
    return fail(e);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Listener l;
  l.fd_ = fd;
  l.port_ = ntohs(sa.sin_port);
  return l;
}

// ------------------------------------------------------------ socket stream

namespace {

// A Beast SyncReadStream/SyncWriteStream over a non-blocking socket: every
// operation waits with poll() up to its deadline, and writes never raise
// SIGPIPE.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  void setReadDeadline(std::optional<Clock::time_point> t) { read_deadline_ = t; }
  void setWriteTimeout(std::chrono::milliseconds d) { write_timeout_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = bhttp::error::end_of_stream;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        if (!waitFor(POLLIN, read_deadline_, ec)) return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      return writeOnce(b.data(), b.size(), ec);
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Writes everything or fails.
  Error writeAll(std::string_view data) {
    std::optional<Clock::time_point> dl;
    if (write_timeout_.count() > 0) dl = Clock::now() + write_timeout_;
    while (!data.empty()) {
      beast::error_code ec;
      std::size_t n = writeOnce(data.data(), data.size(), ec, dl);
      if (ec) return Error("write: " + ec.message());
      data.remove_prefix(n);
    }
    return Error();
  }

  // Waits until the socket is readable; false on expiry or error.
  bool waitReadable(std::optional<Clock::time_point> dl) {
    beast::error_code ec;
    return waitFor(POLLIN, dl, ec);
  }

 private:
  std::size_t writeOnce(const void* p, std::size_t len, beast::error_code& ec,
                        std::optional<Clock::time_point> dl = std::nullopt) {
    if (!dl && write_timeout_.count() > 0) dl = Clock::now() + write_timeout_;
    for (;;) {
      ssize_t n = ::send(fd_, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!waitFor(POLLOUT, dl, ec)) return 0;
    }
  }

  bool waitFor(short what, std::optional<Clock::time_point> dl, beast::error_code& ec) {
    for (;;) {
      int ms = -1;
      if (dl) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
        if (left <= 0) {
          ec = net::error::timed_out;
          return false;
        }
        ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      }
      pollfd p{fd_, what, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
      if (r == 0) continue;  // re-check the deadline
      if (p.revents & POLLNVAL) {
        ec = net::error::bad_descriptor;
        return false;
      }
      return true;  // readiness, hang-up or error: the next call reports which
    }
  }

  int fd_;
  std::optional<Clock::time_point> read_deadline_;
  std::chrono::milliseconds write_timeout_{0};
};

std::string reasonPhrase(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header values must not break the framing: line breaks become blanks.
std::string sanitizeField(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

bool allowedHost(std::string_view host, int port) {
  std::string h = toLowerASCII(host);
  std::string p = ":";
  p += std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p;
}

// Beast reads a body only for a final "chunked"; with any other coding the
// body would be parsed as the next request, so such a request is refused
// and the connection closed. Codings we do not decode (even "gzip, chunked")
// are not implemented. Two Host fields leave the Host check ambiguous.
std::string_view framingRefusal(const bhttp::request_header<>& req) {
  std::vector<std::string> codings;
  auto [from, to] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto it = from; it != to; ++it)
    for (std::string_view c : split(std::string_view(it->value()), ",")) codings.push_back(toLowerASCII(trimSpace(c)));
  if (!codings.empty() && !(codings.size() == 1 && codings[0] == "chunked"))
    return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\nContent-Length: 48\r\n\r\n501 Not Implemented: unsupported transfer coding";
  if (req.count(bhttp::field::host) > 1)
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
  return {};
}

}  // namespace

// ------------------------------------------------------------------ state

struct Conn {
  int fd = -1;
  bool idle = true;       // between requests (guarded by State::mu)
  bool credentialed = false;  // one of its requests carried credentials (guarded by State::mu)
  bool evicted = false;       // shut down to make room at the cap (guarded by State::mu)
  Clock::time_point accepted = Clock::now();
  std::string remote;  // "a.b.c.d:port"
  std::string peer;    // who opened it, once asked (accept loop only)
  // Another user's (or no known user's) when the server asks who is at the
  // far end; its uid when known. Set at accept, never changed.
  bool stranger = false;
  std::optional<uid_t> uid;
  Ctx req_ctx;            // of the request in flight, if any (guarded by State::mu)
  CancelFn req_cancel;    // (guarded by State::mu)
  bool peer_gone = false; // the client hung up (guarded by State::mu)
};

struct Server::State {
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<Logger> log;
  PeerWatcher watcher;
  WsRuntime ws;

  mutable std::mutex mu;  // guards conns, evicted, threads, finished, shutting, closed, wake_fd
  std::condition_variable cv;
  std::set<Conn*> conns;
  std::size_t evicted = 0;  // of `conns`, those already shut down to make room
  Clock::time_point next_peer_scan;  // the earliest next look at who holds the connections
  // The thread of each connection; a thread whose connection has left
  // `conns` moves itself to `finished`, to be joined by the accept loop or
  // the destructor. None is detached: the state outlives every one.
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;
  bool shutting = false;
  bool closed = false;
  int wake_fd = -1;

  bool stopping() const {
    std::lock_guard<std::mutex> g(mu);
    return shutting || closed;
  }
  void warn(std::string_view msg) {
    if (log) log->warn(msg);
  }
  void serveConn(std::unique_ptr<Conn> conn, std::string remote, int port);
  // With mu held: whether a new connection fits under the cap, shutting
  // down the oldest idle connection without credentials to make room.
  bool makeRoom() {
    if (conns.size() - evicted < opts.max_connections) return true;
    if (!opts.credentialed) return false;
    Conn* victim = nullptr;
    for (Conn* c : conns)
      if (c->idle && !c->credentialed && !c->evicted && (!victim || c->accepted < victim->accepted)) victim = c;
    if (!victim) return false;
    victim->evicted = true;
    ++evicted;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }
  // With mu held: shuts `c` down to make room (a request in flight sees its
  // connection go and is cancelled by the watcher).
  void evict(Conn* c) {
    c->evicted = true;
    ++evicted;
    ::shutdown(c->fd, SHUT_RDWR);
  }
  // With mu held: the oldest stranger's connection without credentials,
  // whatever it is reading; null when none.
  Conn* oldestStranger() const {
    Conn* victim = nullptr;
    for (Conn* c : conns)
      if (c->stranger && !c->credentialed && !c->evicted && (!victim || c->accepted < victim->accepted))
        victim = c;
    return victim;
  }
  // With mu held, when `peer_uid` is set: whether a new connection of
  // `uid` (a stranger when `stranger`) may be accepted. A stranger at its
  // user's share is refused; past the strangers' line, or at the cap, the
  // oldest stranger's connection without credentials makes room.
  bool admit(bool stranger, std::optional<uid_t> uid) {
    std::size_t open = conns.size() - evicted;
    if (stranger) {
      std::size_t same = 0, strangers = 0;
      for (Conn* c : conns) {
        if (c->evicted || !c->stranger) continue;
        ++strangers;
        if (c->uid == uid) ++same;
      }
      if (opts.max_connections_per_peer > 0 && same >= opts.max_connections_per_peer) return false;
      const std::size_t share = opts.max_connections - std::min(opts.max_connections, opts.credentialed_reserve);
      if (strangers >= share) {
        Conn* v = oldestStranger();
        if (!v) return false;
        evict(v);
        --open;
      }
    }
    if (open < opts.max_connections) return true;
    if (Conn* v = oldestStranger()) {
      evict(v);
      return true;
    }
    return makeRoom();
  }
  // Accept loop only, without mu: whether the client of a new connection
  // from `remote` already holds its share of connections; `peer` gets its key.
  // The look costs a walk through the system's tables, so it is taken at
  // most once per `peer_scan_interval`; a newcomer between looks goes
  // uncounted until the next, which also shuts down the newest idle
  // connections without credentials of any client past its share.
  bool peerOverCap(const std::string& remote, std::string& peer) {
    if (!opts.peer_keys || opts.max_connections_per_peer == 0) return false;
    std::vector<Conn*> unknown;
    std::vector<std::string> remotes;
    {
      std::lock_guard<std::mutex> g(mu);
      if (conns.size() - evicted < opts.max_connections_per_peer) return false;
      auto now = Clock::now();
      if (now < next_peer_scan) return false;
      next_peer_scan = now + opts.peer_scan_interval;
      for (Conn* c : conns)
        if (c->peer.empty() && !c->stranger) {
          unknown.push_back(c);
          remotes.push_back(c->remote);
        }
    }
    remotes.push_back(remote);
    std::vector<std::string> keys = opts.peer_keys(remotes);
    keys.resize(remotes.size());
    peer = keys.back();
    std::lock_guard<std::mutex> g(mu);
    // Only this loop adds connections, so a pointer still in the set is the
    // connection it was when asked.
    for (std::size_t i = 0; i < unknown.size(); ++i)
      if (conns.count(unknown[i])) unknown[i]->peer = keys[i];
    std::map<std::string_view, std::vector<Conn*>> by_peer;
    for (Conn* c : conns)
      if (!c->evicted && !c->stranger && !c->peer.empty()) by_peer[c->peer].push_back(c);
    for (auto& [key, group] : by_peer) {
      if (group.size() <= opts.max_connections_per_peer) continue;
      std::sort(group.begin(), group.end(), [](Conn* a, Conn* b) { return a->accepted > b->accepted; });
      std::size_t excess = group.size() - opts.max_connections_per_peer;
      for (Conn* c : group) {
        if (excess == 0) break;
        if (!c->idle || c->credentialed) continue;
        c->evicted = true;
        ++evicted;
        ::shutdown(c->fd, SHUT_RDWR);
        --excess;
      }
    }
    if (peer.empty()) return false;
    std::size_t same = 0;
    for (Conn* c : conns)
      if (!c->evicted && !c->stranger && c->peer == peer) ++same;
    return same >= opts.max_connections_per_peer;
  }
  // Joins the threads that have finished.
  void reapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> g(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }
};

namespace {

class Reply;

// Body reader over the parser of the request in flight.
class ParserBody final : public BodySource {
 public:
  ParserBody(FdStream& s, beast::flat_buffer& b, bhttp::request_parser<bhttp::buffer_body>& p, Reply& rep)
      : stream_(s), buf_(b), parser_(p), reply_(rep) {}
  Result<std::size_t> readSome(std::string& out, std::size_t max) override;
  void closeAfterReply() override;
  bool failed() const { return failed_; }

 private:
  FdStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Reply& reply_;
  bool failed_ = false;
};

class Reply final : public ResponseWriter {
 public:
  Reply(Server::State& st, FdStream& s, int fd, bool head, bool keep_alive, bool expect_continue, BeastRequest& req)
      : st_(st), stream_(s), fd_(fd), head_(head), keep_alive_(keep_alive), expect_continue_(expect_continue),
        req_(req) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) {
      if (!hijacked_) st_.warn("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  Error write(std::string_view data) override {
    if (hijacked_) return Error("http: connection has been hijacked");
    if (broken_) return broken_err_;
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed(status_)) return Error("http: request method or response status code does not allow body");
    if (head_) {
      head_len_ += data.size();
      return Error();
    }
    buf_.append(data);
    if (buf_.size() >= kBufferCap) return sendBuffered();
    return Error();
  }

  Error flush() override {
    if (hijacked_) return Error();
    if (broken_) return broken_err_;
    if (status_ == 0) writeHeader(200);
    return sendBuffered();
  }

  bool headerSent() const override { return header_sent_; }
  int status() const override { return status_; }
  void setWriteTimeout(std::chrono::milliseconds d) override { stream_.setWriteTimeout(d); }

  Result<std::unique_ptr<WebSocket>> upgradeWebSocket(Request& r, const WebSocketOptions& opts) override {
    if (header_sent_ || hijacked_) return fail(Error("websocket: response already started"));
    if (!beast::websocket::is_upgrade(req_)) {
      writePlainError(*this, 400, "Bad Request");
      return fail(Error("websocket: not a websocket handshake"));
    }
    hijacked_ = true;
    if (on_hijack) on_hijack();
    int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(wrap(errnoError(), "websocket: dup"));
    return st_.ws.accept(fd, req_, r.ctx, opts);
  }

  // The end of the handler: completes the reply. False when the connection
  // cannot carry another request.
  bool finish() {
    if (hijacked_) return false;
    if (broken_) return false;
    if (status_ == 0) writeHeader(200);
    if (!header_sent_) {
      if (!headers_.has("Content-Length") && bodyAllowed(status_))
        headers_.set("Content-Length", std::to_string(head_ ? head_len_ : buf_.size()));
      std::string out = headerBlock(false);
      if (!head_) out += buf_;
      buf_.clear();
      if (!send(out)) return false;
    } else if (chunked_) {
      std::string out;
      if (!buf_.empty()) appendChunk(out, buf_);
      buf_.clear();
      out += "0\r\n\r\n";
      if (!send(out)) return false;
    } else {
      if (!buf_.empty() && !send(buf_)) return false;
      buf_.clear();
      if (declared_length_ >= 0 && sent_body_ != declared_length_) return false;
    }
    return keep_alive_ && !close_;
  }

  void markClose() { close_ = true; }
  bool closing() const { return close_; }
  bool hijacked() const { return hijacked_; }

  // Sends "100 Continue" once, before the body is first read.
  bool sendContinue() {
    if (!expect_continue_ || continue_sent_ || header_sent_) return true;
    continue_sent_ = true;
    return stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n").ok();
  }
  bool continueOwed() const { return expect_continue_ && !continue_sent_; }

  std::function<void()> on_hijack;

 private:
  static constexpr std::size_t kBufferCap = 64 * 1024;

  std::string headerBlock(bool chunked) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    if (!headers_.has("Content-Type") && bodyAllowed(status_) && !buf_.empty())
      headers_.set("Content-Type", sniffType(buf_));
    // Here, where every reply passes: a page served by any route (the static
    // tree under /assets/ too) cannot be framed unless its handler said so.
    guardHTMLFraming(headers_);
    if (chunked) headers_.set("Transfer-Encoding", "chunked");
    if (st_.stopping()) close_ = true;
    if (close_ || !keep_alive_) headers_.set("Connection", "close");
    for (const auto& [k, v] : headers_.all()) {
      out += sanitizeField(k);
      out += ": ";
      out += sanitizeField(v);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  static std::string sniffType(std::string_view b) {
    std::string_view t = trimSpace(b.substr(0, 512));
    if (t.starts_with("<")) return "text/html; charset=utf-8";
    if (validUTF8(b.substr(0, 512))) return "text/plain; charset=utf-8";
    return "application/octet-stream";
  }

  static void appendChunk(std::string& out, std::string_view data) {
    out += fmt::format("{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
  }

  Error sendBuffered() {
    std::string out;
    if (!header_sent_) {
      header_sent_ = true;
      auto cl = headers_.get("Content-Length");
      if (!cl.empty() || !bodyAllowed(status_) || head_) {
        if (!cl.empty()) declared_length_ = std::atoll(std::string(cl).c_str());
        chunked_ = false;
      } else {
        chunked_ = true;
      }
      out = headerBlock(chunked_);
    }
    if (!buf_.empty()) {
      if (chunked_) {
        appendChunk(out, buf_);
      } else {
        sent_body_ += static_cast<long long>(buf_.size());
        out += buf_;
      }
      buf_.clear();
    }
    if (!out.empty() && !send(out)) return broken_err_;
    return Error();
  }

  bool send(std::string_view data) {
    header_sent_ = true;
    Error e = stream_.writeAll(data);
    if (!e.ok()) {
      broken_ = true;
      broken_err_ = e;
      return false;
    }
    return true;
  }

  Server::State& st_;
  FdStream& stream_;
  int fd_;
  bool head_;
  bool keep_alive_;
  bool expect_continue_;
  BeastRequest& req_;
  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool broken_ = false;
  bool close_ = false;
  bool continue_sent_ = false;
  Error broken_err_;
  std::string buf_;
  long long declared_length_ = -1;
  long long sent_body_ = 0;
  std::size_t head_len_ = 0;
};

Result<std::size_t> ParserBody::readSome(std::string& out, std::size_t max) {
  if (failed_) return fail(Error("http: invalid Read on closed Body"));
  if (parser_.is_done() || max == 0) return std::size_t{0};
  if (!reply_.sendContinue()) {
    failed_ = true;
    return fail(Error("http: could not send 100 Continue"));
  }
  std::size_t old = out.size();
  out.resize(old + max);
  auto& body = parser_.get().body();
  body.data = out.data() + old;
  body.size = max;
  beast::error_code ec;
  bhttp::read(stream_, buf_, parser_, ec);
  std::size_t got = max - body.size;
  out.resize(old + got);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    failed_ = true;
    reply_.markClose();
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return fail(Error("unexpected EOF"));
    return fail(Error(ec.message()));
  }
  if (got == 0 && !parser_.is_done()) return readSome(out, max);
  return got;
}

void ParserBody::closeAfterReply() { reply_.markClose(); }

}  // namespace

void Server::State::serveConn(std::unique_ptr<Conn> owned, std::string remote, int port) {
  Conn& conn = *owned;
  int fd = conn.fd;
  auto conn_start = Clock::now();
  FdStream stream(fd);
  beast::flat_buffer buf;
  bool first = true;
  bool hijacked = false;
  bool unread_input = false;
  // The connection is watched once, from its first request on: a hang-up
  // cancels the request in flight, and every later one at its start.
  uint64_t watch_id = 0;
  // Nothing thrown while reading or answering may leave this thread: the
  // connection is logged and closed, and the daemon goes on.
  try {
    for (;;) {
      // Wait for the next request; the idle limit applies between requests.
      if (buf.size() == 0) {
        auto limit = first ? opts.read_header_timeout : opts.idle_timeout;
        if (!first && opts.credentialed) {
          std::lock_guard<std::mutex> g(mu);
          if (!conn.credentialed) limit = std::min(limit, opts.unauthenticated_idle_timeout);
        }
        if (!stream.waitReadable(Clock::now() + limit)) break;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        if (shutting || closed) break;
        conn.idle = false;
      }
      auto header_start = first ? conn_start : Clock::now();
      first = false;
      stream.setReadDeadline(header_start + opts.read_header_timeout);
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes + 4096, UINT32_MAX)));
      parser.body_limit(boost::none);
      beast::error_code ec;
      bool field_too_large = false;
      try {
        bhttp::read_header(stream, buf, parser, ec);
      } catch (const std::length_error&) {
        // Beast's fields store a name or value of at most 64 KiB and throw for
        // a longer one, before the header limit is looked at.
        field_too_large = true;
      }
      if (ec || field_too_large) {
        std::string_view reply;
        if (field_too_large || ec == bhttp::error::header_limit) {
          reply = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n431 Request Header Fields Too Large";
        } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                   ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
          reply = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n400 Bad Request";
        }
        if (!reply.empty()) {
          (void)stream.writeAll(reply);
          unread_input = true;  // the rest of the request must not reset the reply away
        }
        break;
      }
      stream.setReadDeadline(header_start + opts.read_timeout);
      BeastRequest& breq = parser.get();
      if (std::string_view refusal = framingRefusal(breq); !refusal.empty()) {
        (void)stream.writeAll(refusal);
        unread_input = true;
        break;
      }

      auto [ctx, cancel] = withCancel(background());
      Request req;
      req.method = std::string(breq.method_string());
      req.target = std::string(breq.target());
      {
        std::string_view t = req.target;
        size_t q = t.find('?');
        req.raw_path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
      }
      for (const auto& f : breq) req.headers.add(f.name_string(), f.value());
      req.remote_addr = remote;
      req.ctx = ctx;
      bool head = req.method == "HEAD";
      bool expect = equalFoldASCII(req.headers.get("Expect"), "100-continue");
      Reply reply(*this, stream, fd, head, breq.keep_alive(), expect, breq);
      ParserBody body(stream, buf, parser, reply);
      req.body = &body;

      if (watch_id == 0) {
        watch_id = watcher.add(fd, [this, &conn] {
          std::lock_guard<std::mutex> g(mu);
          conn.peer_gone = true;
          if (conn.req_cancel) conn.req_cancel();
        });
      }
      {
        std::lock_guard<std::mutex> g(mu);
        conn.req_ctx = ctx;
        conn.req_cancel = cancel;
        if (closed || conn.peer_gone) cancel();
      }
      reply.on_hijack = [&] {
        watcher.remove(watch_id, fd);
        watch_id = 0;
      };

      bool reserved = false;
      {
        bool cred = !opts.credentialed || opts.credentialed(req);
        std::lock_guard<std::mutex> g(mu);
        if (cred) conn.credentialed = true;
        std::size_t open = conns.size() - evicted;
        // The daemon's own user may use the reserve, its strangers not.
        bool own = opts.peer_uid && !conn.stranger;
        reserved = !conn.credentialed && !own &&
                   opts.max_connections - std::min(opts.max_connections, opts.credentialed_reserve) < open;
      }
      if (reserved) {
        writePlainError(reply, 503, "server busy: too many connections");
        reply.markClose();
      } else if (!allowedHost(req.headers.get("Host"), port)) {
        writePlainError(reply, 403, "403 Forbidden: invalid Host header");
        reply.markClose();
      } else if (req.raw_path.empty() || (req.raw_path[0] != '/' && req.raw_path != "*")) {
        writePlainError(reply, 400, "400 Bad Request");
        reply.markClose();
      } else {
        try {
          handler(reply, req);
        } catch (const std::exception& ex) {
          warn(fmt::format("http: panic serving {}: {}", remote, ex.what()));
          reply.markClose();
        } catch (...) {
          warn(fmt::format("http: panic serving {}", remote));
          reply.markClose();
        }
      }

      bool keep = reply.finish();
      hijacked = reply.hijacked();
      cancel();
      {
        std::lock_guard<std::mutex> g(mu);
        conn.req_ctx.reset();
        conn.req_cancel = nullptr;
        conn.idle = true;
        if (shutting || closed) keep = false;
      }
      if (!keep) {
        unread_input = !parser.is_done();
        break;
      }
      // Discard an unread body so the next request can be read; a large one,
      // or one the client waits to send, ends the connection instead.
      if (!parser.is_done()) {
        if (reply.continueOwed() || body.failed()) {
          unread_input = !reply.continueOwed();
          break;
        }
        std::string sink;
        std::size_t drained = 0;
        bool ok = true;
        while (!parser.is_done()) {
          sink.clear();
          auto n = body.readSome(sink, 64 * 1024);
          if (!n || (drained += *n) > 256 * 1024) {
            ok = false;
            break;
          }
        }
        if (!ok) {
          unread_input = true;
          break;
        }
      }
    }
  } catch (const std::exception& ex) {
    warn(fmt::format("http: connection from {} failed: {}", remote, ex.what()));
  } catch (...) {
    warn(fmt::format("http: connection from {} failed", remote));
  }
  watcher.remove(watch_id, fd);
  // Leave the set before the descriptor is closed, so that close() never
  // shuts down a number the system has already handed out again.
  {
    std::lock_guard<std::mutex> g(mu);
    conns.erase(&conn);
    if (conn.evicted) --evicted;
  }
  if (!hijacked) {
    ::shutdown(fd, SHUT_WR);
    // Closing with unread request bytes would reset the connection and could
    // destroy the reply before the client reads it: let the client see our
    // end first, and discard what it still sends: until it has been quiet
    // for half a second (a slow client may still be writing a large
    // request), five seconds at most.
    if (unread_input) {
      const auto cap = Clock::now() + 5s;
      auto until = std::min(cap, Clock::now() + 500ms);
      char sink[16384];
      while (stream.waitReadable(until) && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
        until = std::min(cap, Clock::now() + 500ms);
    }
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> g(mu);
    if (auto it = threads.find(std::this_thread::get_id()); it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
  }
  cv.notify_all();
}

// ------------------------------------------------------------------ Server

Server::Server(Handler handler, ServerOptions opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->log = opts.logger;
  st_->opts = std::move(opts);
  st_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  close();
  {
    // Every socket is shut down and every request cancelled: connections end
    // at once unless a handler is stuck. Their threads use the state, so
    // past the grace the wait goes on, said in the log.
    std::unique_lock<std::mutex> lk(st_->mu);
    if (!st_->cv.wait_for(lk, 2s, [&] { return st_->threads.empty(); })) {
      std::size_t left = st_->threads.size();
      lk.unlock();
      st_->warn(fmt::format("http: {} connections still running 2s after close; waiting for them", left));
      lk.lock();
      st_->cv.wait(lk, [&] { return st_->threads.empty(); });
    }
  }
  st_->reapFinished();
  if (st_->wake_fd >= 0) ::close(st_->wake_fd);
}

std::size_t Server::activeConnections() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return st_->conns.size();
}

Error Server::serve(Listener& l) {
  auto st = st_;
  if (Error e = st->watcher.startError(); !e.ok()) return e;
  int port = l.port();
  // A descriptor shortage lasts as long as the load that caused it: logged
  // once when it starts and once when it ends, not on every retry.
  FailureBurst acceptFailures;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->shutting || st->closed) return ErrServerClosed;
    }
    pollfd p[2] = {{l.fd(), POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return wrap(errnoError(), "poll");
    }
    if (p[1].revents) continue;  // woken by shutdown or close
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(l.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        if (acceptFailures.failed())
          st->warn(fmt::format("http: Accept error: {}; retrying in 50ms", errnoError(e)));
        std::this_thread::sleep_for(50ms);
        continue;
      }
      return wrap(errnoError(e), "accept");
    }
    if (uint64_t n = acceptFailures.succeeded(); n > 0)
      st->warn(fmt::format("http: accept works again after {} failed attempts", n));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    std::string remote = fmt::format("{}:{}", ip, ntohs(sa.sin_port));

    std::string peer;
    std::optional<uid_t> uid;
    bool stranger = false;
    bool over = false;
    if (st->opts.peer_uid) {
      // One look per accept, so that no connection goes uncounted.
      uid = st->opts.peer_uid(remote);
      stranger = !uid || *uid != st->opts.own_uid;
    }
    if (!stranger) over = st->peerOverCap(remote, peer);
    if (!over) {
      std::lock_guard<std::mutex> g(st->mu);
      over = st->opts.peer_uid ? !st->admit(stranger, uid) : !st->makeRoom();
    }
    if (over) {
      static constexpr std::string_view k503 =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\nContent-Length: 33\r\n\r\nserver busy: too many connections";
      (void)!::send(fd, k503.data(), k503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      ::close(fd);
      continue;
    }
    st->reapFinished();
    // Counted before its thread starts, so that the cap and shutdown()
    // see it at once; the thread is on record before it can finish.
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->remote = remote;
    conn->peer = std::move(peer);
    conn->stranger = stranger;
    conn->uid = uid;
    {
      std::lock_guard<std::mutex> g(st->mu);
      st->conns.insert(conn.get());
      std::thread t([s = st.get(), c = conn.release(), remote, port]() mutable {
        s->serveConn(std::unique_ptr<Conn>(c), std::move(remote), port);
      });
      st->threads.emplace(t.get_id(), std::move(t));
    }
  }
}

Error Server::shutdown(Clock::duration limit) {
  auto st = st_;
  auto deadline = Clock::now() + limit;
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->shutting = true;
    for (Conn* c : st->conns)
      if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  (void)!::write(st->wake_fd, &one, sizeof one);
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    if (st->cv.wait_until(lk, std::min(deadline, Clock::now() + 100ms), [&] { return st->conns.empty(); }))
      return Error();
    if (Clock::now() >= deadline) return ErrDeadlineExceeded;
    // Connections that went idle since the last look are closed too.
    for (Conn* c : st->conns)
      if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Server::close() {
  auto st = st_;
  std::vector<CancelFn> cancels;
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->closed = true;
    for (Conn* c : st->conns) {
      ::shutdown(c->fd, SHUT_RDWR);
      if (c->req_cancel) cancels.push_back(c->req_cancel);
    }
  }
  for (auto& c : cancels) c();
  uint64_t one = 1;
  if (st->wake_fd >= 0) (void)!::write(st->wake_fd, &one, sizeof one);
}

}  // namespace tv::http
