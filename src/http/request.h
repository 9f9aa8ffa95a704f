// The light HTTP interface that handlers see. The server (server.cpp) fills
// a Request and hands a ResponseWriter; no Beast type appears here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace tv::http {

// Header fields with case-insensitive names, kept in arrival order.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads the request body on demand; owned by the server's connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends up to `max` further body bytes to `out`; returns 0 at the end of
  // the body. Errors are read failures or deadline expiry.
  virtual Result<std::size_t> readSome(std::string& out, std::size_t max) = 0;
  // Marks the connection to be closed after the reply.
  virtual void closeAfterReply() = 0;
};

// Cause of a body read that ran over its limit.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

struct Request {
  std::string method;
  std::string target;     // the request target as received
  std::string raw_path;   // its path, still percent-encoded
  std::string raw_query;  // after '?', without it
  Headers headers;
  std::string remote_addr;
  // Cancelled when the client goes away, when the handler returns, or when
  // the server closes by force.
  Ctx ctx;
  // Set by the router: the pattern that matched, exactly as registered, and
  // the decoded values of its wildcards.
  std::string pattern;
  std::map<std::string, std::string, std::less<>> path_values;

  BodySource* body = nullptr;

  std::string pathValue(std::string_view name) const;
  // The first value of a query parameter, decoded ("" when absent).
  std::string query(std::string_view name) const;
  // Every value of a query parameter in order, decoded; a pair with a
  // malformed escape is left out.
  std::vector<std::string> queryAll(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // The value of the first cookie of that name ("" when absent).
  std::string cookie(std::string_view name) const;
  bool hasCookie(std::string_view name) const;

  // Reads the whole body. More than `limit` bytes fail with ErrBodyTooLarge
  // (and the connection is closed after the reply).
  Result<std::string> readBody(std::size_t limit);
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

// A WebSocket after the upgrade. read() may run on one thread while write()
// runs on another; concurrent calls of the same operation are serialised.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; ErrClosed once the peer closed, the context's error
  // when it ends first (the connection is then torn down).
  virtual Result<WsMessage> read(const Ctx& ctx) = 0;
  // The same, but each whole message is first offered to `take` on the
  // connection's I/O thread, as soon as it has arrived: a message it takes
  // (true) is done with, and the next one is read at once without waking the
  // caller; one it leaves (false, possibly changed) is returned. `take` must
  // not block: every WebSocket of the server shares that thread.
  virtual Result<WsMessage> read(const Ctx& ctx, const std::function<bool(WsMessage&)>& take) = 0;
  virtual Error write(std::string_view data, bool binary) = 0;

  // Sends each item of `q` as a binary message from the I/O thread as soon as
  // it is queued, in order, with no thread of the caller in between, until
  // the queue is closed and empty (kClosed), has dropped an item (kDropped:
  // what is popped from then on is not sent) or a send fails or outlasts
  // `limit` (kFailed: the connection is torn down then). `ended` runs once,
  // on the I/O thread, with the reason. Until then the pump owns the queue's
  // onChange, no write() may be made, and the WebSocket must stay.
  enum class PumpEnd { kClosed, kDropped, kFailed };
  using OutQueue = Queue<std::shared_ptr<const std::string>>;
  virtual void pump(std::shared_ptr<OutQueue> q, std::chrono::milliseconds limit,
                    std::function<void(PumpEnd)> ended) = 0;

  // Sends a close frame with the code and reason and ends the connection.
  virtual Error close(int code, std::string_view reason) = 0;
};

// A read of a message longer than the read limit, when the caller closes
// the connection itself (WebSocketOptions::caller_closes_too_big).
extern const Error ErrWsTooBig;  // "websocket message too big"

struct WebSocketOptions {
  // A message whose frame header announces more fails the read and closes
  // the connection with 1009 at that header, before any of it is read (what
  // the peer still sends is read away until it closes, for at most 10 s);
  // Beast assembles a message whole before handing it over, so this bounds
  // the memory a peer can make the daemon hold.
  std::size_t read_limit = 16 * 1024 * 1024;
  // Also: the read fails with ErrWsTooBig, and a message is read piece by
  // piece, never more than one byte past the limit held.
  bool caller_closes_too_big = false;
  // With caller_closes_too_big: false leaves the close to the caller alone
  // (a link that ends an oversized message with a close code of its own),
  // so nothing closes at the frame header; the pieces are counted as they
  // arrive and the read fails once one byte past the limit has come.
  bool too_big_closes_at_header = true;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the reply; changes after the header is sent have no effect.
  virtual Headers& header() = 0;
  // Records the status (first call wins); the header is sent with the first
  // flush or once the reply is complete.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Small replies are sent in one piece when the handler
  // returns; large or flushed ones go out chunked.
  virtual Error write(std::string_view data) = 0;
  // Sends what is buffered now (the header too); the reply becomes chunked
  // unless the handler set Content-Length.
  virtual Error flush() = 0;
  virtual bool headerSent() const = 0;
  virtual int status() const = 0;
  // Time limit for each later socket write (zero: none).
  virtual void setWriteTimeout(std::chrono::milliseconds d) = 0;
  // Completes a WebSocket handshake on this request and hands the
  // connection over. Fails, writing 400 itself, when the request is no
  // WebSocket upgrade.
  virtual Result<std::unique_ptr<WebSocket>> upgradeWebSocket(Request& r, const WebSocketOptions& opts = {}) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text error reply in the server's own form (text/plain, nosniff).
void writePlainError(ResponseWriter& w, int status, std::string_view text);
// Status 200 with the plain-text headers of writePlainError and `text` as it is.
void writePlainText(ResponseWriter& w, std::string_view text);

// Percent-decoding of one path segment or query component. `plusSpace`
// turns '+' into a blank (query strings). Fails on a malformed escape.
Result<std::string> percentDecode(std::string_view s, bool plusSpace);
// Escapes a text for use as a URL query component.
std::string queryEscape(std::string_view s);

}  // namespace tv::http
