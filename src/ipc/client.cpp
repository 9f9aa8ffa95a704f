/*
 * Sends HTTP requests under a base URL, with a bearer token where asked, and turns the replies
 * into results or errors. The constructor splits the base once; send() then picks a route (the
 * in-process dispatch, a direct loopback exchange or httpDo()), and exchange() adds an optional
 * time limit and makes an error of any status outside 2xx. Before the token goes to a recognised
 * loopback port, the listener's owner is checked. LineReader stands apart: it cuts a stream fed in
 * chunks into lines for a callback.
 */
#include "ipc/client.h"

#include <mutex>
#include <utility>

#include "ipc/client_owner.h"
#include "ipc/loopback_http.h"
#include "ipc/records.h"

namespace tv::ipc {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes the high half first: '/' is 0x2F, so 2 and 15 give "%2F". The unsigned type keeps both
// indexes within 0 to 15.
void appendPct(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The authority ("127.0.0.1:8080") and the path after it of a base URL.
std::pair<std::string_view, std::string_view> authorityAndPath(std::string_view base) {
  auto scheme = base.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, slash), rest.substr(slash)};
}

// The port of a base URL that names the loopback host, or 0.
int loopbackPort(std::string_view base) {
  if (base.find("://") == std::string_view::npos) return 0;
  const std::string_view rest = authorityAndPath(base).first;
  auto colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  if (colon == std::string_view::npos) return base.starts_with("https") ? 443 : 80;
  int port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    // Checked at each digit, so `port` cannot overflow however long the text is: 70000 passes at
    // 7000 and is refused at its last zero.
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

struct Client::State {
  std::string base;
  std::string token;
  HttpLimits limits;
  int port = 0;  // loopback port of the base, 0 when the base is elsewhere
  // Plain http on the loopback port: the client's own exchange, no libcurl.
  bool plain_loopback = false;
  std::string authority;  // the Host of each request
  std::string base_path;  // before each request's path
  InProcess dispatch;     // set: every request goes here

  std::mutex owner_mu;  // guards owner_checked
  bool owner_checked = false;
};

std::string escapeSegment(std::string_view s) {
  // Left plain, these two would read as steps in the path and not as names. Other segments go byte
  // by byte: "a/b" becomes "a%2Fb".
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      appendPct(out, c);
  }
  return out;
}

// A space becomes '+', so a real '+' has to be escaped: "a b+c" gives "a+b%2Bc".
std::string escapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      appendPct(out, c);
  }
  return out;
}

Client::Client(std::string base, std::string token) : state_(std::make_shared<State>()) {
  while (base.ends_with('/')) base.pop_back();
  state_->port = loopbackPort(base);
  auto [authority, path] = authorityAndPath(base);
  state_->authority = std::string(authority);
  state_->base_path = std::string(path);
  state_->plain_loopback = state_->port != 0 && base.starts_with("http://");
  state_->base = std::move(base);
  state_->token = std::move(token);
}

Client::Client(std::string base, std::string token, InProcess dispatch) : Client(std::move(base), std::move(token)) {
  state_->dispatch = std::move(dispatch);
}

const std::string& Client::Token() const { return state_->token; }
const std::string& Client::Base() const { return state_->base; }
void Client::setLimits(const HttpLimits& l) { state_->limits = l; }

Client NewClient(std::string base, std::string token) { return Client(std::move(base), std::move(token)); }

std::string Client::wsURL(std::string_view path) const {
  const std::string& b = state_->base;
  std::string url = b.starts_with("http") ? "ws" + b.substr(4) : "ws" + b;
  return url.append(path);
}

Error Client::ownerCheck() const {
  if (state_->port == 0) return Error();
  // Held during the check, so concurrent first calls wait for its outcome. Only success is
  // remembered: after a failure the next call checks again.
  std::lock_guard lk(state_->owner_mu);
  if (state_->owner_checked) return Error();
  if (Error e = checkListenerOwner(state_->port); !e.ok()) return e;
  state_->owner_checked = true;
  return Error();
}

Result<HttpReply> Client::send(const Ctx& ctx, std::string_view method, std::string_view path, const std::string* body,
                               const CallOptions& opts, const BodySink& sink) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = state_->base + std::string(path);
  req.transport = opts.transport;
  if (body) {
    req.has_body = true;
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (opts.auth) {
    if (!state_->dispatch)
      if (Error e = ownerCheck(); !e.ok()) return fail(e);
    req.headers.emplace_back("Authorization", "Bearer " + state_->token);
  }
  for (const auto& h : opts.headers) req.headers.push_back(h);
  std::string target = state_->base_path + std::string(path);
  Result<HttpReply> r;
  // A `socket_gate` in the limits rules out the direct exchange, so such a request goes through
  // httpDo() even on loopback.
  if (state_->dispatch)
    r = state_->dispatch(ctx, req, target, sink);
  else if (state_->plain_loopback && !state_->limits.socket_gate)
    r = loopbackDo(ctx, state_->port, state_->authority, target, req, sink, state_->limits);
  else
    r = httpDo(ctx, req, sink, state_->limits);
  // Only a failed exchange is an error here; a 404 comes back as a reply, which exchange() judges.
  if (!r) return fail(wrap(r.error(), "call daemon"));
  return r;
}

Result<HttpReply> Client::exchange(const Ctx& ctx, std::string_view method, std::string_view path,
                                   const std::string* body, const CallOptions& opts) const {
  Result<HttpReply> r;
  if (opts.limit) {
    auto [sub, cancel] = withTimeout(ctx, *opts.limit);
    r = send(sub, method, path, body, opts);
    cancel();
  } else {
    r = send(ctx, method, path, body, opts);
  }
  if (!r) return r;
  // Only 2xx is success: a redirect is never followed and never taken as done.
  if (r->status < 200 || r->status >= 300) return fail(apiErrorOf(*r));
  return r;
}

std::optional<std::string> ErrorMessage(const HttpReply& r) {
  ErrorResponse er;
  if (!decodeTextInto(r.body, er).ok() || er.error.empty()) return std::nullopt;
  return er.error;
}

Error apiErrorOf(const HttpReply& r) {
  APIError e;
  e.status_code = r.status;
  auto msg = ErrorMessage(r);
  e.message = msg ? *msg : r.status_line;
  // The fixed text replaces the server's, while the payload keeps the status that daemonBusy()
  // looks for.
  if (r.status == 503) return Error::withPayload("daemon busy: too many connections, try again shortly", e);
  return e.toError();
}

bool daemonBusy(const Error& err) {
  const auto* api = err.as<APIError>();
  return api && api->status_code == 503;
}

// With the limit reserved up front, append() never reallocates, as feed() refuses to go past it.
LineReader::LineReader(LineFn on_line) : on_line_(std::move(on_line)) { buf_.reserve(kMaxStreamLine); }

// Keeps an unfinished line in buf_ between calls: "ab\ncd" and then "\n" yield "ab" and "cd".
// False means stop, because err_ is set or the callback wants no more; the rest of the chunk is
// dropped.
bool LineReader::feed(std::string_view chunk) {
  seen_ += chunk.size();
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (buf_.size() + part.size() > kMaxStreamLine) {
      err_ = errorf("read stream: line longer than {} bytes", kMaxStreamLine);
      return false;
    }
    buf_.append(part);
    if (nl == std::string_view::npos) return true;
    chunk.remove_prefix(nl + 1);
    if (!line()) return false;
  }
  return true;
}

void LineReader::finish() {
  if (complete_ || !err_.ok()) return;
  // A last line without a newline still reaches the callback once the stream has ended.
  if (!buf_.empty()) (void)line();
}

bool LineReader::line() {
  std::string_view l = buf_;
  if (l.ends_with('\r')) l.remove_suffix(1);
  // `l` points into buf_, so the callback runs before clear() and must copy what it wants to keep.
  auto more = on_line_(l);
  buf_.clear();
  if (!more) {
    err_ = more.error();
    return false;
  }
  if (!*more) complete_ = true;
  return *more;
}

}  // namespace tv::ipc
