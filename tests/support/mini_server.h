// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: each connection's
// request is recorded and answered by a handler that writes raw bytes to the
// socket (so tests can send broken, slow or endless replies).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace tv::test {

struct SeenRequest {
  std::string method;
  std::string target;  // exactly as sent: path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class MiniServer {
 public:
  // The handler writes its reply with writeAll(fd, ...) and may block; it
  // should watch stopping() when it lingers.
  using Handler = std::function<void(int fd, const SeenRequest&)>;

  explicit MiniServer(Handler h) : handler_(std::move(h)) {
    auto l = listenLoopback();
    lfd_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~MiniServer() {
    stopping_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_; }
  std::vector<SeenRequest> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  static void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Blocks until the client closes its end (or `max_ms` pass).
  static void waitClientGone(int fd, int max_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    char tmp[512];
    for (int waited = 0; waited < max_ms; waited += 20)
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) <= 0) return;
  }
  static std::string reply(int status, const std::string& reason, const std::string& body,
                           const std::string& type = "application/json", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }
  static std::string chunk(const std::string& data) {
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", data.size());
    return len + data + "\r\n";
  }
  static constexpr const char* kChunkedHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    char tmp[65536];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto c = h.find(':');
      if (c != std::string::npos) {
        std::string k = h.substr(0, c);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = h.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = e + 2;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    handler_(fd, req);
    ::shutdown(fd, SHUT_WR);
    // Wait for the client to close, so that it reads everything sent.
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 50 && !stopping_; ++i)
      if (::poll(&p, 1, 100) > 0 && ::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
    ::close(fd);
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards seen_ and conns_
  std::vector<SeenRequest> seen_;
  std::vector<std::thread> conns_;
};

// A token of the daemon's length.
inline const std::string kClientToken(64, 'a');

// Answers every request with the same raw bytes.
inline MiniServer::Handler fixedReply(std::string raw) {
  return [raw](int fd, const SeenRequest&) { MiniServer::writeAll(fd, raw); };
}

}  // namespace tv::test
