// A WebSocket client over plain TCP whose I/O runs on the calling thread's
// event loop. It keeps Beast and Asio inside http/: users see callbacks and
// strings only. Every method except post() runs on the loop's thread (before
// run() or from inside a callback); post() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tv::http {

class WsClient {
 public:
  struct Dial {
    std::string host;
    std::string port;
    std::string target;         // the request path
    std::string authorization;  // the Authorization header, sent when not empty
    std::size_t read_limit = 0;  // the largest message accepted; 0 keeps the library's default
  };

  // The answer of a server that refused the upgrade.
  struct Refusal {
    int status = 0;
    std::string reason;
    std::string body;
  };

  // Why reading ended.
  struct ReadEnd {
    enum class Kind { Closed, TooBig, Failed };
    Kind kind = Kind::Failed;
    int close_code = 0;        // Closed: the peer's close code
    std::string close_reason;  // Closed: the peer's close reason
    std::string error;         // Failed: the connection's error
  };

  static constexpr int kCloseNormal = 1000;

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and shakes hands, running the loop until that is done; the
  // context's end aborts it by closing the socket. A server that answers
  // without upgrading fills *refusal (when given) and fails. The error text
  // is the connection's own.
  Error connect(const Ctx& ctx, const Dial& dial, std::optional<Refusal>* refusal);

  // Reads messages one after another: each goes to on_message, which returns
  // false to stop reading; the first failure or the peer's close goes to
  // on_end once. Stops quietly after close().
  void readAll(std::function<bool(std::string)> on_message, std::function<void(const ReadEnd&)> on_end);

  // Queues one message; messages go out one at a time, in order. A failed
  // write goes to on_error (set once, before the first send) and ends writing.
  void send(std::string data, bool binary);
  void onWriteError(std::function<void(const std::string& error)> on_error);

  // Calls fn on the loop each time the signal arrives, until close().
  void onSignal(int signo, std::function<void()> fn);

  // Calls fn on the loop each time `fd` (a terminal or a pipe, left open)
  // has input or has hung up, until fn returns false or close(): input read
  // there is sent on the same thread, with no hop to another.
  void onReadable(int fd, std::function<bool()> fn);

  // Runs fn on the loop's thread.
  void post(std::function<void()> fn);

  // Ends the connection: a normal close with this reason, bounded by limit;
  // then the socket is closed and run() returns. Later calls do nothing.
  void close(std::string_view reason, std::chrono::milliseconds limit);

  // Runs the loop until close() has finished.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::http
