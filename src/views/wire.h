// The wire records of the portal viewer that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::views {

struct ViewRequest {
  std::string path;
};

struct ViewEntry {
  std::string id;
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string kind;
  Time at;
};

}  // namespace tv::views

namespace tv::ipc {

template <>
const RecordDesc& describe<views::ViewRequest>();
template <>
const RecordDesc& describe<views::ViewEntry>();

}  // namespace tv::ipc
