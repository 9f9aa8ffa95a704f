// The wire records of the agent list that only the HTTP API carries; the records the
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

}  // namespace tv::agents

namespace tv::ipc {

template <>
const RecordDesc& describe<agents::AgentInfo>();

}  // namespace tv::ipc
