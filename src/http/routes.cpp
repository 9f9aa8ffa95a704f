/*
 * Registers routes in one funnel: add() adapts an exchange handler to the raw shape, then addRaw()
 * checks it against the plan, wraps it in the auth check and hands it to the router.
 */
#include "http/routes.h"

namespace tv::http {

Routes::Routes(Router& router, const AuthPolicy& auth, std::shared_ptr<Logger> log)
    : router_(router), auth_(auth), log_(log ? std::move(log) : Logger::discard()) {}

Error Routes::add(std::string_view pattern, std::string_view handler, ExchangeHandler h) {
  // The closure owns its copy of the pattern, since it runs after the caller's view may be gone.
  return addRaw(pattern, handler,
                [h = std::move(h), route = std::string(pattern), log = log_](ResponseWriter& w, Request& r) {
                  serveExchange(w, r, h, route, *log);
                });
}

Error Routes::addRaw(std::string_view pattern, std::string_view handler, Handler h) {
  const PlannedRoute* plan = plannedRoute(pattern);
  if (!plan) return errorf("route {} is not in the route table", pattern);
  if (plan->handler != handler)
    return errorf("route {} belongs to {} in the route table, not {}", pattern, plan->handler, handler);
  if (plan->guard != Guard::Bare) h = auth_.wrap(std::move(h));
  if (Error e = router_.handle(pattern, std::move(h), answersOtherMethods(*plan)); !e.ok()) return e;
  // Reached only once the router has accepted the pattern, so registered() lists no refused route.
  registered_.push_back({std::string(pattern), std::string(handler), plan->guard});
  return Error();
}

}  // namespace tv::http
