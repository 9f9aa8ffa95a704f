/*
 * Decides whether a request reaches its route handler. The wrapped handler first turns away a
 * foreign Origin with 403, then accepts the bearer token on whichever route it guards, then tries
 * the cookie rules, which apply only to patterns the route plan marks Guard::Cookie. A request
 * that passes neither gets 401.
 */
#include "http/auth.h"

#include <openssl/crypto.h>

#include <unordered_set>

#include "http/reply.h"
#include "http/route_plan.h"

namespace tv::http {

namespace {

const std::unordered_set<std::string_view>& portalCookiePatterns() {
  // Built once on first use and never destroyed, so it stays valid during static destruction.
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string_view>();
    for (std::size_t i = 0; i < kRoutePlanSize; ++i)
      if (kRoutePlan[i].guard == Guard::Cookie) s->insert(kRoutePlan[i].pattern);
    return s;
  }();
  return *set;
}

}  // namespace

bool cookieAllowed(std::string_view pattern) { return portalCookiePatterns().count(pattern) > 0; }

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both buffers, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool AuthPolicy::bearerAuthorized(const Request& r) const {
  std::string_view auth = r.headers.get("Authorization");
  // "Bearer " is 7 characters, so "Bearer abc" leaves "abc". Without the empty check, a bare
  // "Bearer " would match an unset token.
  return !token.empty() && auth.starts_with("Bearer ") && equalConstantTime(auth.substr(7), token);
}

bool AuthPolicy::cookieAuthorized(const Request& r) const {
  if (!cookieAllowed(r.pattern)) return false;
  // Tested before openFor, so a POST needs the header even with the open portal.
  if (r.method != "GET" && r.headers.get(kPortalHeader) != "1") return false;
  if (openFor(r)) return true;
  if (!portal || !r.hasCookie(kSessionCookie)) return false;
  return portal->validSession(r.cookie(kSessionCookie));
}

// Ignores route pattern and method, so true here does not mean cookieAuthorized will agree.
bool AuthPolicy::carriesCredentials(const Request& r) const {
  if (bearerAuthorized(r)) return true;
  if (portal && r.hasCookie(kSessionCookie) && portal->validSession(r.cookie(kSessionCookie))) return true;
  return openFor(r);
}

// Calling an empty std::function throws, hence the own_peer test before the call.
bool AuthPolicy::openFor(const Request& r) const { return portal_open && own_peer && own_peer(r); }

Handler AuthPolicy::wrap(Handler next) const {
  // Captures this, so the policy must outlive the handler and not move.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view origin = r.headers.get("Origin");
    if (!origin.empty() && origin != base_url) {
      writeErr(w, 403, "cross-origin requests are not allowed", nullptr);
      return;
    }
    if (bearerAuthorized(r)) {
      next(w, r);
      return;
    }
    if (cookieAuthorized(r)) {
      next(w, r);
      return;
    }
    writeErr(w, 401, "missing or invalid token", nullptr);
  };
}

}  // namespace tv::http
