// The coordinator routes' bodies and the hook door's status replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "coord/book.h"
#include "ipc/codec.h"

namespace tv::coord {

// PUT /coordinators/{sid}.
struct CoordinatorConfigRequest {
  int64_t revision = 0;
  bool enabled = false;
  bool observe_all = false;
  bool assign = false;
  bool notify = false;
  int64_t overdue_minutes = 0;
  std::vector<std::string> managed;
  std::optional<CoordinatorZaloPolicy> zalo;
  std::optional<CoordinatorAlertPolicy> alerts;
  bool alerts_reviewed = false;
};

// The hook door's assign, report and cancel bodies.
struct CoordinatorAssignRequest {
  std::string target;
  std::string title;
  std::string request;
  std::string key;
  std::string source_batch;
  std::string reviewer;
  std::string criteria;
};

struct CoordinatorReportRequest {
  std::string id;
  std::string evidence;
  int64_t attempt = 0;
  std::string state;
  std::string note;
  std::string result;
};

// The reviewer's decision.
struct CoordinatorReviewRequest {
  std::string id;
  std::string decision;  // "accept" or "reject"
  std::string note;
  std::string evidence;
  int64_t attempt = 0;
  int64_t review_revision = 0;
};

struct CoordinatorCancelRequest {
  std::string id;
  std::string note;
};

// The guarded Zalo reply of a task.
struct CoordinatorReplyRequest {
  std::string id;
  std::string message;
};

// One session of a status reply.
struct CoordinatorStatusSession {
  std::string id;
  std::string name;
  std::string project;
  std::string agent;
  std::string status;
  Time updated;
  bool managed = false;
};

struct CoordinatorStatus {
  std::vector<CoordinatorStatusSession> sessions;
  std::vector<CoordinatorTask> tasks;
  CoordinatorConfig config;
};

struct CoordinatorTurn {
  std::string prompt;
  std::string response;
};

// status with the query "session": the last turns of one session.
struct CoordinatorSessionView {
  CoordinatorRef session;
  std::string status;
  bool supported = false;
  std::vector<CoordinatorTurn> turns;
  std::string note;
};

}  // namespace tv::coord

namespace tv::ipc {
template <>
const RecordDesc& describe<coord::CoordinatorConfigRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorAssignRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorReportRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorReviewRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorCancelRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorReplyRequest>();
template <>
const RecordDesc& describe<coord::CoordinatorStatusSession>();
template <>
const RecordDesc& describe<coord::CoordinatorStatus>();
template <>
const RecordDesc& describe<coord::CoordinatorTurn>();
template <>
const RecordDesc& describe<coord::CoordinatorSessionView>();
}  // namespace tv::ipc
