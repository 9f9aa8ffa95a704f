// Stand-ins for the HTTP frame's two ends, for handler and router tests that
// need no socket: a writer that records the reply and a body from memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "http/request.h"

namespace tv::test {

// A ResponseWriter that records what a handler or the router wrote.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  Error write(std::string_view d) override {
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

}  // namespace tv::test
