/*
 * Wraps Beast's blocking WebSocket stream so that both ends of a connection look the same:
 * connectWs dials and upgrades, WsScriptServer accepts and upgrades, and each then hands its Impl
 * to a WsPeer. Reads turn Beast's error codes into a WsEnd, while writes and closes report only
 * success. The server's thread fills the target, headers and failure text without a lock, so they
 * may be read only once that thread has been joined.
 */
#include "support/ws_peer.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tv::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

bool wsPeerSameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string WsRead::describe() const {
  if (!end) return std::to_string(data.size()) + (binary ? "-byte binary message" : "-byte text message");
  switch (end->kind) {
    case WsEnd::Kind::Closed:
      return "closed by the peer with " + std::to_string(end->close_code) + " \"" + end->close_reason + "\"";
    case WsEnd::Kind::TooBig:
      return "a message past the read limit";
    case WsEnd::Kind::Failed:
      break;
  }
  return "failed: " + end->error;
}

// The connection owns the context its socket was made on; the calls are all
// synchronous, so the context is never run.
struct WsPeer::Impl {
  net::io_context ioc{1};
  // Declared after ioc so that it is destroyed first, while the context its socket refers to still
  // exists.
  websocket::stream<tcp::socket> ws{ioc};

  WsRead ended(const beast::error_code& ec) {
    WsRead r;
    r.end.emplace();
    if (ec == websocket::error::closed) {
      const auto& why = ws.reason();
      r.end->kind = WsEnd::Kind::Closed;
      r.end->close_code = static_cast<int>(why.code);
      r.end->close_reason = std::string(why.reason.data(), why.reason.size());
    } else if (ec == websocket::error::message_too_big) {
      r.end->kind = WsEnd::Kind::TooBig;
    } else {
      r.end->kind = WsEnd::Kind::Failed;
      r.end->error = ec.message();
    }
    return r;
  }

  WsRead taken(beast::flat_buffer& b) {
    WsRead r;
    r.data = beast::buffers_to_string(b.data());
    r.binary = ws.got_binary();
    return r;
  }
};

WsPeer::WsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
WsPeer::~WsPeer() = default;

WsRead WsPeer::read() {
  beast::flat_buffer b;
  beast::error_code ec;
  impl_->ws.read(b, ec);
  return ec ? impl_->ended(ec) : impl_->taken(b);
}

WsRead WsPeer::readSome(std::size_t max) {
  beast::flat_buffer b;
  beast::error_code ec;
  // A 10-byte message read with max 4 takes at least three calls, and nothing in the result marks
  // the last piece.
  impl_->ws.read_some(b, max, ec);
  return ec ? impl_->ended(ec) : impl_->taken(b);
}

bool WsPeer::write(std::string_view data, bool binary) {
  beast::error_code ec;
  // The kind is a setting of the stream that lasts until changed, so it is set before each write.
  impl_->ws.binary(binary);
  impl_->ws.write(net::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool WsPeer::close(int code, std::string_view reason) {
  beast::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  return !ec;
}

void WsPeer::drop() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsPeer::isOpen() const { return impl_->ws.is_open(); }

std::unique_ptr<WsPeer> connectWs(int port, std::string_view target, const WsDialOptions& options,
                                  std::string* error) {
  auto impl = std::make_unique<WsPeer::Impl>();
  beast::error_code ec;
  tcp::resolver res(impl->ioc);
  auto eps = res.resolve("127.0.0.1", std::to_string(port), ec);
  // Each step runs only if those before it left ec clear, so the check at the end sees the first
  // failure.
  if (!ec) net::connect(impl->ws.next_layer(), eps, ec);
  if (!ec) {
    if (!options.headers.empty()) {
      impl->ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        // set replaces a field of the same name, so of two equal names in options.headers the last
        // one is sent.
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
    }
    if (options.read_limit != 0) impl->ws.read_message_max(options.read_limit);
    std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
    impl->ws.handshake(host, target, ec);
  }
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  return std::make_unique<WsPeer>(std::move(impl));
}

struct WsScriptServer::Listener {
  net::io_context ioc{1};
  // Port 0 lets the kernel choose; the acceptor already listens once constructed, so a client can
  // dial before the thread reaches accept.
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
};

WsScriptServer::WsScriptServer(Script script, WsServerOptions options) : listener_(std::make_unique<Listener>()) {
  port_ = listener_->acceptor.local_endpoint().port();
  thread_ = std::thread([this, script = std::move(script), options = std::move(options)]() mutable {
    // An exception leaving a thread's function would end the whole process, so it is kept as text
    // instead.
    try {
      serve(std::move(script), std::move(options));
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  });
}

WsScriptServer::~WsScriptServer() {
  // A client that never came must not hold the test forever.
  listener_->stopping = true;
  if (thread_.joinable()) thread_.join();
}

void WsScriptServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::string WsScriptServer::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (wsPeerSameName(k, name)) return v;
  return "";
}

void WsScriptServer::serve(Script script, WsServerOptions options) {
  pollfd p{listener_->acceptor.native_handle(), POLLIN, 0};
  // Waits in 50 ms slices instead of blocking in accept, so that the destructor's stopping flag is
  // noticed; join does not set it and waits for a client however long that takes.
  while (::poll(&p, 1, 50) <= 0) {
    if (listener_->stopping) {
      failure_ = "no client connected";
      return;
    }
  }
  auto impl = std::make_unique<WsPeer::Impl>();
  listener_->acceptor.accept(impl->ws.next_layer());
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  // The request is read separately so it can be recorded and, when asked, refused; accept(req)
  // below completes the upgrade from it rather than reading another.
  beast::http::read(impl->ws.next_layer(), buf, req);
  target_ = std::string(req.target());
  for (const auto& field : req) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (options.refuse) {
    beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(options.refuse->status),
                                                        req.version()};
    res.set(beast::http::field::content_type, options.refuse->content_type);
    res.body() = options.refuse->body;
    res.prepare_payload();
    beast::http::write(impl->ws.next_layer(), res);
    return;
  }
  if (options.read_limit != 0) impl->ws.read_message_max(options.read_limit);
  impl->ws.accept(req);
  // The peer lives until the script returns; its destructor then drops the socket without sending
  // a close frame.
  WsPeer peer(std::move(impl));
  script(peer);
}

}  // namespace tv::test
