#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/timer_seam.h"
#include "http/ws_internal.h"

namespace tv::http {

const Error ErrWsTooBig = Error::sentinel("websocket message too big");

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsRuntime::Impl {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
  std::mutex mu;  // guards started, stopped
  bool started = false;
  bool stopped = false;

  bool ensureStarted() {
    std::lock_guard<std::mutex> g(mu);
    if (stopped) return false;
    if (!started) {
      started = true;
      thread = std::thread([this] { ioc.run(); });
    }
    return true;
  }
};

// A TCP socket whose WebSocket teardown reads what the peer still sends
// until it closes. Beast's own teardown for a TCP socket reads one piece and
// closes, so a peer still sending (a message over the limit, refused at its
// frame header) met a reset connection in place of the close frame sent to it.
class DrainingSocket : public tcp::socket {
 public:
  DrainingSocket(tcp::socket&& s, std::chrono::milliseconds teardown_limit)
      : tcp::socket(std::move(s)), teardown_limit_(teardown_limit) {}
  std::chrono::milliseconds teardownLimit() const { return teardown_limit_; }

 private:
  std::chrono::milliseconds teardown_limit_;
};

// How long a teardown waits for the peer to close after the close frame
// (TELLVANE_TEST_WS_TEARDOWN_MS), and the most it reads meanwhile: a peer
// that goes on sending past that is cut off.
constexpr auto kTeardownLimit = std::chrono::seconds(10);
constexpr std::size_t kTeardownReadLimit = 16 << 20;

// Found by Beast (by argument lookup) for the stream's teardown: the server
// shuts its sending side, reads and drops until the peer's end of stream or
// kTeardownLimit, then closes the socket.
template <class Handler>
void async_teardown(beast::role_type role, DrainingSocket& s, Handler&& handler) {
  struct Op : std::enable_shared_from_this<Op> {
    Op(DrainingSocket& sock, beast::role_type r, std::decay_t<Handler> h)
        : s(sock), role(r), timer(sock.get_executor()), handler(std::move(h)) {}
    DrainingSocket& s;
    beast::role_type role;
    net::steady_timer timer;
    std::decay_t<Handler> handler;
    std::array<char, 16 * 1024> buf{};
    std::size_t drained = 0;
    void start() {
      beast::error_code ec;
      if (role == beast::role_type::server) s.shutdown(net::socket_base::shutdown_send, ec);
      timer.expires_after(s.teardownLimit());
      timer.async_wait([self = this->shared_from_this()](beast::error_code e) {
        beast::error_code ignored;
        if (!e) self->s.cancel(ignored);
      });
      read();
    }
    void read() {
      // The peer's end, a reset, or the time limit: the socket is closed
      // either way, which is all the teardown owes its caller.
      s.async_read_some(net::buffer(buf), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained += n;
        if (!ec && self->drained <= kTeardownReadLimit) return self->read();
        self->finish();
      });
    }
    void finish() {
      timer.cancel();
      beast::error_code ignored;
      if (role == beast::role_type::client) s.shutdown(net::socket_base::shutdown_send, ignored);
      s.close(ignored);
      net::post(s.get_executor(), beast::bind_front_handler(std::move(handler), beast::error_code()));
    }
  };
  std::make_shared<Op>(s, role, std::forward<Handler>(handler))->start();
}

// The blocking form, which nothing here calls: Beast's own for TCP.
inline void teardown(beast::role_type role, DrainingSocket& s, beast::error_code& ec) {
  websocket::teardown(role, static_cast<tcp::socket&>(s), ec);
}

namespace {

// The most a read past Beast's own limit asks for at once.
constexpr std::size_t kOwnLimitPiece = 64 * 1024;

// Completion of one asynchronous operation, waited for by the calling thread.
struct Completion {
  std::mutex mu;  // guards done, ec, bytes
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::size_t bytes = 0;

  // Notifies under the lock: the waiter owns this object on its stack and
  // may destroy it as soon as it sees `done`, so the condition variable must
  // not be touched once the lock is released.
  void finish(beast::error_code e, std::size_t n) {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    ec = e;
    bytes = n;
    cv.notify_all();
  }
  // Waits for completion; when `ctx` ends first, runs `abort` once and keeps
  // waiting (the operation refers to memory of the caller). Returns true
  // when the context ended.
  bool wait(const Ctx& ctx, const std::function<void()>& abort) {
    std::unique_lock<std::mutex> lk(mu);
    Error e = waitUntil(ctx, lk, cv, [&] { return done; });
    if (e.ok()) return false;
    lk.unlock();
    abort();
    lk.lock();
    cv.wait(lk, [&] { return done; });
    return true;
  }
};

Error wsError(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
    return ErrClosed;
  return Error(ec.message());
}

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(net::io_context& ioc, tcp::socket sock, Ctx ctx)
      : ioc_(ioc), ws_(std::move(sock), timerSeam("WS_TEARDOWN", std::chrono::milliseconds(kTeardownLimit))),
        ctx_(std::move(ctx)) {}

  ~BeastWebSocket() override {
    if (cancel_id_) ctx_->removeCallback(cancel_id_);
    Completion c;
    net::post(ioc_, [this, &c] {
      if (pump_) {  // an idle pump whose queue never ended: it is told nothing more
        pump_->done = true;
        pump_->q->onChange(nullptr);
        pump_.reset();
      }
      beast::error_code ec;
      ws_.next_layer().close(ec);
      c.finish(ec, 0);
    });
    std::unique_lock<std::mutex> lk(c.mu);
    c.cv.wait(lk, [&] { return c.done; });
  }

  Error handshake(const BeastRequest& req, const WebSocketOptions& opts) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Beast's limit reads the length each frame header announces: a message
    // said to be longer fails the connection with 1009 at its header, before
    // any of it is read, and the teardown reads away what the peer still
    // sends. A caller that closes on its own also gets what arrived counted
    // here, piece by piece, so that no more than the limit is ever held.
    // A caller that keeps the close to itself has no limit at the header.
    const bool header_limit = !opts.caller_closes_too_big || opts.too_big_closes_at_header;
    ws_.read_message_max(header_limit ? opts.read_limit : 0);
    if (opts.caller_closes_too_big) own_limit_ = opts.read_limit;
    Completion c;
    net::post(ioc_, [this, &req, &c] { ws_.async_accept(req, [&c](beast::error_code ec) { c.finish(ec, 0); }); });
    if (c.wait(ctx_, [this] { abortSocket(); })) return ctx_->err();
    if (c.ec) return Error("websocket handshake: " + c.ec.message());
    // Once accepted, the request's end (client gone, forced server close)
    // tears the socket down so that blocked calls return.
    cancel_id_ = ctx_->onCancel([this] { abortSocket(); });
    return Error();
  }

  Result<WsMessage> read(const Ctx& ctx) override { return read(ctx, nullptr); }

  Result<WsMessage> read(const Ctx& ctx, const std::function<bool(WsMessage&)>& take) override {
    std::lock_guard<std::mutex> g(read_mu_);
    // The whole read, its pieces and the messages `take` takes included, runs
    // on the I/O thread; the caller wakes once, for the message it gets.
    Reading r(take);
    net::post(ioc_, [this, &r] { readNext(r); });
    if (r.done.wait(ctx, [this] { abortSocket(); })) return fail(ctx->err());
    if (r.too_big || r.done.ec == websocket::error::message_too_big) return fail(ErrWsTooBig);
    if (r.done.ec) return fail(wsError(r.done.ec));
    return std::move(r.msg);
  }

  Error write(std::string_view data, bool binary) override {
    std::lock_guard<std::mutex> g(write_mu_);
    Completion c;
    net::post(ioc_, [this, data, binary, &c] {
      ws_.binary(binary);
      ws_.async_write(net::buffer(data.data(), data.size()),
                      [&c](beast::error_code ec, std::size_t n) { c.finish(ec, n); });
    });
    if (c.wait(ctx_, [this] { abortSocket(); })) return ctx_->err();
    return c.ec ? wsError(c.ec) : Error();
  }

  void pump(std::shared_ptr<OutQueue> q, std::chrono::milliseconds limit,
            std::function<void(PumpEnd)> ended) override {
    net::post(ioc_, [this, q = std::move(q), limit, ended = std::move(ended)]() mutable {
      auto p = std::make_shared<Pump>(ioc_);
      p->q = q;
      p->limit = limit;
      p->ended = std::move(ended);
      pump_ = p;
      // A queue told of a change posts the next step here. The step finds
      // the pump through pump_'s own reference only, so one that runs after
      // the pump's end (or the WebSocket's) does nothing.
      std::weak_ptr<Pump> weak = p;
      q->onChange([this, weak, ioc = &ioc_] {
        net::post(*ioc, [this, weak] {
          if (auto live = weak.lock(); live && !live->done) pumpNext(live);
        });
      });
      pumpNext(p);
    });
  }

  Error close(int code, std::string_view reason) override {
    std::lock_guard<std::mutex> g(write_mu_);
    Completion c;
    std::string why(reason);
    net::post(ioc_, [this, code, &why, &c] {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), why);
      ws_.async_close(cr, [&c](beast::error_code ec) { c.finish(ec, 0); });
    });
    if (c.wait(ctx_, [this] { abortSocket(); })) return ctx_->err();
    return c.ec && c.ec != websocket::error::closed ? wsError(c.ec) : Error();
  }

 private:
  // One read() in progress: touched on the I/O thread until `done` finishes.
  struct Reading {
    explicit Reading(const std::function<bool(WsMessage&)>& t) : take(t) {}
    const std::function<bool(WsMessage&)>& take;
    beast::flat_buffer buf;
    WsMessage msg;
    bool too_big = false;
    Completion done;
  };

  // Reads the next frame of `r` (I/O thread only).
  void readNext(Reading& r) {
    auto piece = [this, &r](beast::error_code ec, std::size_t n) {
      if (ec) return r.done.finish(ec, n);
      if (own_limit_ && r.buf.size() > *own_limit_) {
        r.too_big = true;
        return r.done.finish(ec, n);
      }
      if (!ws_.is_message_done()) return readNext(r);
      r.msg.binary = ws_.got_binary();
      r.msg.data = beast::buffers_to_string(r.buf.data());
      r.buf.clear();
      if (r.take && r.take(r.msg)) return readNext(r);
      r.done.finish(ec, n);
    };
    if (!own_limit_) {
      ws_.async_read(r.buf, std::move(piece));
      return;
    }
    // Never more than one byte past the limit is held.
    const std::size_t room = std::min(kOwnLimitPiece, *own_limit_ + 1 - r.buf.size());
    ws_.async_read_some(r.buf, room, std::move(piece));
  }

  void abortSocket() {
    net::post(ioc_, [this] { abortNow(); });
  }

  // I/O thread only.
  void abortNow() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().cancel(ec);
  }

  // One pump(): touched on the I/O thread only.
  struct Pump {
    explicit Pump(net::io_context& ioc) : timer(ioc) {}
    std::shared_ptr<OutQueue> q;
    std::chrono::milliseconds limit{};
    std::function<void(PumpEnd)> ended;
    net::steady_timer timer;                     // the limit of the send under way
    std::shared_ptr<const std::string> sending;  // that send's message
    uint64_t sends = 0;
    bool done = false;
  };

  // Sends the next item unless one is being sent; ends the pump when the
  // queue says so.
  void pumpNext(const std::shared_ptr<Pump>& p) {
    if (p->done || p->sending) return;
    std::optional<std::shared_ptr<const std::string>> item = p->q->tryPop();
    if (p->q->dropped() > 0) return endPump(p, PumpEnd::kDropped);
    if (!item) {
      // Closed once drained; an item queued just before the close is still
      // sent, by the step its push posted.
      if (p->q->closed() && p->q->size() == 0) endPump(p, PumpEnd::kClosed);
      return;
    }
    p->sending = std::move(*item);
    const uint64_t n = ++p->sends;
    p->timer.expires_after(p->limit);
    p->timer.async_wait([this, p, n](beast::error_code ec) {
      if (!ec && !p->done && p->sends == n && p->sending) abortNow();  // fails the send
    });
    ws_.binary(true);
    ws_.async_write(net::buffer(*p->sending), [this, p](beast::error_code ec, std::size_t) {
      p->sending.reset();
      p->timer.cancel();
      if (ec) return endPump(p, PumpEnd::kFailed);
      pumpNext(p);
    });
  }

  void endPump(const std::shared_ptr<Pump>& p, PumpEnd why) {
    p->done = true;
    p->q->onChange(nullptr);
    if (pump_ == p) pump_.reset();
    if (why == PumpEnd::kFailed) abortNow();
    auto ended = std::move(p->ended);
    ended(why);
  }

  net::io_context& ioc_;
  websocket::stream<DrainingSocket> ws_;  // touched only on the io thread
  Ctx ctx_;
  uint64_t cancel_id_ = 0;
  std::optional<std::size_t> own_limit_;  // the read limit when this side counts it
  std::shared_ptr<Pump> pump_;            // the pump under way (I/O thread only)
  std::mutex read_mu_;   // one read at a time
  std::mutex write_mu_;  // one write (or close) at a time
};

}  // namespace

WsRuntime::WsRuntime() : impl_(std::make_unique<Impl>()) {}

WsRuntime::~WsRuntime() { stop(); }

void WsRuntime::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    t = std::move(impl_->thread);
  }
  impl_->guard.reset();
  impl_->ioc.stop();
  if (t.joinable()) t.join();
}

Result<std::unique_ptr<WebSocket>> WsRuntime::accept(int fd, const BeastRequest& req, const Ctx& ctx,
                                                     const WebSocketOptions& opts) {
  if (!impl_->ensureStarted()) {
    ::close(fd);
    return fail(Error("websocket: server is closed"));
  }
  beast::error_code ec;
  tcp::socket sock(impl_->ioc);
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error("websocket: " + ec.message()));
  }
  auto ws = std::make_unique<BeastWebSocket>(impl_->ioc, std::move(sock), ctx);
  if (Error e = ws->handshake(req, opts); !e.ok()) return fail(e);
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace tv::http
