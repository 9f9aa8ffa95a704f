// What a handler needs of one HTTP exchange. The frame adapts its
// Request/ResponseWriter to this (http/handler.h), so handlers hold no server
// types. A handler returns an Error: ok once it has written its reply, a
// refusal built with clientError, or a failure the frame logs and answers 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "http/static_content.h"
#include "ipc/codec.h"

namespace tv::http {

class Exchange {
 public:
  virtual ~Exchange() = default;

  // ---- The request.
  // A named segment of the route's pattern ({name}, {id}), as sent.
  virtual std::string pathValue(std::string_view name) const = 0;
  // The first value of a query key, "" when absent.
  virtual std::string queryValue(std::string_view key) const = 0;
  // Every value of a query key, in order.
  virtual std::vector<std::string> queryValues(std::string_view key) const = 0;
  // The first value of a request header, "" when absent.
  virtual std::string header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;
  // Cancelled when the client goes away or the handler returns.
  virtual const Ctx& ctx() const = 0;
  // The frame's body reader: at most 2 MiB, UTF-8, one JSON value decoded
  // over `rec` with unknown keys refused; its error text is the 400 reply.
  virtual Error readJSON(const ipc::RecordDesc& d, void* rec) = 0;
  // The raw body, for routes with a reader of their own; more than `limit`
  // bytes fail with ErrBodyTooLarge.
  virtual Result<std::string> readBody(std::size_t limit) = 0;

  // ---- Whole replies.
  virtual void writeJSON(int status, const nlohmann::ordered_json& value) = 0;
  // The same reply from JSON text already encoded, its final newline
  // included.
  virtual void writeJSONBody(int status, std::string_view text) = 0;
  virtual void writeErr(int status, std::string_view message) = 0;
  // An empty reply with this status (204).
  virtual void writeEmpty(int status) = 0;
  // A plain-text error in the server's own form (text/plain, nosniff).
  virtual void writePlain(int status, std::string_view text) = 0;
  // A text reply for a reader that takes it whole: status 200,
  // text/plain; charset=utf-8, nosniff, and the text exactly as given.
  virtual void writeText(std::string_view text) = 0;

  // A header of the reply, set before it is written (Cache-Control,
  // Content-Disposition, ...); a later whole reply keeps it.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // The frame's content server over `size` bytes read through `read`
  // (conditional requests, one range: 206, an unsatisfiable one: 416,
  // Last-Modified from `mod_time`); Content-Type from `name` unless set.
  virtual void serveContent(std::string_view name, uint64_t size, const ContentReader& read,
                            std::optional<Time> mod_time) = 0;

  // ---- Streamed replies.
  // Status 200 with this Content-Type and Cache-Control no-store; the body
  // follows through write() and flush().
  virtual void beginStream(std::string_view contentType) = 0;
  virtual Error write(std::string_view data) = 0;
  // Sends what is buffered now (the header too).
  virtual Error flush() = 0;
  // Time limit for each later socket write (zero: none).
  virtual void setWriteTimeout(std::chrono::milliseconds d) = 0;

  // Completes a WebSocket handshake and hands the connection over; `ctx`
  // ending tears it down. Fails, writing 400 itself, when the request is no
  // WebSocket upgrade.
  virtual Result<std::unique_ptr<WebSocket>> upgradeWebSocket(const Ctx& ctx, const WebSocketOptions& opts = {}) = 0;

  template <class R>
  Error read(R& rec) {
    return readJSON(ipc::describe<R>(), &rec);
  }
};

}  // namespace tv::http
