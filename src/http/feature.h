// The lifecycle every feature implements. The composition root builds each
// feature once with what it needs (the store, narrow callbacks), then, in
// start order: recover() of every feature before the first request,
// routes() of every feature, start() of every feature once serving; at the
// end stop() in reverse order. A feature owns its state and locks.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/tasks.h"
#include "http/routes.h"

namespace tv::http {

class Feature {
 public:
  virtual ~Feature() = default;

  // The feature's name in log lines.
  virtual std::string_view name() const = 0;
  // Clean-up after a daemon that died, before serving. An error stops the
  // daemon's start.
  virtual Error recover() { return Error(); }
  // Registers the feature's routes; the feature must outlive the server.
  virtual Error routes(Routes&) { return Error(); }
  // Starts the feature's background work; every thread runs in `tasks`,
  // which are stopped (cancelled and joined) before stop() is called.
  virtual void start(Tasks&) {}
  // Ends the feature's work. Called before the server drains its requests
  // and once more after it, for what those requests started meanwhile.
  virtual void stop() {}
};

}  // namespace tv::http
