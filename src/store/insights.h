// Read-only queries over the operations ledger and the Zalo tables that take
// the caller's context and stop when it ends: the project insight queries
// (metrics sample, takeovers, chat search) and the operation exception
// queries (event metadata, conversations under takeover). Their database
// errors come back unwrapped; a cancelled context gives the context's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace tv::store {

inline constexpr int64_t kMetricSampleMax = 5000;
inline constexpr int64_t kChatHitsMax = 40;
inline constexpr int64_t kChatHitTextMax = 4000;  // characters
inline constexpr int64_t kEventMetadataMax = 200;
inline constexpr int64_t kHumanConversationsMax = 500;
inline constexpr int64_t kPendingInboxSnapshotMax = 1000;

// One operation of a project's metrics sample.
struct ProjectMetricRow {
  std::string id;
  std::string title;
  std::string state;
  std::string outcome;
  Time created;
  std::optional<double> reply_seconds;  // creation to the first "reply_sent" event; absent when none or negative
  std::optional<double> queue_seconds;  // creation to the start; absent when not started or negative
};

// The newest operations of a project since a time, and how many there are in all.
struct ProjectMetricSample {
  std::vector<ProjectMetricRow> rows;  // at most kMetricSampleMax, newest first
  int64_t total = 0;                   // not capped
};

// One chat message that reached a project's agents.
struct ProjectChatHit {
  std::string account;
  std::string thread;
  std::string text;  // cut to its first 4000 characters
  std::string who;   // the sender's display name
  Time created;
};

// A conversation under human takeover.
struct HumanConversation {
  std::string account;
  std::string thread;
  Time at;  // when the takeover flag last changed
};

}  // namespace tv::store
