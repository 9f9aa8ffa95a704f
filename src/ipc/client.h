// The transport of the daemon's HTTP API: one typed call (a record encoded as
// the body, the reply decoded as a record or a list of records), the bearer
// token on every authenticated request after a one-time check that the
// loopback listener is ours, replies outside 2xx as APIError ("daemon: " +
// message), and a streamed call for replies read as they arrive.
//
// The operations themselves live next to the feature that serves them
// (projects/client.h, session/client.h, daemon/client.h, ...) as free
// functions over this call; adding a route or a feature adds nothing here.
//
// A Client is cheap to copy and safe to share between threads: after
// construction only the one-time listener check changes, under its own lock.
// Nothing is retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"
#include "ipc/codec.h"

namespace tv::ipc {

// Longest line of a line-delimited stream.
constexpr size_t kMaxStreamLine = 1u << 20;

// Percent-encodes one path segment (every byte but letters, digits and
// -._~), and writes "." and ".." as %2E and %2E%2E so that no value can name
// another route.
std::string escapeSegment(std::string_view s);
// Escapes a query component (a space becomes "+").
std::string escapeQuery(std::string_view s);

// The absent body of a request or a reply.
struct NoBody {};

// How one call travels. The setters return a changed copy:
// CallOptions().via(Transport::kLong).within(45s).
struct CallOptions {
  Transport transport = Transport::kOrdinary;
  // The bearer token, after the listener check; only the probe goes without.
  bool auth = true;
  // A bound on the whole call on top of the caller's context.
  std::optional<Clock::duration> limit;
  // Sent after the client's own headers.
  std::vector<std::pair<std::string, std::string>> headers;

  CallOptions via(Transport t) const {
    CallOptions o = *this;
    o.transport = t;
    return o;
  }
  CallOptions anonymous() const {
    CallOptions o = *this;
    o.auth = false;
    return o;
  }
  CallOptions within(Clock::duration d) const {
    CallOptions o = *this;
    o.limit = d;
    return o;
  }
  CallOptions withHeader(std::string name, std::string value) const {
    CallOptions o = *this;
    o.headers.emplace_back(std::move(name), std::move(value));
    return o;
  }
};

// Where a client's requests go instead of a socket: the daemon's own route
// handlers, called in the same process (`target` is the path and query).
// Gets the request exactly as it would go on the wire, headers included.
using InProcess = std::function<Result<HttpReply>(const Ctx& ctx, const HttpRequest& req, std::string_view target,
                                                  const BodySink& sink)>;

class Client {
 public:
  // Trailing "/" are trimmed from `base`. A base of http://127.0.0.1 (or
  // localhost) goes through the client's own loopback exchange
  // (loopback_http.h), any other through httpDo.
  Client(std::string base, std::string token);
  // The same base and token, every request handed to `dispatch`. The
  // listener check is left out: nothing is sent over a socket.
  Client(std::string base, std::string token, InProcess dispatch);

  const std::string& Token() const;
  const std::string& Base() const;
  // The WebSocket URL of `path`: ws://… (wss for an https base).
  std::string wsURL(std::string_view path) const;

  // Time limits of the transports; tests shorten them.
  void setLimits(const HttpLimits& l);

  // `method` on base + `path`, with `body` (when given) encoded as JSON. A
  // transport failure is "call daemon: <cause>", a reply outside 2xx its
  // APIError, a body that does not decode as Resp "decode response: <cause>".
  // Resp is a record, a std::vector of records, or NoBody (the body is not read).
  template <class Resp, class Req>
  Result<Resp> call(const Ctx& ctx, std::string_view method, std::string_view path, const Req* body,
                    CallOptions opts = {}) const {
    std::optional<std::string> text;
    if constexpr (!std::is_same_v<Req, NoBody>)
      if (body) text = encode(*body);
    auto r = exchange(ctx, method, path, text ? &*text : nullptr, opts);
    if (!r) return fail(r.error());
    if constexpr (std::is_same_v<Resp, NoBody>)
      return NoBody{};
    else
      return decodeReply<Resp>(r->body);
  }
  // The body of a 2xx reply as it came, not decoded: for a caller that prints
  // it or reads a few of its fields. Failures as for call().
  Result<std::string> text(const Ctx& ctx, std::string_view method, std::string_view path,
                           CallOptions opts = {}) const {
    auto r = exchange(ctx, method, path, nullptr, opts);
    if (!r) return fail(r.error());
    return std::move(r->body);
  }
  // The same call without a request body.
  template <class Resp>
  Result<Resp> call(const Ctx& ctx, std::string_view method, std::string_view path, std::nullptr_t = nullptr,
                    CallOptions opts = {}) const {
    return call<Resp>(ctx, method, path, static_cast<const NoBody*>(nullptr), std::move(opts));
  }
  // The call when the reply carries nothing the caller needs.
  template <class Req>
  Error callEmpty(const Ctx& ctx, std::string_view method, std::string_view path, const Req* body,
                  CallOptions opts = {}) const {
    auto r = call<NoBody>(ctx, method, path, body, std::move(opts));
    return r ? Error() : r.error();
  }
  Error callEmpty(const Ctx& ctx, std::string_view method, std::string_view path, std::nullptr_t = nullptr,
                  CallOptions opts = {}) const {
    return callEmpty(ctx, method, path, static_cast<const NoBody*>(nullptr), std::move(opts));
  }

  // A request whose 2xx reply body goes to `sink` as it arrives. A transport
  // failure is "call daemon: <cause>"; any reply is returned as it is, its
  // status unjudged, so that each stream reads its own ending.
  template <class Req>
  Result<HttpReply> stream(const Ctx& ctx, std::string_view method, std::string_view path, const Req* body,
                           const BodySink& sink, CallOptions opts = CallOptions().via(Transport::kStream)) const {
    std::optional<std::string> text;
    if constexpr (!std::is_same_v<Req, NoBody>)
      if (body) text = encode(*body);
    return send(ctx, method, path, text ? &*text : nullptr, opts, sink);
  }
  Result<HttpReply> stream(const Ctx& ctx, std::string_view method, std::string_view path, std::nullptr_t,
                           const BodySink& sink, CallOptions opts = CallOptions().via(Transport::kStream)) const {
    return send(ctx, method, path, nullptr, opts, sink);
  }

 private:
  struct State;
  // One request on base + path; `body` is JSON text when given.
  Result<HttpReply> send(const Ctx& ctx, std::string_view method, std::string_view path, const std::string* body,
                         const CallOptions& opts, const BodySink& sink = nullptr) const;
  // send under the call's limit, then a non-2xx reply becomes an APIError.
  Result<HttpReply> exchange(const Ctx& ctx, std::string_view method, std::string_view path, const std::string* body,
                             const CallOptions& opts) const;
  Error ownerCheck() const;

  template <class R>
  struct IsList : std::false_type {};
  template <class E>
  struct IsList<std::vector<E>> : std::true_type {
    using Elem = E;
  };
  template <class R>
  static Result<R> decodeReply(std::string_view body) {
    if constexpr (IsList<R>::value) {
      auto v = decodeList<typename IsList<R>::Elem>(body);
      if (!v) return fail(wrap(v.error(), "decode response"));
      return std::move(*v);
    } else {
      R out{};
      if (Error e = decodeTextInto(body, out); !e.ok()) return fail(wrap(e, "decode response"));
      return out;
    }
  }

  std::shared_ptr<State> state_;
};

// Cuts a streamed body into lines ("\n"-ended, a final "\r" dropped) of at
// most kMaxStreamLine bytes and hands each to `on_line`, which answers true to
// read on, false when the stream is complete, or an error that ends it. feed()
// has the shape of a BodySink. Not thread-safe: one reader per stream.
class LineReader {
 public:
  using LineFn = std::function<Result<bool>(std::string_view line)>;
  explicit LineReader(LineFn on_line);

  // False once reading must stop (the stream is complete or failed).
  bool feed(std::string_view chunk);
  // After the body ended: a last line without "\n" counts too.
  void finish();

  bool complete() const { return complete_; }
  const Error& error() const { return err_; }
  size_t seen() const { return seen_; }  // body bytes received

 private:
  bool line();

  LineFn on_line_;
  std::string buf_;
  bool complete_ = false;
  Error err_;
  size_t seen_ = 0;
};

// The APIError of a reply: its `error` text, else the status line. A 503 is
// the daemon refusing a connection over its cap, said as "daemon busy".
Error apiErrorOf(const HttpReply& r);
// Whether an error is the daemon's 503: it runs, so nothing should start another.
bool daemonBusy(const Error& err);
// The `error` text of an ErrorResponse body, when there is a non-empty one.
std::optional<std::string> ErrorMessage(const HttpReply& r);

Client NewClient(std::string base, std::string token);

}  // namespace tv::ipc
