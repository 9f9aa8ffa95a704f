// The wire records of the agents routes that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::agents {

struct AgentInfo {
  std::string id;
  std::string name;
  std::string binary;
  std::string path;
  bool installed = false;
  bool supported = false;
  bool enabled = false;
  bool system = false;
  bool locked = false;
  bool can_resume = false;
};

// An agent that can carry out an install prompt, and whether its program is here.
struct PackageExecutor {
  std::string id;
  std::string name;
  bool ready = false;
};

// The reply of GET /agents/{id}/install/prompt.
struct PackagePlan {
  std::string title;
  std::string prompt;
  std::vector<PackageExecutor> executors;
};

// The reply of enable and disable.
struct AgentIntent {
  bool enabled = false;
};

// The reply of a successful logout.
struct AgentLogoutResult {
  std::string agent;
  std::string name;
  std::string output;  // the command's first non-blank line
  int64_t live_sessions = 0;
};

}  // namespace tv::agents

namespace tv::ipc {

template <>
const RecordDesc& describe<agents::AgentInfo>();
template <>
const RecordDesc& describe<agents::PackageExecutor>();
template <>
const RecordDesc& describe<agents::PackagePlan>();
template <>
const RecordDesc& describe<agents::AgentIntent>();
template <>
const RecordDesc& describe<agents::AgentLogoutResult>();

}  // namespace tv::ipc
