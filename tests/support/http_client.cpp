#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace tv::test {

std::string RawReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return "";
}

int RawReply::headerCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) ++n;
  return n;
}

LoopbackListener listenLoopback(int backlog) {
  LoopbackListener l;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return l;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return l;
  }
  l.fd = fd;
  l.port = ntohs(a.sin_port);
  return l;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawConn::RawConn(int port) : fd_(connectLoopback(port)), connected_(fd_ >= 0) {}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

RawReply RawConn::read(bool head, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  RawReply r = readHeader(limit);
  if (!r.ok) return r;
  r.ok = false;
  if (r.status == 100) return read(head, limit);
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
    while (fill(deadline)) {
    }
    r.body = buf_;
    buf_.clear();
  }
  r.ok = true;
  return r;
}

std::optional<std::string> RawConn::readChunk(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t le;
  while ((le = buf_.find("\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
  while (buf_.size() < le + 2 + n + 2)
    if (!fill(deadline)) return std::nullopt;
  std::string out = buf_.substr(le + 2, n);
  buf_.erase(0, le + 2 + n + 2);
  return out;
}

RawReply RawConn::readHeader(std::chrono::milliseconds limit) {
  RawReply r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return r;
  std::string head_text = buf_.substr(0, end);
  auto lines = split(head_text, "\r\n");
  r.status = std::atoi(std::string(lines[0].substr(9, 3)).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t c = lines[i].find(':');
    if (c != std::string_view::npos)
      r.headers.emplace_back(std::string(lines[i].substr(0, c)), std::string(trimSpace(lines[i].substr(c + 1))));
  }
  buf_.erase(0, end + 4);
  r.ok = true;
  return r;
}

bool RawConn::closedByPeer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  return eof_;
}

bool RawConn::fill(std::chrono::steady_clock::time_point deadline) {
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

RawReply rawRequest(int port, const std::string& request) {
  RawConn c(port);
  if (!c.connected() || !c.send(request)) return {};
  return c.read(request.starts_with("HEAD "));
}

std::string requestText(int port, const std::string& method, const std::string& path, const CallOptions& opt) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port);
  if (!opt.token.empty()) req += "Authorization: Bearer " + opt.token + "\r\n";
  bool typed = false;
  for (const auto& h : opt.headers) {
    typed = typed || equalFoldASCII(h.substr(0, h.find(':')), "Content-Type");
    req += h + "\r\n";
  }
  if (!opt.body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    if (!typed) req += "Content-Type: application/json\r\n";
    req += fmt::format("Content-Length: {}\r\n", opt.body.size());
  }
  return req + "\r\n" + opt.body;
}

RawReply httpCall(int port, const std::string& method, const std::string& path, const CallOptions& opt) {
  RawConn c(port);
  if (!c.connected()) return {};
  (void)c.send(requestText(port, method, path, opt));
  return c.read(method == "HEAD", opt.limit);
}

}  // namespace tv::test
