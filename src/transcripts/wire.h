// The wire records of the bubble view and the session activity digests. Each
// record's field list, in key order, is in wire.cpp.
#pragma once

#include <string>
#include <vector>

#include "ipc/codec.h"

namespace tv::transcripts {

// One question and its answers in the bubble view.
struct SessionBubbleTurn {
  std::string prompt;
  std::string response;
  bool operator==(const SessionBubbleTurn&) const = default;
};

// GET /sessions/{sid}/bubble.
struct SessionBubble {
  bool ok = true;
  bool supported = false;  // the agent has a transcript reader
  std::string agent;
  std::string status;
  bool waiting = false;        // status "running"
  bool waiting_input = false;  // status "waiting-input"
  std::vector<SessionBubbleTurn> turns;  // oldest first, never null
  std::string reason;                    // why there are no turns
};

// One row of GET /sessions/activity.
struct SessionActivity {
  std::string id;        // as the caller sent it
  std::string excerpt;   // the latest non-empty reply on one line
  std::string revision;  // 64 hex digits naming that reply
  std::string reason;    // why there is no excerpt
  bool supported = false;
  bool usage_limited = false;
  std::string usage_note;
};

}  // namespace tv::transcripts

namespace tv::ipc {

template <>
const RecordDesc& describe<transcripts::SessionBubbleTurn>();
template <>
const RecordDesc& describe<transcripts::SessionBubble>();
template <>
const RecordDesc& describe<transcripts::SessionActivity>();

}  // namespace tv::ipc
