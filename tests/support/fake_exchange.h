// An in-memory http::Exchange for handler tests that need no frame.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "http/exchange.h"
#include "ipc/codec.h"

namespace tv::test {

// One exchange: path and query values in, status and body out. Bodies are
// decoded as the daemon's reader does (unknown keys refused). Handlers here
// only read requests and write whole JSON replies: the streaming and
// WebSocket parts of the exchange refuse to be used.
struct FakeExchange : http::Exchange {
  std::map<std::string, std::string> path, query;
  std::string body;
  int status = 0;
  nlohmann::ordered_json reply;
  std::string text;  // a text reply

  std::string pathValue(std::string_view n) const override {
    auto it = path.find(std::string(n));
    return it == path.end() ? "" : it->second;
  }
  std::string queryValue(std::string_view k) const override {
    auto it = query.find(std::string(k));
    return it == query.end() ? "" : it->second;
  }
  std::vector<std::string> queryValues(std::string_view k) const override {
    auto it = query.find(std::string(k));
    if (it == query.end()) return {};
    return {it->second};
  }
  std::string header(std::string_view) const override { return ""; }
  bool hasHeader(std::string_view) const override { return false; }
  const Ctx& ctx() const override { return ctx_; }
  Error readJSON(const ipc::RecordDesc& d, void* rec) override {
    return ipc::decodeRecordText(d, body, rec, ipc::DecodeMode::kStrict);
  }
  Result<std::string> readBody(std::size_t) override { return body; }
  void writeJSON(int s, const nlohmann::ordered_json& v) override {
    status = s;
    reply = v;
  }
  void writeJSONBody(int s, std::string_view text) override {
    status = s;
    reply = nlohmann::ordered_json::parse(text);
  }
  void writeErr(int s, std::string_view m) override {
    status = s;
    reply = nlohmann::ordered_json{{"error", std::string(m)}};
  }
  void writeEmpty(int s) override { status = s; }
  void writePlain(int s, std::string_view) override { ADD_FAILURE() << "plain reply " << s; }
  void writeText(std::string_view t) override {
    status = 200;
    text = std::string(t);
  }
  void setHeader(std::string_view, std::string_view) override {}
  void serveContent(std::string_view, uint64_t, const http::ContentReader&, std::optional<Time>) override {
    ADD_FAILURE() << "content reply";
  }
  void beginStream(std::string_view) override { ADD_FAILURE() << "streamed reply"; }
  Error write(std::string_view) override { return Error("not streaming"); }
  Error flush() override { return Error("not streaming"); }
  void setWriteTimeout(std::chrono::milliseconds) override {}
  Result<std::unique_ptr<http::WebSocket>> upgradeWebSocket(const Ctx&, const http::WebSocketOptions&) override {
    return fail(Error("no websocket here"));
  }
  std::string error() const { return reply.value("error", ""); }

  Ctx ctx_ = background();
};

}  // namespace tv::test
