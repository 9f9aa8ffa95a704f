// The one handler shape, `Error handleX(Exchange&)`, and the adapter that
// turns its result into the reply: ok means the handler replied; an error
// carrying a Status is answered {"error": <its text>} with that status; any
// other error is logged with the route (level=ERROR msg="handler failed") and
// answered 500; a write the store refused because its database file was
// replaced under it (store::StoreRefusal) is answered 503 with the store's
// text, which names the file and the way out. A handler that met a store
// fault (store::isStoreFault, on this thread) and answers 4xx is answered as
// that fault instead: never the caller's fault.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "http/exchange.h"
#include "http/request.h"

namespace tv::http {

// The status of a refusal: the reply is the error's text under that status.
struct Status {
  int code = 0;
};

// What the client is told of a failure instead of the error's own text.
struct PublicText {
  std::string text;
};

// A refusal with a 4xx status; the text is the reply's "error".
Error clientError(int code, std::string text);
// A refusal with any other status that is no failure of ours (503: a path
// this daemon does not have).
Error statusError(int code, std::string text);
// A failure (logged with its cause, answered 500) whose reply says `reply`.
Error internalError(std::string reply, const Error& cause);

// `cause` itself when it is the store's refusal of a write (its database
// file was replaced, store::StoreRefusal), which is answered 503 with its
// own text, or a fault of the store's file (store::isStoreFault: damaged,
// unreadable, disk full), answered 500; else `otherwise`. For routes that
// answer a store error as the caller's fault.
Error unlessStoreRefused(const Error& cause, Error otherwise);

using ExchangeHandler = std::function<Error(Exchange&)>;

// Answers what a handler returned: nothing for ok, the refusal for a Status,
// else the log line and 500 ({"error": PublicText or the error's text}).
void answer(Exchange& ex, const Error& result, std::string_view route, Logger& log);

// Runs `h` on the exchange over (w, r) and answers its result.
void serveExchange(ResponseWriter& w, Request& r, const ExchangeHandler& h, std::string_view route, Logger& log);

}  // namespace tv::http
