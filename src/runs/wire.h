// The wire records of fan-out runs that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::runs {

struct RunRequest {
  std::string project;
  int64_t n = 0;
  std::string prompt;
};

}  // namespace tv::runs

namespace tv::ipc {

template <>
const RecordDesc& describe<runs::RunRequest>();

}  // namespace tv::ipc
