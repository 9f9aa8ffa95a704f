// What features register their routes on. The guard of each pattern (bare,
// token only, token or cookie) comes from the route table, and so does the
// handler's name: a pattern the table does not hold, or one registered under
// another handler's name, is refused. Registration happens before serving.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/auth.h"
#include "http/handler.h"
#include "http/route_plan.h"
#include "http/router.h"

namespace tv::http {

class Routes {
 public:
  // `router` and `auth` must outlive every request the routes serve.
  Routes(Router& router, const AuthPolicy& auth, std::shared_ptr<Logger> log);

  // The router the routes go into, for calling them in-process (inprocess.h).
  const Router& router() const { return router_; }

  // A handler of the one shape, answered by the frame's adapter.
  Error add(std::string_view pattern, std::string_view handler, ExchangeHandler h);
  // The method `m` of `obj`, which must outlive the server.
  template <class F>
  Error add(std::string_view pattern, std::string_view handler, F* obj, Error (F::*m)(Exchange&)) {
    return add(pattern, handler, [obj, m](Exchange& ex) { return (obj->*m)(ex); });
  }
  // One row of a feature's route list.
  template <class F>
  struct Method {
    const char* pattern;
    const char* handler;
    Error (F::*method)(Exchange&);
  };
  // Every row of `table` on `obj`; the errors joined.
  template <class F, std::size_t N>
  Error add(F* obj, const Method<F> (&table)[N]) {
    std::vector<Error> errs;
    for (const Method<F>& m : table) errs.push_back(add(m.pattern, m.handler, obj, m.method));
    return Error::join(errs);
  }
  // A handler that needs the whole request and writes every reply itself
  // (the portal's pages: cookies, redirects, cached assets).
  Error addRaw(std::string_view pattern, std::string_view handler, Handler h);

  struct Registered {
    std::string pattern;
    std::string handler;
    Guard guard;  // the check it got
  };
  // Every route registered, in order.
  const std::vector<Registered>& registered() const { return registered_; }

 private:
  Router& router_;
  const AuthPolicy& auth_;
  std::shared_ptr<Logger> log_;
  std::vector<Registered> registered_;
};

}  // namespace tv::http
