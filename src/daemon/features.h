// Every feature of the daemon, built in start order by features.cpp, the one
// place that names them.
#pragma once

#include <memory>
#include <vector>

#include "daemon/api.h"
#include "http/feature.h"

namespace tv::daemon {

struct Features {
  std::vector<std::unique_ptr<http::Feature>> all;  // in start order
  ShutdownGate shutdown_gate;                       // asks the live sessions
};

// Each feature takes what it needs of `deps` (whose store is set) in its
// constructor, and narrow callbacks to the features it depends on.
Features buildFeatures(const ApiDeps& deps, const std::shared_ptr<Logger>& log);

}  // namespace tv::daemon
