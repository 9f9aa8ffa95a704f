// The daemon client's own HTTP/1.1 exchange with a listener on 127.0.0.1:
// plain HTTP over one connection closed after the reply, with the same time
// classes, cancellation, body caps, streaming sink and failures as httpDo,
// but without libcurl, so that a command-line call loads nothing it does not
// need (libcurl is opened only when something calls it; ipc/curl_lazy.cpp).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"

namespace tv::ipc {

// One exchange of `req` (its url is not read) with 127.0.0.1:`port`, asking
// for `target` (path and query, sent as given) with `host` as its Host.
// A transport failure carries an HttpFailure as httpDo's do; any reply is a
// success here, a 2xx body goes to `sink` when one is given.
Result<HttpReply> loopbackDo(const Ctx& ctx, int port, std::string_view host, std::string_view target,
                             const HttpRequest& req, const BodySink& sink, const HttpLimits& limits);

}  // namespace tv::ipc
