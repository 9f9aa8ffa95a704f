/*
 * Runs a WebSocket client on one event loop: the dial, reads, writes, signals, watched input and
 * shutdown are handlers on a single io_context, so their shared state needs no lock. connect()
 * drives the loop for the dial alone and leaves it ready for run(), which drives what is started
 * afterwards. Reading and writing each go on from their own completion, one operation at a time as
 * Beast requires. close() sets a flag that these chains check, then stops the loop after the close
 * handshake or a time limit.
 */
#include "http/ws_client.h"

#include <deque>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  struct Outgoing {
    std::string data;
    bool binary = false;
  };

  // Declared first, so destroyed last: the stream, signal set, descriptor and timer below all
  // refer to it.
  net::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::optional<net::signal_set> signals;
  std::optional<net::posix::stream_descriptor> input;  // watched, never closed by us
  net::steady_timer close_timer{ioc};
  beast::flat_buffer rbuf;
  // Everything below is touched only on the loop's thread.
  std::deque<Outgoing> outq;
  std::function<bool(std::string)> on_message;
  std::function<void(const ReadEnd&)> on_end;
  std::function<void(const std::string&)> on_write_error;
  bool closed = false;

  void readNext() {
    if (closed) return;
    ws.async_read(rbuf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        onReadError(ec);
        return;
      }
      std::string data = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      if (on_message(std::move(data))) readNext();
    });
  }

  void onReadError(const beast::error_code& ec) {
    // close() makes the pending read fail; that end is the caller's own doing and is not reported.
    if (closed) return;
    ReadEnd end;
    if (ec == websocket::error::closed) {
      const auto& why = ws.reason();
      end.kind = ReadEnd::Kind::Closed;
      end.close_code = static_cast<int>(why.code);
      end.close_reason = std::string(why.reason.data(), why.reason.size());
    } else if (ec == websocket::error::message_too_big) {
      end.kind = ReadEnd::Kind::TooBig;
    } else {
      end.kind = ReadEnd::Kind::Failed;
      end.error = ec.message();
    }
    on_end(end);
  }

  void writeNext() {
    if (outq.empty() || closed) return;
    ws.binary(outq.front().binary);
    // The buffer points into the front of the queue, so the message stays there until its write
    // completes; push_back on a deque leaves references to its elements valid.
    ws.async_write(net::buffer(outq.front().data), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (!closed && on_write_error) on_write_error(ec.message());
        // The failed message stays at the front, so the queue is never empty again and later
        // send() calls only append: writing has ended for good.
        return;
      }
      outq.pop_front();
      writeNext();
    });
  }

  void waitInput(std::function<bool()> fn) {
    input->async_wait(net::posix::stream_descriptor::wait_read,
                      [this, fn = std::move(fn)](beast::error_code ec) mutable {
                        if (ec || closed) return;
                        // One wait reports once, so it is armed again after fn. Input that fn
                        // leaves unread makes the next wait complete at once.
                        if (fn()) waitInput(std::move(fn));
                      });
  }

  // Gives the descriptor back to its owner; without release(), destroying or replacing `input`
  // would close it.
  void releaseInput() {
    if (!input) return;
    beast::error_code ec;
    input->cancel(ec);
    (void)input->release();
  }

  ~Impl() { releaseInput(); }

  void waitSignal(std::function<void()> fn) {
    signals->async_wait([this, fn = std::move(fn)](beast::error_code ec, int) mutable {
      if (ec || closed) return;
      fn();
      waitSignal(std::move(fn));
    });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

Error WsClient::connect(const Ctx& ctx, const Dial& dial, std::optional<Refusal>* refusal) {
  Impl& m = *impl_;
  m.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  if (!dial.authorization.empty()) {
    m.ws.set_option(websocket::stream_base::decorator([auth = dial.authorization](websocket::request_type& req) {
      req.set(beast::http::field::authorization, auth);
    }));
  }
  if (dial.read_limit != 0) m.ws.read_message_max(dial.read_limit);

  // The context's end aborts the dial by closing the socket on the loop.
  beast::error_code result;
  websocket::response_type res;
  tcp::resolver resolver(m.ioc);
  uint64_t cancel_id = ctx->onCancel([&m] {
    net::post(m.ioc, [&m] {
      beast::error_code ec;
      beast::get_lowest_layer(m.ws).socket().close(ec);
    });
  });
  std::string host_header = dial.host + ":" + dial.port;
  // These handlers use this function's locals by reference, which holds because each way through
  // them ends by stopping the loop, and run() below returns only then.
  resolver.async_resolve(dial.host, dial.port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
    if (ec) {
      result = ec;
      m.ioc.stop();
      return;
    }
    beast::get_lowest_layer(m.ws).async_connect(eps, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        result = ec2;
        m.ioc.stop();
        return;
      }
      // The websocket's own time limits apply from here on.
      beast::get_lowest_layer(m.ws).expires_never();
      m.ws.async_handshake(res, host_header, dial.target, [&](beast::error_code ec3) {
        result = ec3;
        // Stopped rather than run dry: the stream's timers stay armed.
        m.ioc.stop();
      });
    });
  });
  m.ioc.run();
  // A stopped io_context makes run() return at once, so without this the later run() would do
  // nothing.
  m.ioc.restart();
  ctx->removeCallback(cancel_id);
  if (!result) return Error();
  if (result == websocket::error::upgrade_declined && refusal)
    *refusal = Refusal{static_cast<int>(res.result_int()), std::string(res.reason()), res.body()};
  return Error(result.message());
}

void WsClient::readAll(std::function<bool(std::string)> on_message, std::function<void(const ReadEnd&)> on_end) {
  impl_->on_message = std::move(on_message);
  impl_->on_end = std::move(on_end);
  impl_->readNext();
}

void WsClient::send(std::string data, bool binary) {
  Impl& m = *impl_;
  if (m.closed) return;
  m.outq.push_back({std::move(data), binary});
  // Size 1 means the queue was empty and no write is under way; otherwise the current write's
  // completion sends the next message.
  if (m.outq.size() == 1) m.writeNext();
}

void WsClient::onWriteError(std::function<void(const std::string&)> on_error) {
  impl_->on_write_error = std::move(on_error);
}

void WsClient::onSignal(int signo, std::function<void()> fn) {
  Impl& m = *impl_;
  if (m.closed) return;
  // emplace() destroys an earlier set, whose pending wait then ends with an error: one signal is
  // watched at a time.
  m.signals.emplace(m.ioc, signo);
  m.waitSignal(std::move(fn));
}

void WsClient::onReadable(int fd, std::function<bool()> fn) {
  Impl& m = *impl_;
  if (m.closed) return;
  m.releaseInput();
  m.input.emplace(m.ioc, fd);
  m.waitInput(std::move(fn));
}

void WsClient::post(std::function<void()> fn) { net::post(impl_->ioc, std::move(fn)); }

void WsClient::close(std::string_view reason, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  if (m.closed) return;
  m.closed = true;
  beast::error_code ec;
  if (m.signals) m.signals->cancel(ec);
  m.releaseInput();
  // Without an open stream there is no close handshake to wait for. If run() has not been called
  // yet, the stop makes it return immediately.
  if (!m.ws.is_open()) {
    beast::get_lowest_layer(m.ws).socket().close(ec);
    m.ioc.stop();
    return;
  }
  // Whichever ends first, the limit or the close handshake, closes the socket and stops the loop;
  // a cancelled timer reports an error and does nothing.
  m.close_timer.expires_after(limit);
  m.close_timer.async_wait([&m](beast::error_code e) {
    if (e) return;
    beast::error_code ignored;
    beast::get_lowest_layer(m.ws).socket().close(ignored);
    m.ioc.stop();
  });
  m.ws.async_close(websocket::close_reason(websocket::close_code::normal, std::string(reason)),
                   [&m](beast::error_code) {
                     beast::error_code ignored;
                     m.close_timer.cancel();
                     beast::get_lowest_layer(m.ws).socket().close(ignored);
                     m.ioc.stop();
                   });
}

void WsClient::run() { impl_->ioc.run(); }

}  // namespace tv::http
