// The daemon's full route table: registration order, pattern, handler name
// and guard of every route. Features register their own routes through
// Routes (http/routes.h), which takes the guard from here; a route whose
// handler does not exist yet is simply not registered. The cookie allow-list of the
// authentication check is the set of Guard::Cookie entries.
#pragma once

#include <cstddef>
#include <string_view>

namespace tv::http {

enum class Guard {
  Bare,    // the handler checks the caller itself (or needs no credential)
  Token,   // daemon token only
  Cookie,  // daemon token, or the portal cookie (with the portal header for non-GET)
};

struct PlannedRoute {
  int order;
  std::string_view pattern;
  std::string_view handler;
  Guard guard;
};

extern const PlannedRoute kRoutePlan[];
extern const std::size_t kRoutePlanSize;

// The entry of a pattern, or nullptr.
const PlannedRoute* plannedRoute(std::string_view pattern);

// Whether the handler of a planned route answers the other methods on its
// path itself (its own 405 with its own Allow) instead of the router: the
// browser packages' switches and the Facebook Collector's job routes.
bool answersOtherMethods(const PlannedRoute& route);

}  // namespace tv::http
