// The one libcurl wrapper of the daemon client: a single HTTP exchange with a
// time-out class, cancellation by a Context, redirects never followed, no
// proxy, the URL path sent exactly as given, and the reply body either
// collected (up to a cap) or handed to a streaming sink.
#pragma once

#include <chrono>
#include <functional>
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
};

struct HttpReply {
  long status = 0;
  std::string status_line;  // "404 Not Found" (code, space, reason phrase)
  std::string body;         // collected only when no sink took the body
  bool body_truncated = false;
};

// Receives the body of a 2xx reply chunk by chunk as it arrives; returns
// false to stop reading (the exchange then ends without an error).
using BodySink = std::function<bool(std::string_view chunk)>;

struct HttpLimits {
  std::chrono::milliseconds ordinary{10000};
  std::chrono::milliseconds stream_headers{10000};
  size_t body_cap = 64u << 20;  // collected bodies beyond this are cut and marked
};

// Runs one exchange. A transport failure (refused, time limit, cancelled
// context) is an error whose text is the cause; a cancellation wraps the
// context's error so that err.is(ErrCanceled) holds. Any reply, whatever its
// status, is a success here. `sink` (optional) gets the body of 2xx replies;
// other replies are always collected, so that their error text can be read.
Result<HttpReply> httpDo(const Ctx& ctx, const HttpRequest& req, const BodySink& sink = nullptr,
                         const HttpLimits& limits = {});

}  // namespace tv::ipc
