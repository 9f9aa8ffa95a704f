/*
 * Binds a handler to one request and its response writer, then turns the Error it returns into a
 * reply. serveExchange builds the exchange, runs the handler between two reads of this thread's
 * store fault, and passes the result to answer. From there the payload attached to the error
 * (Status, StoreRefusal or PublicText) decides status and text, so a route picks its reply by
 * choosing which error constructor to return.
 */
#include "http/handler.h"

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "store/fileguard.h"
#include "store/sqlite.h"

namespace tv::http {

namespace {

// The exchange over the server's request and writer.
class RequestExchange final : public Exchange {
 public:
  RequestExchange(ResponseWriter& w, Request& r, Logger& log) : w_(w), r_(r), log_(log) {}

  std::string pathValue(std::string_view name) const override { return r_.pathValue(name); }
  std::string queryValue(std::string_view key) const override { return r_.query(key); }
  std::vector<std::string> queryValues(std::string_view key) const override { return r_.queryAll(key); }
  std::string header(std::string_view name) const override { return std::string(r_.headers.get(name)); }
  bool hasHeader(std::string_view name) const override { return r_.headers.has(name); }
  const Ctx& ctx() const override { return r_.ctx; }
  // The same reading as the frame's readJSON, for a record known by its field list.
  Error readJSON(const ipc::RecordDesc& d, void* rec) override {
    // A failure to read the body is returned unchanged; a decoding failure goes through
    // jsonBodyError first.
    auto body = readJSONBody(r_);
    if (!body) return body.error();
    if (Error e = ipc::decodeRecordText(d, *body, rec, ipc::DecodeMode::kStrict); !e.ok()) return jsonBodyError(e);
    return Error();
  }

  Result<std::string> readBody(std::size_t limit) override { return r_.readBody(limit); }

  void writeJSON(int status, const nlohmann::ordered_json& value) override {
    // The http:: qualifier is needed: inside the class the bare name finds this member and hides
    // the free function.
    http::writeJSON(w_, status, value, &log_);
  }
  void writeJSONBody(int status, std::string_view text) override { http::writeJSONBody(w_, status, text, &log_); }
  void writeErr(int status, std::string_view message) override { http::writeErr(w_, status, message, &log_); }
  void writeEmpty(int status) override { w_.writeHeader(status); }
  void writePlain(int status, std::string_view text) override { writePlainError(w_, status, text); }
  void writeText(std::string_view text) override { writePlainText(w_, text); }

  void setHeader(std::string_view name, std::string_view value) override { w_.header().set(name, value); }
  void serveContent(std::string_view name, uint64_t size, const ContentReader& read,
                    std::optional<Time> mod_time) override {
    http::serveContent(w_, r_, name, size, read, mod_time);
  }

  void beginStream(std::string_view contentType) override {
    // Both headers are set before writeHeader, since a header set after the status line has gone
    // out would not reach the client.
    w_.header().set("Content-Type", contentType);
    w_.header().set("Cache-Control", "no-store");
    w_.writeHeader(200);
  }
  Error write(std::string_view data) override { return w_.write(data); }
  Error flush() override { return w_.flush(); }
  void setWriteTimeout(std::chrono::milliseconds d) override { w_.setWriteTimeout(d); }

  Result<std::unique_ptr<WebSocket>> upgradeWebSocket(const Ctx& ctx, const WebSocketOptions& opts) override {
    // The given context replaces the request's own before the upgrade, so ctx() returns it from
    // here on as well.
    r_.ctx = ctx;
    return w_.upgradeWebSocket(r_, opts);
  }

 private:
  ResponseWriter& w_;
  Request& r_;
  Logger& log_;
};

}  // namespace

Error clientError(int code, std::string text) { return statusError(code, std::move(text)); }

Error statusError(int code, std::string text) { return Error::withPayload(std::move(text), Status{code}); }

Error internalError(std::string reply, const Error& cause) {
  // A write the store refused because its file was replaced: the caller is
  // told that, with the file and the way out, rather than the route's word.
  if (const auto* refusal = cause.as<store::StoreRefusal>()) return Error::withPayload(cause.message(), *refusal);
  // The cause's text stays the error's message, which answer logs, while the client's wording
  // travels separately in the payload.
  return Error::withPayload(cause.message(), PublicText{std::move(reply)});
}

Error unlessStoreRefused(const Error& cause, Error otherwise) {
  // The cause goes back with its payload intact, which is what lets answer find the refusal in it.
  return cause.as<store::StoreRefusal>() || store::isStoreFault(cause) ? cause : otherwise;
}

void answer(Exchange& ex, const Error& result, std::string_view route, Logger& log) {
  if (result.ok()) return;
  // Status is tested before the log call, so a deliberate refusal leaves no "handler failed" line.
  if (const Status* s = result.as<Status>()) {
    ex.writeErr(s->code, result.message());
    return;
  }
  log.error("handler failed", {kv("route", route), kv("err", result)});
  if (const auto* refusal = result.as<store::StoreRefusal>()) {
    ex.writeErr(503, refusal->text);
    return;
  }
  const PublicText* text = result.as<PublicText>();
  // Both arms are views into `result`, which outlives the call, so neither text is copied.
  ex.writeErr(500, text ? std::string_view(text->text) : std::string_view(result.message()));
}

void serveExchange(ResponseWriter& w, Request& r, const ExchangeHandler& h, std::string_view route, Logger& log) {
  RequestExchange ex(w, r, log);
  (void)store::takeStoreFault();
  // The take above emptied this thread's slot, so a fault found after this call was recorded
  // during it and not by an earlier request on the same thread.
  Error result = h(ex);
  // A store that could not be read or written is never the caller's fault,
  // whatever the route made of the error it met: its refusal (503) or the
  // fault itself (500).
  if (Error fault = store::takeStoreFault(); !fault.ok())
    if (const Status* s = result.as<Status>(); s && s->code >= 400 && s->code < 500) result = fault;
  // A handler's 404 with a fault recorded arrives here as the fault; an ok result or a 503 Status
  // arrives unchanged even when a fault was taken.
  answer(ex, result, route, log);
}

}  // namespace tv::http
