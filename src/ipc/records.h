// The frame's own wire records: the error reply, the daemon's status,
// shutdown, portal key and update state. A feature's records live with it
// (`<feature>/wire.h`, or its table group's header in store/ when the store
// keeps them), so this header gains nothing when a feature is added.
// Members carry the JSON key names; each record's field list, in key order,
// is in records.cpp. Lists written as null when absent are held in
// std::optional; plain vectors and maps belong to keys omitted when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::ipc {

using StringList = std::optional<std::vector<std::string>>;
using CountMap = std::map<std::string, int64_t>;

// Errors.

// The body of every failing daemon reply.
struct ErrorResponse {
  std::string error;
};

// Not on the wire: the client's error for a reply with status 400 or more,
// carried as the payload of an Error whose text is "daemon: " + message.
struct APIError {
  int64_t status_code = 0;
  std::string message;  // the reply's `error`, else its HTTP status line

  Error toError() const;
};

// Daemon.

struct StatusResponse {
  std::string app;  // always "tellvane"; anything else is another program
  std::string version;
  int64_t pid = 0;
  Time started_at;  // local zone
  uint64_t mem_used = 0;
  uint64_t mem_total = 0;
  std::string user;
  std::string host;
};

struct ShutdownRequest {
  bool force = false;
};

struct ShutdownResponse {
  bool stopping = false;
  int64_t sessions = 0;
};

struct PortalKeyResponse {
  std::string key;
  std::string url;
};

struct UpdateStatus {
  bool enabled = false;
  std::string current;
  std::string latest;
  std::string pending;
  bool available = false;
  std::string notes;
  int64_t size = 0;
  Time checked_at;  // the zero time before any check
  std::string check_error;
  std::string state;
  std::string step;
  std::string error;
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  int64_t progress_percent = 0;
  bool waiting_for_idle = false;
  int64_t blocking_tasks = 0;
  bool restarting = false;
  bool can_restart = false;
  int64_t live_sessions = 0;
  StringList live_session_ids;
  std::string live_session_snapshot;
};

template <> const RecordDesc& describe<ErrorResponse>();
template <> const RecordDesc& describe<StatusResponse>();
template <> const RecordDesc& describe<ShutdownRequest>();
template <> const RecordDesc& describe<ShutdownResponse>();
template <> const RecordDesc& describe<PortalKeyResponse>();
template <> const RecordDesc& describe<UpdateStatus>();

}  // namespace tv::ipc
