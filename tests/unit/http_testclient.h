// A small raw HTTP/1.1 client for the daemon's tests: exact bytes out, a
// parsed reply back, one connection that can be kept alive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/text.h"
#include "http/request.h"

namespace tv::testing {

// Headers keep arrival order and repeats, which a map keyed by name would lose. A default value
// has ok false, which is also how failures are reported.
struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a complete reply was read

  // Returns the first match, ignoring ASCII case. An absent header and an empty one both give "",
  // so use headerCount to tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) return v;
    return "";
  }
  int headerCount(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) ++n;
    return n;
  }
};

// Owns one loopback socket. buf_ holds bytes received but not yet consumed; read, readHeader and
// readChunk erase just what they use, so the start of a following reply survives for the next
// call.
class RawConn {
 public:
  // A failed connect is only recorded, so callers check connected() before sending.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one reply (HEAD replies carry no body).
  RawReply read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    RawReply r = readHeader(limit);
    if (!r.ok) return r;
    // readHeader sets ok for the header alone. Clearing it makes every early return below report
    // an incomplete reply.
    r.ok = false;
    // An interim 100 is dropped and the final reply read in its place, with a fresh limit.
    if (r.status == 100) return read(head, limit);
    // These replies have no body even if a Content-Length is given, so waiting for one would stall
    // until the deadline.
    bool no_body = head || r.status == 204 || r.status == 304 || r.status < 200;
    if (no_body) {
      r.ok = true;
      return r;
    }
    if (equalFoldASCII(r.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return r;
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        // For "5\r\nhello\r\n", le is 1 and n is 5: 10 bytes are needed, the data starts at offset
        // 3, and all 10 are erased.
        while (buf_.size() < le + 2 + n + 2)
          if (!fill(deadline)) return r;
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (!r.header("Content-Length").empty()) {
      size_t n = std::stoul(r.header("Content-Length"));
      while (buf_.size() < n)
        if (!fill(deadline)) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      // With neither header the body has no stated length, so it is whatever arrives before fill
      // gives up.
      while (fill(deadline)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // Reads the first chunk of a chunked body after the header (for streams).
  std::optional<std::string> readChunk(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t le;
    while ((le = buf_.find("\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
    while (buf_.size() < le + 2 + n + 2)
      if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(le + 2, n);
    buf_.erase(0, le + 2 + n + 2);
    // The closing zero-size chunk gives an empty string; nullopt means the chunk did not arrive in
    // full.
    return out;
  }

  // Reads a header block only.
  RawReply readHeader(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RawReply r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return r;
    std::string head_text = buf_.substr(0, end);
    auto lines = split(head_text, "\r\n");
    // In "HTTP/1.1 404 Not Found" the code is the three characters at offset 9.
    r.status = std::atoi(std::string(lines[0].substr(9, 3)).c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t c = lines[i].find(':');
      if (c != std::string_view::npos)
        r.headers.emplace_back(std::string(lines[i].substr(0, c)), std::string(trimSpace(lines[i].substr(c + 1))));
    }
    // Drops the blank line too, leaving buf_ at the first body byte, where read and readChunk
    // expect it.
    buf_.erase(0, end + 4);
    r.ok = true;
    return r;
  }

  // True when the server closed the connection (EOF) within the limit.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    // fill also fails on a timeout, so eof_ and not the end of the loop gives the answer.
    return eof_;
  }

 private:
  // Waits for input once and appends it to buf_. False means EOF, a receive error, a failed poll
  // or a passed deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A ResponseWriter that records what a handler or the router wrote.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    // The first status wins; later calls change nothing.
    if (code == 0) code = s;
  }
  Error write(std::string_view d) override {
    // A write without a status implies 200, after which headerSent() is true.
    if (code == 0) code = 200;
    body += d;
    return Error();
  }
  Error flush() override { return Error(); }
  bool headerSent() const override { return code != 0; }
  int status() const override { return code; }
  void setWriteTimeout(std::chrono::milliseconds) override {}
  Result<std::unique_ptr<http::WebSocket>> upgradeWebSocket(http::Request&, const http::WebSocketOptions&) override {
    return fail(Error("no"));
  }

  http::Headers headers;
  int code = 0;
  std::string body;
};

// A request body served from memory.
class StringBody final : public http::BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<std::size_t> readSome(std::string& out, std::size_t max) override {
    // Hands out at most max bytes per call and returns 0 once the data is used up.
    std::size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }
  void closeAfterReply() override { close_after = true; }
  bool close_after = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// One request on a fresh connection.
inline RawReply rawRequest(int port, const std::string& request) {
  RawConn c(port);
  // The default reply has ok false, so a failed connect or send looks like a failed read.
  if (!c.connected() || !c.send(request)) return {};
  return c.read(request.starts_with("HEAD "));
}

}  // namespace tv::testing
