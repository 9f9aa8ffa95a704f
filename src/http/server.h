// The daemon's HTTP/1.1 server: one thread per connection up to a cap (over
// it a connection without credentials makes room, else the new one gets 503
// and is closed), per-phase read deadlines, streamed replies, WebSocket
// upgrades, and framing and Host checks ahead of every handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/request.h"

namespace tv::http {

// Returned by serve() once shutdown() or close() has been called.
extern const Error ErrServerClosed;  // "http: Server closed"

// A listening TCP socket on 127.0.0.1 (never SO_REUSEPORT), close-on-exec.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Port 0 picks a free port. The error carries the system's text.
  static Result<Listener> listenLoopback(int port);

  int fd() const { return fd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const;
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  // From the start of a request's header to the end of its body.
  std::chrono::milliseconds read_timeout{30000};
  // Wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{120000};
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_connections = 512;
  // Whether a request carries the daemon's credentials. When set, a
  // connection none of whose requests did is closed after
  // `unauthenticated_idle_timeout` between requests, is the first to go when
  // a new connection meets the cap, and its requests get 503 once more than
  // `max_connections - credentialed_reserve` connections are open. Unset,
  // every request counts as carrying them.
  std::function<bool(const Request&)> credentialed;
  std::chrono::milliseconds unauthenticated_idle_timeout{5000};
  std::size_t credentialed_reserve = 32;
  // Who opened a connection, for each remote address given: connections
  // with the same non-empty key come from one client. When set, a client
  // with `max_connections_per_peer` open connections gets 503 for the next.
  // Asked only once that many connections are open in all, and at most once
  // per `peer_scan_interval`, since the answer costs a look through the
  // system's tables.
  std::function<std::vector<std::string>(const std::vector<std::string>& remote_addrs)> peer_keys;
  std::size_t max_connections_per_peer = 64;
  std::chrono::milliseconds peer_scan_interval{500};
  // The user at the far end of a connection from `remote_addr`, asked once
  // as each connection is accepted (nothing where the system does not show
  // it). When set, the connections of users other than `own_uid` (and those
  // of no known user) are held at accept: at most `max_connections_per_peer`
  // of one user, at most `max_connections - credentialed_reserve` of them
  // all, and past either line, or at the cap, the oldest of them without
  // credentials is shut down to make room, whatever it is reading; only
  // `own_uid`'s connections use the reserve. The per-client look of
  // `peer_keys` then counts `own_uid`'s connections alone.
  std::function<std::optional<uid_t>(const std::string& remote_addr)> peer_uid;
  uid_t own_uid = 0;
  // The server's own messages go here as WARN records.
  std::shared_ptr<Logger> logger;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts);
  // Closes by force whatever is still open and joins every connection's
  // thread (a handler stuck past 2 s is logged and still waited for). serve()
  // must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `l` until shutdown() or close(), then returns ErrServerClosed;
  // another error when accepting fails. The Host of every request must be
  // 127.0.0.1, localhost or [::1] with the listener's port, else 403.
  Error serve(Listener& l);

  // Stops accepting, closes idle connections and waits up to `limit` for
  // the requests in flight to finish (ErrDeadlineExceeded past it).
  Error shutdown(Clock::duration limit);
  // Drops every connection at once and cancels every request's context.
  void close();

  std::size_t activeConnections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tv::http
