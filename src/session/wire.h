// The wire records of live sessions that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::session {

struct SpawnRequest {
  std::string name;
  std::string project;
  std::string agent;
  std::string cwd;
  bool safe = false;
  std::string initial_prompt;
  std::string resume_id;
};

struct PromptRequest {
  std::string text;
};

// One line of a streamed prompt reply.
struct StreamEvent {
  std::string type;    // "output", "done" or "error"
  std::string data;    // output: standard base64; error: the message
  std::string reason;  // done: "idle", "waiting-input", "timeout", "canceled", "exited", "failed"
};

struct ResizeMsg {
  int64_t cols = 0;
  int64_t rows = 0;
};

}  // namespace tv::session

namespace tv::ipc {

template <>
const RecordDesc& describe<session::SpawnRequest>();
template <>
const RecordDesc& describe<session::PromptRequest>();
template <>
const RecordDesc& describe<session::StreamEvent>();
template <>
const RecordDesc& describe<session::ResizeMsg>();

}  // namespace tv::ipc
