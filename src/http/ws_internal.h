// Shared between the server's two Beast sources only: the WebSocket runtime
// (Beast's asynchronous websocket on one small io_context) behind the
// blocking WebSocket facade of http.h.
#pragma once

#include <memory>

#include <boost/beast/http.hpp>

#include "base/context.h"
#include "http/request.h"

namespace tv::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

class WsRuntime {
 public:
  WsRuntime();
  ~WsRuntime();
  WsRuntime(const WsRuntime&) = delete;
  WsRuntime& operator=(const WsRuntime&) = delete;

  // Takes over `fd` (closing it on failure), answers the handshake of `req`
  // and returns the facade. `ctx` ending tears the connection down.
  Result<std::unique_ptr<WebSocket>> accept(int fd, const BeastRequest& req, const Ctx& ctx,
                                            const WebSocketOptions& opts);
  // Ends the io thread; open WebSockets fail from then on.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::http
