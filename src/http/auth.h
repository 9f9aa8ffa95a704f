// The check in front of every protected route: same origin, then the daemon
// token as bearer, then the portal cookie for the routes on the cookie
// allow-list (non-GET requests also need the portal header).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/portal.h"

namespace tv::http {

// Whether a route pattern, exactly as registered, admits the portal cookie.
bool cookieAllowed(std::string_view pattern);

// Constant-time equality of two texts (different lengths are unequal).
bool equalConstantTime(std::string_view a, std::string_view b);

struct AuthPolicy {
  std::string token;     // an empty token admits nobody
  std::string base_url;  // the only accepted Origin
  const PortalStore* portal = nullptr;
  bool portal_open = false;
  // Whether the peer of a request is a socket of the daemon's own user. The
  // open portal admits only such peers, and none without this check.
  std::function<bool(const Request&)> own_peer = nullptr;

  // The route handler behind the checks; refusals are JSON errors, 403
  // "cross-origin requests are not allowed" or 401 "missing or invalid token".
  Handler wrap(Handler next) const;
  bool bearerAuthorized(const Request& r) const;
  bool cookieAuthorized(const Request& r) const;
  // Whether a request carries credentials that admit it somewhere: the
  // token, a live portal session, or the open portal's own peer. For the
  // server's connection limits, ahead of routing.
  bool carriesCredentials(const Request& r) const;
  // True when the open portal admits this request without a cookie.
  bool openFor(const Request& r) const;
};

}  // namespace tv::http
