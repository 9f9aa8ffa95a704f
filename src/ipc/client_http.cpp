/*
 * Runs a single HTTP exchange on the calling thread by driving a libcurl multi handle in a loop,
 * so that a context cancelled elsewhere can interrupt the wait. httpDo configures the handle and
 * points libcurl's callbacks at one Exchange record on its stack, which they fill with the status,
 * headers and body. A callback can also end the transfer, by refusing a socket or taking fewer
 * bytes than offered, and leaves the reason in that record. httpDo reads it once the loop is over,
 * to tell a deliberate stop, which still yields a reply, from a failure. The URL and loopback
 * helpers open no connection.
 */
#include "ipc/client_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tv::ipc {

// Debian's ca-certificates bundle: named so that nothing in the environment
// chooses another trust store for the daemon.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

// The context's errors are tested first because httpDo returns ctx->err() as it is, without adding
// an HttpFailure payload. A socket gate's own refusal usually falls through to kTransport in the
// same way.
FailureKind failureKind(const Error& err) {
  if (err.is(ErrDeadlineExceeded)) return FailureKind::kTimeout;
  if (err.is(ErrCanceled)) return FailureKind::kCanceled;
  if (const auto* f = err.as<HttpFailure>()) return f->kind;
  return FailureKind::kTransport;
}

Result<UrlParts> urlParts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return fail(Error("cannot create a URL handle"));
  // With flags 0 libcurl guesses no scheme, so "example.com/x" is an error here rather than an
  // http URL.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(errorf("parse URL: {}", curl_url_strerror(rc)));
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* v = nullptr;
    if (CURLUcode rc = curl_url_get(h.get(), part, &v, 0); rc != CURLUE_OK)
      return fail(errorf("parse URL: {}", curl_url_strerror(rc)));
    *out = v;
    // The string belongs to libcurl and must go back through curl_free once copied.
    curl_free(v);
  }
  char* port = nullptr;
  if (CURLUcode rc = curl_url_get(h.get(), CURLUPART_PORT, &port, 0); rc == CURLUE_OK) {
    parts.port = port;
    curl_free(port);
  } else if (rc != CURLUE_NO_PORT) {
    return fail(errorf("parse URL: {}", curl_url_strerror(rc)));
  }
  for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

const std::string_view kHttpOnlyLoopback =
    "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://";

// Judges the text alone and resolves nothing, so a name other than localhost is false even if it
// maps to 127.0.0.1.
bool isLoopbackHost(std::string host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  // The parsed bytes are compared, not the spelling: "[0:0:0:0:0:0:0:1]" matches as "[::1]" does.
  // An IPv6 address without brackets is not recognised.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

namespace {

// call_once lets several threads make their first exchange at the same time while libcurl's global
// set-up runs just once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks, all of which run on the calling thread.
struct Exchange {
  // The pointers borrow httpDo's arguments, so the record must not outlive that call.
  const BodySink* sink = nullptr;
  const std::function<bool(const HttpReply&)>* head_check = nullptr;
  // Makes head_check run once, before the first chunk reaches the sink.
  bool head_seen = false;
  size_t cap = 0;
  size_t error_cap = 0;
  const SocketGate* gate = nullptr;
  // Kept here because the socket callback can only answer CURL_SOCKET_BAD, which would lose the
  // gate's own error text.
  Error gate_refusal;
  HttpReply reply;
  // Set by the blank line that ends a final reply's head; from then on the stream header deadline
  // no longer applies.
  bool headers_done = false;
  // Set when the sink or head_check answers false, so that the write error this causes is not
  // reported as a failure.
  bool sink_stopped = false;
};

// Called by libcurl with one header line at a time. "HTTP/1.1 404 Not Found\r\n" leaves
// status_line "404 Not Found" and status 404; a status line without a space leaves both empty and
// 0.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply, a new head begins).
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    x->reply.status_line = std::string(rest);
    x->reply.status = std::strtol(x->reply.status_line.c_str(), nullptr, 10);
    x->reply.headers.clear();
    x->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx head does not count, so a server that sends only those
    // still runs into the header deadline.
    if (x->reply.status >= 200) x->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
      return v;
    };
    x->reply.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // The gate works on a copy, which is written back only after the checks below. libcurl may call
  // this for several addresses of one host, and each passes the gate.
  if (x->gate && *x->gate) {
    SocketTarget target;
    if (address->addrlen > sizeof(target.addr)) return CURL_SOCKET_BAD;
    std::memcpy(&target.addr, &address->addr, address->addrlen);
    target.len = address->addrlen;
    Error refused = (*x->gate)(target);
    if (!refused.ok()) {
      x->gate_refusal = refused;
      return CURL_SOCKET_BAD;
    }
    // A longer address would overrun libcurl's buffer in the copy below, and another family would
    // not match the socket about to be created.
    if (target.addr.ss_family != address->family || target.len > address->addrlen) {
      x->gate_refusal = Error("a socket gate may not change the address family");
      return CURL_SOCKET_BAD;
    }
    std::memcpy(&address->addr, &target.addr, target.len);
  }
  // Close-on-exec: the daemon starts children, which must not inherit it.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Error transportError(std::string text, FailureKind kind) {
  return Error::withPayload(std::move(text), HttpFailure{kind});
}

// Returning a count other than len makes libcurl end the transfer with CURLE_WRITE_ERROR. The
// flags set before each such return let httpDo recognise it as intended.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view chunk(data, len);
  bool ok_status = x->reply.status >= 200 && x->reply.status < 300;
  if (ok_status && x->sink && *x->sink) {
    if (!x->head_seen) {
      x->head_seen = true;
      if (x->head_check && *x->head_check && !(*x->head_check)(x->reply)) {
        x->sink_stopped = true;
        return 0;
      }
    }
    if (!(*x->sink)(chunk)) {
      x->sink_stopped = true;
      return 0;  // ends the transfer; reported as a deliberate stop
    }
    return len;
  }
  // A 2xx body uses cap; other replies use error_cap unless it is 0.
  size_t cap = ok_status || x->error_cap == 0 ? x->cap : x->error_cap;
  size_t room = cap > x->reply.body.size() ? cap - x->reply.body.size() : 0;
  // With a cap of 10 and 8 bytes held, a chunk of 5 has room for 2: those are kept and the body is
  // marked truncated. A body of exactly the cap is not marked.
  if (chunk.size() > room) {
    x->reply.body.append(chunk.substr(0, room));
    x->reply.body_truncated = true;
    return 0;
  }
  x->reply.body.append(chunk);
  return len;
}

// Adds the certificates of a PEM bundle to the trust store libcurl has already
// filled with the system's, so both are trusted.
CURLcode addExtraCAs(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // The "e" opens the file close-on-exec, so a child started meanwhile does not inherit it.
  FILE* f = std::fopen(file->c_str(), "re");
  if (!store || !f) {
    if (f) std::fclose(f);
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to an added certificate, so this one is released whether
    // or not the add succeeded.
    X509_free(cert);
  }
  std::fclose(f);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Result<HttpReply> httpDo(const Ctx& ctx, const HttpRequest& req, const BodySink& sink, const HttpLimits& limits) {
  globalInit();
  // A context that is already over fails here, before any connection is opened.
  if (ctx->done()) return fail(ctx->err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error("cannot create an HTTP handle"));
  CURL* e = easy.get();

  Exchange x;
  x.sink = &sink;
  x.head_check = &limits.head_check;
  x.cap = limits.body_cap;
  x.error_cap = limits.error_body_cap;
  x.gate = &limits.socket_gate;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* raw_headers = nullptr;
  for (const auto& [k, v] : req.headers) raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip, and no content type that nobody set.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // A name with nothing after the colon tells libcurl to leave out the header it would add by
  // itself.
  if (!req.has_body && req.method == "POST") raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  curl_slist* raw_pins = nullptr;
  for (const auto& pin : req.pinned_addresses) raw_pins = curl_slist_append(raw_pins, pin.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> pins(raw_pins);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A 3xx therefore comes back as an ordinary reply, for the caller to judge.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // "*" matches every host, so proxy variables in the environment do not divert the exchange.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, kSystemCaBundle);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  if (pins) curl_easy_setopt(e, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // A request with a body sends it whatever its method, GET included.
  if (req.method == "GET" && !req.has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // CURLOPT_POST is what makes libcurl send a body; CUSTOMREQUEST then only replaces the verb. A
    // PUT with a body is thus a POST renamed, and a DELETE without one is libcurl's default GET
    // renamed.
    if (req.method == "POST" || req.has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
      // transfer ends. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.extra_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addExtraCAs);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &req.extra_ca_file);
  }
  long whole_ms = req.transport == Transport::kOrdinary ? static_cast<long>(limits.ordinary.count()) : 0;
  // The shorter non-zero limit wins: 10000 and 3000 give 3000. For kStream and kLong, which start
  // from 0, whole_exchange applies alone.
  if (limits.whole_exchange.count() > 0 && (whole_ms == 0 || limits.whole_exchange.count() < whole_ms))
    whole_ms = static_cast<long>(limits.whole_exchange.count());
  if (whole_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, whole_ms);
  if (req.transport == Transport::kStream)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stream_headers.count()));
  // Comes after the stream setting because the later call replaces the earlier. The header
  // deadline in the loop below still holds.
  if (limits.connect.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepalive.count()));
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return fail(transportError("cannot start an HTTP transfer", FailureKind::kTransport));
  CURLM* m = multi.get();
  // curl_multi_wakeup may be called from another thread, and it makes the poll below return at
  // once instead of after its wait.
  uint64_t cb = ctx->onCancel([m] { curl_multi_wakeup(m); });

  const auto header_deadline = Clock::now() + limits.stream_headers;
  Error failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      failure = transportError(curl_multi_strerror(mc), FailureKind::kTransport);
      break;
    }
    // Tested before the context, so a transfer that completed in this round keeps its result even
    // if the context ended meanwhile.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      finished = true;
      break;
    }
    if (ctx->done()) {
      failure = ctx->err();
      break;
    }
    int wait_ms = 1000;
    // libcurl has no time limit for the reply head alone, so it is enforced here. With 250 ms left
    // the poll waits 250 ms, not 1000.
    if (req.transport == Transport::kStream && !x.headers_done) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline - Clock::now()).count();
      if (left <= 0) {
        failure = transportError(
            fmt::format("timeout awaiting response headers after {} ms", limits.stream_headers.count()),
            FailureKind::kTimeout);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  // The callback holds the bare multi handle, so it must be removed before that handle is
  // destroyed on return.
  ctx->removeCallback(cb);
  curl_multi_remove_handle(m, e);

  if (!failure.ok()) return fail(failure);
  if (finished && result != CURLE_OK) {
    // A write error counts as deliberate only with one of the flags set; the reply gathered so far
    // is then returned as a success.
    bool deliberate = result == CURLE_WRITE_ERROR && (x.sink_stopped || x.reply.body_truncated);
    if (!deliberate) {
      // A refusal matters only when the exchange fails: if one address was refused and the next
      // one connected, the reply stands.
      if (!x.gate_refusal.ok()) return fail(x.gate_refusal);
      // errbuf usually holds the more specific text, but libcurl may leave it empty, hence the
      // fallback.
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return fail(transportError(
          text, result == CURLE_OPERATION_TIMEDOUT ? FailureKind::kTimeout : FailureKind::kTransport));
    }
  }
  return std::move(x.reply);
}

}  // namespace tv::ipc
