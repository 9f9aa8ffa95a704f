/*
 * Serves a request through the router with in-memory objects in place of a connection. The
 * function that inProcessDispatch returns builds a Request from the ipc one, lets HeldBody feed
 * its body and HeldReply receive the response, and gives back the filled reply. Successful body
 * bytes go straight to the sink, and a sink that returns false cancels the request's context,
 * which is how the handler learns to stop.
 */
#include "http/inprocess.h"

#include <boost/beast/http/status.hpp>

namespace tv::http {

namespace {

// A request body held whole.
class HeldBody final : public BodySource {
 public:
  explicit HeldBody(const std::string& text) : text_(text) {}
  Result<std::size_t> readSome(std::string& out, std::size_t max) override {
    // Once pos_ reaches the end, n is 0, which marks the end of the body. A 10-byte body read with
    // max 4 yields 4, 4, 2, then 0.
    std::size_t n = std::min(max, text_.size() - pos_);
    out.append(text_, pos_, n);
    pos_ += n;
    return n;
  }
  void closeAfterReply() override {}

 private:
  // Held by reference, so the text must outlive this object; inProcessDispatch passes req.body,
  // which lasts for the whole call.
  const std::string& text_;
  std::size_t pos_ = 0;
};

std::string statusLine(int status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast has no reason phrase for an unlisted code, so 299 becomes "299 status code 299".
  if (r.empty() || r == "<unknown-status>") return fmt::format("{} status code {}", status, status);
  return fmt::format("{} {}", status, std::string_view(r.data(), r.size()));
}

bool bodyAllowedFor(int status) { return !(status < 200 || status == 204 || status == 304); }

// The reply as the client reads it: a 2xx body goes to the sink as it is
// written, any other is collected up to the client's cap.
class HeldReply final : public ResponseWriter {
 public:
  HeldReply(ipc::HttpReply& out, const ipc::BodySink& sink, const CancelFn& cancel)
      : out_(out), sink_(sink), cancel_(cancel) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    // The first status wins and later calls are ignored; 0 means none has been set yet.
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }
  Error write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (stopped_) return Error("http: the reader has stopped");
    if (!bodyAllowedFor(status_)) return Error("http: request method or response status code does not allow body");
    if (status_ >= 200 && status_ < 300 && sink_) {
      if (!sink_(data)) {
        // Later writes now fail before reaching the sink again, and the cancelled context tells a
        // handler that is not writing.
        stopped_ = true;
        cancel_();
        return Error("http: the reader has stopped");
      }
      return Error();
    }
    // A 2xx body also lands here when the caller gave no sink.
    out_.body.append(data);
    return Error();
  }
  Error flush() override {
    if (status_ == 0) writeHeader(200);
    sent_ = true;
    return stopped_ ? Error("http: the reader has stopped") : Error();
  }
  bool headerSent() const override { return sent_; }
  int status() const override { return status_; }
  void setWriteTimeout(std::chrono::milliseconds) override {}
  Result<std::unique_ptr<WebSocket>> upgradeWebSocket(Request&, const WebSocketOptions&) override {
    writePlainError(*this, 400, "Bad Request");
    return fail(Error("websocket: not a websocket handshake"));
  }

  // Call once, after the handler has returned: headers are appended to the reply, so a second call
  // would duplicate them. A handler that wrote nothing gets status 200.
  void finish() {
    if (status_ == 0) writeHeader(200);
    out_.status = status_;
    out_.status_line = statusLine(status_);
    for (const auto& [k, v] : headers_.all()) out_.headers.emplace_back(k, v);
  }

 private:
  ipc::HttpReply& out_;
  const ipc::BodySink& sink_;
  const CancelFn& cancel_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool stopped_ = false;
};

}  // namespace

ipc::InProcess inProcessDispatch(const Router& router, std::string host) {
  return [&router, host = std::move(host)](const Ctx& ctx, const ipc::HttpRequest& req, std::string_view target,
                                           const ipc::BodySink& sink) -> Result<ipc::HttpReply> {
    if (ctx->done()) return fail(ctx->err());
    // HeldReply keeps a reference to `cancel`, so it has to be declared before `w` and outlive it.
    auto [rctx, cancel] = withCancel(ctx);
    Request r;
    r.method = req.method;
    r.target = std::string(target);
    size_t q = target.find('?');
    // Without a '?' q is npos and the whole target is the path. "/a?x=1" gives raw_path "/a" and
    // raw_query "x=1".
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.headers.add("Host", host);
    for (const auto& [k, v] : req.headers) r.headers.add(k, v);
    // Runs after the caller's headers are copied, so the real body size replaces any length they
    // carried. A POST without a body gets a length of 0.
    if (req.has_body || req.method == "POST") r.headers.set("Content-Length", std::to_string(req.body.size()));
    r.remote_addr = "127.0.0.1:0";
    r.ctx = rctx;
    HeldBody body(req.body);
    r.body = &body;
    ipc::HttpReply out;
    HeldReply w(out, sink, cancel);
    router.serve(w, r);
    w.finish();
    // Ends the child context on the normal path too, so work still tied to it stops once the reply
    // is complete.
    cancel();
    return out;
  };
}

}  // namespace tv::http
