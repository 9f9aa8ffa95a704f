// The tests' raw HTTP/1.1 client: exact bytes out, a parsed reply back, one
// connection that can be kept alive. Typed calls go through the project's own
// ipc::Client; this one is for what a typed call cannot send or see (broken
// requests, headers, streams, status codes of refusals).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::test {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a complete reply was read

  // The first header of that name (any case), "" when there is none.
  std::string header(std::string_view name) const;
  int headerCount(std::string_view name) const;
};

// A socket listening on 127.0.0.1 at a port the kernel picks (fd -1 when
// there is none), for the tests' own small servers.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listenLoopback(int backlog = 16);

// A socket connected to 127.0.0.1:port; -1 when the connection failed.
int connectLoopback(int port);

class RawConn {
 public:
  explicit RawConn(int port);  // to 127.0.0.1:port
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data);
  void shutdownWrite();

  // Reads one reply (HEAD replies carry no body).
  RawReply read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads the next chunk of a chunked body after the header (for streams).
  std::optional<std::string> readChunk(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads a header block only.
  RawReply readHeader(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when the server closed the connection (EOF) within the limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// One request, given as its exact bytes, on a fresh connection.
RawReply rawRequest(int port, const std::string& request);

// What a call to the daemon sends besides its method and path.
struct CallOptions {
  std::string body;
  std::string token;                 // sent as a bearer token when set
  std::vector<std::string> headers;  // extra "Name: value" lines
  std::chrono::milliseconds limit = std::chrono::seconds(60);

  CallOptions& withBody(std::string b) {
    body = std::move(b);
    return *this;
  }
  CallOptions& withToken(std::string t) {
    token = std::move(t);
    return *this;
  }
  CallOptions& withHeaders(std::vector<std::string> h) {
    headers = std::move(h);
    return *this;
  }
  CallOptions& withLimit(std::chrono::milliseconds l) {
    limit = l;
    return *this;
  }
};

// The request text of one call on a connection that closes after it: Host,
// the bearer token, and a JSON body's type and length (always for POST,
// PATCH and PUT).
std::string requestText(int port, const std::string& method, const std::string& path, const CallOptions& opt = {});

// One call on a fresh connection. A server that answers and closes before
// taking the whole body (a refused oversized one) still has its reply read.
RawReply httpCall(int port, const std::string& method, const std::string& path, const CallOptions& opt = {});

}  // namespace tv::test
