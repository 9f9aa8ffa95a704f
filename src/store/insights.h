// Read-only queries over the operations ledger and the Zalo tables that take
// the caller's context and stop when it ends: the project insight queries
// (metrics sample, takeovers, chat search) and the operation exception
// queries (event metadata, conversations under takeover). Their database
// errors come back unwrapped; a cancelled context gives the context's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/operations.h"

namespace tv::store {

class Store;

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

// The table group of the read-only project insight queries: a light view over a
// store's connection that holds only the store, made where it is used
// (`store::Insights(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Insights {
 public:
  explicit Insights(Store& st) : st_(st) {}

  // With the operation exception queries, the only operations that take a
  // caller's context: they stop when it ends and then report its error;
  // database errors come back unwrapped.

  // The project's operations created at or after `since`, newest first (at
  // most 5000), with reply and queue times, and their uncapped count.
  Result<struct ProjectMetricSample> ProjectMetricSample(const Ctx& ctx, std::string_view project,
                                                         const Time& since);
  // Takeover events since `since` in conversations the project served.
  Result<int64_t> ProjectTakeovers(const Ctx& ctx, std::string_view project, const Time& since);
  // Messages of the project's batches whose text contains `query` (ASCII
  // case folded), newest first, at most 40.
  Result<std::vector<struct ProjectChatHit>> SearchProjectChats(const Ctx& ctx, std::string_view project,
                                                                std::string_view query);
  // Kind and time of the operation's newest 200 events, oldest first.
  Result<std::vector<store::OperationEvent>> OperationEventMetadata(const Ctx& ctx, std::string_view operation_id);
  // Conversations under human takeover, oldest change first, at most 500.
  Result<std::vector<struct HumanConversation>> HumanConversations(const Ctx& ctx);
  // The pending inbox messages, oldest first, at most 1000 (a snapshot of
  // exactly 1000 counts as cut short).
  Result<std::vector<struct ZaloInboxMessage>> PendingInboxSnapshot(const Ctx& ctx);

 private:
  Store& st_;
};

}  // namespace tv::store
