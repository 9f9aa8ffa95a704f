// The check in front of every protected route: same origin, then the daemon
// token as bearer, then the portal cookie for the routes on the cookie
// allow-list (non-GET requests also need the portal header).
#pragma once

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

  // The route handler behind the checks; refusals are JSON errors, 403
  // "cross-origin requests are not allowed" or 401 "missing or invalid token".
  Handler wrap(Handler next) const;
  bool cookieAuthorized(const Request& r) const;
};

}  // namespace tv::http
