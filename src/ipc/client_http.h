// The one libcurl wrapper of the daemon: a single HTTP exchange with a
// time-out class, cancellation by a Context, redirects never followed, no
// proxy, http and https only, TLS peers always verified against the system CA
// store, the URL path sent exactly as given, and the reply body either
// collected (up to a cap) or handed to a streaming sink. The daemon client,
// the gateway's provider calls and the public link fetcher all go through it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::ipc {

// The three duration classes of daemon calls.
enum class Transport {
  kOrdinary,  // 10 s for the whole exchange
  kStream,    // 10 s for the reply headers; the body may last forever
  kLong,      // no limit of its own: the caller's context bounds it
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // sent as is: no dot-segment removal, no re-escaping
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
  Transport transport = Transport::kOrdinary;
  // A PEM bundle whose certificates are trusted besides the system's (test
  // hosts on loopback); empty: the system's alone. An unreadable or empty
  // bundle fails the exchange.
  std::string extra_ca_file;
  // "host:port:address" entries that replace name resolution for this
  // exchange (libcurl's CURLOPT_RESOLVE): the connection goes to the pinned
  // address while TLS still checks the name of the URL.
  std::vector<std::string> pinned_addresses;
};

// A socket address libcurl is about to connect to. A gate may refuse it (an
// error) or, for a test seam only, rewrite it within the same family.
struct SocketTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using SocketGate = std::function<Error(SocketTarget& target)>;

struct HttpReply {
  long status = 0;
  std::string status_line;  // "404 Not Found" (code, space, reason phrase)
  std::string body;         // collected only when no sink took the body
  // Set when more than the cap arrived: `body` then holds exactly the cap's
  // bytes and the rest was not read.
  bool body_truncated = false;
  // Header lines of the final reply, names as sent, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Why an exchange got no reply, carried as the payload of its error.
enum class FailureKind {
  kTimeout,    // the context's deadline, the whole-exchange limit, a network time-out
  kCanceled,   // the caller's context was cancelled
  kTransport,  // refused, reset, TLS, resolution, a refusing socket gate ...
};
struct HttpFailure {
  FailureKind kind = FailureKind::kTransport;
};
// The kind of a failed httpDo; kTransport for an error without the payload.
FailureKind failureKind(const Error& err);

// Receives the body of a 2xx reply chunk by chunk as it arrives; returns
// false to stop reading (the exchange then ends without an error).
using BodySink = std::function<bool(std::string_view chunk)>;

struct HttpLimits {
  std::chrono::milliseconds ordinary{10000};
  std::chrono::milliseconds stream_headers{10000};
  size_t body_cap = 64u << 20;  // collected bodies beyond this are cut and marked
  // Cap for the body of a reply outside 2xx; 0 means the same as body_cap.
  size_t error_body_cap = 0;
  // When set, bounds the whole exchange whatever the transport class.
  std::chrono::milliseconds whole_exchange{0};
  // When set, bounds the opening of the connection.
  std::chrono::milliseconds connect{0};
  // When set, TCP keep-alive probes at this interval.
  std::chrono::seconds keepalive{0};
  // Sees (and may refuse) every address a socket is opened for.
  SocketGate socket_gate;
  // With a sink: sees the status and headers of a 2xx reply before its first
  // body byte; false ends the exchange as a stopping sink does.
  std::function<bool(const HttpReply& head)> head_check;
};

// The scheme (lower case), host and port of a URL as libcurl itself reads it,
// so a check made on them holds for the exchange. An IPv6 host keeps its
// brackets; the port is "" when the URL names none.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
Result<UrlParts> urlParts(const std::string& url);

// The refusal of plain http:// to another machine: a key or prompt sent that
// way would cross the network in clear text.
extern const std::string_view kHttpOnlyLoopback;
// "localhost" (any case), 127.0.0.0/8 or [::1], as urlParts writes a host.
bool isLoopbackHost(std::string host);

// Runs one exchange. A transport failure (refused, time limit, cancelled
// context) is an error whose text is the cause and whose payload is an
// HttpFailure; a cancellation or deadline wraps the context's error so that
// err.is(ErrCanceled) / err.is(ErrDeadlineExceeded) holds. Any reply, whatever its
// status, is a success here. `sink` (optional) gets the body of 2xx replies;
// other replies are always collected, so that their error text can be read.
Result<HttpReply> httpDo(const Ctx& ctx, const HttpRequest& req, const BodySink& sink = nullptr,
                         const HttpLimits& limits = {});

}  // namespace tv::ipc
