// A synchronous WebSocket peer for tests, over plain TCP on 127.0.0.1: a
// client that dials a server under test, and a one-connection server that
// runs a script against a client under test. Beast and Asio stay inside
// ws_peer.cpp, so the tests that use it compile without them. A connection is
// used from one thread at a time; every call blocks until it is done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tv::test {

// Close codes the tests look for.
struct WsClose {
  static constexpr int kNormal = 1000;
  static constexpr int kTooBig = 1009;
  static constexpr int kInternalError = 1011;
};

// Why reading ended.
struct WsEnd {
  enum class Kind {
    Closed,  // the peer's close frame: close_code and close_reason
    TooBig,  // a message past this side's read limit
    Failed,  // anything else (the socket dropped, reset ...): error
  };
  Kind kind = Kind::Failed;
  int close_code = 0;
  std::string close_reason;
  std::string error;

  bool closedWith(int code) const { return kind == Kind::Closed && close_code == code; }
};

// One read: the data and its kind, or the end.
struct WsRead {
  std::string data;
  bool binary = false;
  std::optional<WsEnd> end;  // set when reading ended instead

  explicit operator bool() const { return !end.has_value(); }
  // What the read shows in a failed expectation.
  std::string describe() const;
};

// One open WebSocket connection.
class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::unique_ptr<Impl> impl);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Reads one whole message.
  WsRead read();
  // Reads at most max bytes of the message under way (a part of it; binary
  // tells its kind).
  WsRead readSome(std::size_t max);
  // Sends one message; false when it could not be sent.
  bool write(std::string_view data, bool binary);
  // Sends a close frame and waits for the peer's, reading past whatever
  // messages come before it; false when that failed.
  bool close(int code = WsClose::kNormal, std::string_view reason = "");
  // Closes the socket without a close frame.
  void drop();
  // Whether the connection is still open at the WebSocket level.
  bool isOpen() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// What a client sends besides the target, and what it accepts.
struct WsDialOptions {
  std::string host;  // the Host header; "127.0.0.1:<port>" when empty
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  std::size_t read_limit = 0;  // the largest message accepted; 0 keeps the library's default
};

// Connects to 127.0.0.1:port and asks for target; nullptr when that failed,
// with *error (when given) set to why.
std::unique_ptr<WsPeer> connectWs(int port, std::string_view target, const WsDialOptions& options = {},
                                  std::string* error = nullptr);

// The plain HTTP reply of a server that refuses the upgrade.
struct WsRefusal {
  WsRefusal(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}
  int status;
  std::string body;
  std::string content_type;
};

struct WsServerOptions {
  std::optional<WsRefusal> refuse;  // answer the upgrade with this instead
  std::size_t read_limit = 0;       // as WsDialOptions's
};

// Listens on a loopback port the kernel picks, accepts one connection and
// answers its upgrade request on its own thread: with a plain HTTP reply when
// told to refuse, else by accepting it and running the script over the
// connection. The destructor waits for the script.
class WsScriptServer {
 public:
  using Script = std::function<void(WsPeer&)>;

  explicit WsScriptServer(Script script, WsServerOptions options = {});
  ~WsScriptServer();
  WsScriptServer(const WsScriptServer&) = delete;
  WsScriptServer& operator=(const WsScriptServer&) = delete;

  int port() const { return port_; }
  // Waits until the connection was answered and its script is done.
  void join();

  // After join(): the upgrade request's target and a header of it ("" when
  // it has none), and the text of whatever failed on the server's side (the
  // accept, the handshake, an exception out of the script), "" when nothing.
  const std::string& target() const { return target_; }
  std::string header(std::string_view name) const;
  const std::string& failure() const { return failure_; }

 private:
  struct Listener;
  void serve(Script script, WsServerOptions options);

  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string failure_;
  std::thread thread_;
};

}  // namespace tv::test
