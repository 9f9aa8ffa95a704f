/*
 * Sends one HTTP/1.1 request over a loopback connection and reads its reply. loopbackDo turns the
 * limits into absolute deadlines, builds the request text, dials, and ties cancellation to the
 * connection; LoopExchange then writes the request and reads the header, then the body. Reading
 * goes through buf_ and pos_, so bytes that arrive together with the header are kept for the body.
 * Failures carry an HttpFailure, except that a cancelled context gives its own error.
 */
#include "ipc/loopback_http.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "platform/loopback.h"

namespace tv::ipc {

namespace {

// Checked before each further read, so the unread bytes may pass this bound by up to one
// kReadChunk.
constexpr size_t kMaxReplyHead = 1u << 20;
constexpr size_t kReadChunk = 64u << 10;

Error loopFailure(std::string text, FailureKind kind) { return Error::withPayload(std::move(text), HttpFailure{kind}); }

std::string_view trimmedField(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// One exchange on one connection: the reply read through `buf` as it comes.
class LoopExchange {
 public:
  LoopExchange(const Ctx& ctx, platform::LoopbackConn& conn, const HttpRequest& req, const BodySink& sink,
               const HttpLimits& limits, Clock::time_point head_deadline, Clock::time_point whole_deadline)
      : ctx_(ctx), conn_(conn), req_(req), sink_(sink), limits_(limits), head_deadline_(head_deadline),
        whole_deadline_(whole_deadline) {}

  // The order is fixed: readBody needs the status and headers that readHead stores. The reply is
  // moved out at the end, so an exchange object serves one run.
  Result<HttpReply> run(std::string_view request) {
    if (Error e = conn_.writeAll(request, head_deadline_); !e.ok()) return fail(ioFailure(e, "send request"));
    if (Error e = readHead(); !e.ok()) return fail(e);
    if (Error e = readBody(); !e.ok()) return fail(e);
    return std::move(reply_);
  }

 private:
  Error ioFailure(const Error& e, std::string_view what) const {
    // The context's own error comes first, so a caller can tell its cancellation from an interrupt
    // with another cause.
    if (e.is(platform::ErrLoopbackInterrupted)) return ctx_->done() ? ctx_->err() : loopFailure("interrupted", FailureKind::kCanceled);
    if (e.is(platform::ErrLoopbackTimeout)) {
      if (!headers_done_ && req_.transport == Transport::kStream)
        return loopFailure(fmt::format("timeout awaiting response headers after {} ms", limits_.stream_headers.count()),
                           FailureKind::kTimeout);
      return loopFailure(fmt::format("{}: operation timed out", what), FailureKind::kTimeout);
    }
    return loopFailure(fmt::format("{}: {}", what, e.message()), FailureKind::kTransport);
  }

  // More bytes appended to buf_; false at the end of the stream.
  Result<bool> more() {
    // Grows the buffer so the read lands in place, then cuts it to what arrived, or back to the
    // old size on failure. Growing may reallocate, so no view into buf_ may be held across this
    // call.
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    auto n = conn_.readSome(buf_.data() + old, kReadChunk, headers_done_ ? whole_deadline_ : head_deadline_);
    buf_.resize(old + (n ? *n : 0));
    if (!n) return fail(ioFailure(n.error(), "read reply"));
    return *n > 0;
  }

  Error readHead() {
    for (;;) {
      size_t end;
      // Each search starts again at pos_, which finds a terminator split between two reads.
      while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
        if (buf_.size() - pos_ > kMaxReplyHead) return loopFailure("reply header too large", FailureKind::kTransport);
        auto got = more();
        if (!got) return got.error();
        if (!*got) return loopFailure("connection closed before the reply's header", FailureKind::kTransport);
      }
      // This view stays valid because nothing is read until the header is parsed. It leaves out
      // the CRLF of the last field, so the loop below accepts a line with no end.
      std::string_view head(buf_.data() + pos_, end - pos_);
      pos_ = end + 4;
      size_t eol = head.find("\r\n");
      std::string_view status = head.substr(0, eol);
      if (!status.starts_with("HTTP/1.")) return loopFailure("malformed reply status line", FailureKind::kTransport);
      size_t sp = status.find(' ');
      // "HTTP/1.1 404 Not Found" gives the status line "404 Not Found", from which strtol takes
      // 404 and stops at the space.
      reply_.status_line = std::string(sp == std::string_view::npos ? "" : trimmedField(status.substr(sp + 1)));
      reply_.status = std::strtol(reply_.status_line.c_str(), nullptr, 10);
      // Drops the fields of an interim reply, so that they don't mix with those of the final one.
      reply_.headers.clear();
      std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      while (!rest.empty()) {
        size_t nl = rest.find("\r\n");
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        reply_.headers.emplace_back(std::string(trimmedField(line.substr(0, colon))),
                                    std::string(trimmedField(line.substr(colon + 1))));
      }
      if (reply_.status >= 200) break;  // an interim 1xx reply: its final one follows
    }
    // From here more() reads against the whole deadline, and a stream's timeout is no longer
    // reported as a wait for headers.
    headers_done_ = true;
    return Error();
  }

  // Hands body bytes to the sink or the collected body; false once reading stops.
  bool take(std::string_view chunk) {
    bool ok_status = reply_.status >= 200 && reply_.status < 300;
    // A sink gets 2xx bytes with no cap applied here. Other replies are collected even when a sink
    // is given, so that the error text reaches the caller.
    if (ok_status && sink_) {
      if (!sink_(chunk)) return false;
      return true;
    }
    // An error_body_cap of 0 falls back to body_cap. With a cap of 10, 8 bytes held and a chunk of
    // 5, room is 2: two bytes are added, the body is marked truncated and reading stops.
    size_t cap = ok_status || limits_.error_body_cap == 0 ? limits_.body_cap : limits_.error_body_cap;
    size_t room = cap > reply_.body.size() ? cap - reply_.body.size() : 0;
    if (chunk.size() > room) {
      reply_.body.append(chunk.substr(0, room));
      reply_.body_truncated = true;
      return false;
    }
    reply_.body.append(chunk);
    return true;
  }

  // Passes on up to `want` bytes of body as they come (all when npos, until
  // the connection closes); false when the reader stopped.
  Result<bool> pass(size_t want) {
    // A want of 0 returns true without reading, so an empty counted body never waits on the
    // connection.
    while (want > 0) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        auto got = more();
        if (!got) return fail(got.error());
        if (!*got) {
          // For a body without a length the close is its normal end; for a counted one it means
          // missing bytes and is a failure.
          if (want == std::string::npos) return false;
          return fail(loopFailure("connection closed before the end of the reply", FailureKind::kTransport));
        }
      }
      size_t n = std::min(want, buf_.size() - pos_);
      std::string_view piece(buf_.data() + pos_, n);
      pos_ += n;
      if (want != std::string::npos) want -= n;
      if (!take(piece)) return false;
    }
    return true;
  }

  // The next CRLF-ended line of a chunked body, without its end.
  Result<std::string> line() {
    size_t end;
    while ((end = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (buf_.size() - pos_ > 4096) return fail(loopFailure("malformed chunked reply", FailureKind::kTransport));
      auto got = more();
      if (!got) return fail(got.error());
      if (!*got) return fail(loopFailure("connection closed inside a chunked reply", FailureKind::kTransport));
    }
    // Copied out because a later read may move or clear buf_.
    std::string out = buf_.substr(pos_, end - pos_);
    pos_ = end + 2;
    return out;
  }

  Error readBody() {
    // These replies carry no body whatever their headers say. A HEAD reply may state a
    // Content-Length with no bytes after it, which pass() would report as a broken connection.
    if (req_.method == "HEAD" || reply_.status == 204 || reply_.status == 304) return Error();
    // Chunked coding is looked for first, since it overrides a Content-Length sent beside it.
    auto te = reply_.header("Transfer-Encoding");
    if (te && toLowerASCII(*te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = line();
        if (!size_line) return size_line.error();
        char* endp = nullptr;
        // Parsing stops at the first character that is no hex digit, so "1a;x=1" gives 26 and the
        // extension is ignored.
        unsigned long long size = std::strtoull(size_line->c_str(), &endp, 16);
        if (endp == size_line->c_str()) return loopFailure("malformed chunk size", FailureKind::kTransport);
        if (size == 0) break;
        auto on = pass(static_cast<size_t>(size));
        if (!on) return on.error();
        // A stop by the sink or the cap is a success: the reply is returned as gathered, and the
        // rest stays unread.
        if (!*on) return Error();
        // Consumes the CRLF that follows the chunk's data; otherwise the next size would be read
        // from an empty line.
        auto crlf = line();
        if (!crlf) return crlf.error();
      }
      for (;;) {  // trailers, up to the empty line
        auto t = line();
        if (!t) return t.error();
        if (t->empty()) return Error();
      }
    }
    if (auto cl = reply_.header("Content-Length")) {
      auto on = pass(static_cast<size_t>(std::strtoull(cl->c_str(), nullptr, 10)));
      return on ? Error() : on.error();
    }
    auto on = pass(std::string::npos);
    return on ? Error() : on.error();
  }

  // The references are borrowed, so the caller's objects must outlive the exchange.
  const Ctx& ctx_;
  platform::LoopbackConn& conn_;
  const HttpRequest& req_;
  const BodySink& sink_;
  const HttpLimits& limits_;
  Clock::time_point head_deadline_;
  Clock::time_point whole_deadline_;
  std::string buf_;
  size_t pos_ = 0;
  bool headers_done_ = false;
  HttpReply reply_;
};

}  // namespace

Result<HttpReply> loopbackDo(const Ctx& ctx, int port, std::string_view host, std::string_view target,
                             const HttpRequest& req, const BodySink& sink, const HttpLimits& limits) {
  if (ctx->done()) return fail(ctx->err());
  const auto now = Clock::now();
  auto whole = Clock::time_point::max();
  if (req.transport == Transport::kOrdinary) whole = now + limits.ordinary;
  if (limits.whole_exchange.count() > 0) whole = std::min(whole, now + limits.whole_exchange);
  // A stream's header wait can't outlast the whole exchange: with 5 s for headers and 3 s overall,
  // the header deadline is at 3 s.
  auto head = req.transport == Transport::kStream ? std::min(whole, now + limits.stream_headers) : whole;

  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", req.method, target, host);
  for (const auto& [k, v] : req.headers) text += fmt::format("{}: {}\r\n", k, v);
  if (req.has_body || req.method == "POST") text += fmt::format("Content-Length: {}\r\n", req.body.size());
  // The close asked for here is what ends a reply that has neither chunks nor a length.
  text += "Connection: close\r\n\r\n";
  if (req.has_body) text += req.body;

  auto conn = platform::LoopbackConn::dial(port, head);
  if (!conn) {
    const Error& e = conn.error();
    if (e.is(platform::ErrLoopbackTimeout))
      return fail(loopFailure(fmt::format("connect to {}: timed out", host), FailureKind::kTimeout));
    return fail(loopFailure(fmt::format("connect to {}: {}", host, e.message()), FailureKind::kTransport));
  }
  platform::LoopbackConn* c = conn->get();
  // Cancelling interrupts a blocked read or write. The callback holds a raw pointer, so it is
  // removed below before the connection is destroyed on return.
  uint64_t cb = ctx->onCancel([c] { c->interrupt(); });
  LoopExchange x(ctx, *c, req, sink, limits, head, whole);
  auto reply = x.run(text);
  ctx->removeCallback(cb);
  return reply;
}

}  // namespace tv::ipc
