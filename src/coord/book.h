// The coordinator book: one JSON document in the settings table
// ("coordinators.v1") holding every coordinator configuration and every task
// a coordinator gave, never pruned. Here are its records, the identity rule
// of the session references it keeps, the read and the save (which writes
// the task changes' office events in the same transaction), and the one lock
// every reader and writer holds, coordinatorMu.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
struct Session;
}  // namespace tv::store

namespace tv::coord {

inline constexpr std::string_view kCoordinatorsKey = "coordinators.v1";
inline constexpr size_t kCoordinatorBookMax = 4u << 20;  // stored bytes
inline constexpr size_t kCoordinatorConfigsMax = 4;
inline constexpr size_t kCoordinatorManagedMax = 30;
inline constexpr size_t kCoordinatorTasksMax = 200;

inline constexpr std::string_view kCoordinatorBookTooLarge = "Sổ Điều phối vượt giới hạn";
inline constexpr std::string_view kCoordinatorBookFull = "Sổ Điều phối đạt giới hạn 4 MiB";

// Task states.
inline constexpr std::string_view kTaskQueued = "queued";
inline constexpr std::string_view kTaskDispatching = "dispatching";
inline constexpr std::string_view kTaskWorking = "working";
inline constexpr std::string_view kTaskWaiting = "waiting";
inline constexpr std::string_view kTaskAwaitingResult = "awaiting_result";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskNeedsReview = "needs_review";
inline constexpr std::string_view kTaskReviewQueued = "review_queued";
inline constexpr std::string_view kTaskReviewDispatching = "review_dispatching";
inline constexpr std::string_view kTaskReviewing = "reviewing";
inline constexpr std::string_view kTaskReviewWaiting = "review_waiting";
inline constexpr std::string_view kTaskCancelled = "cancelled";

// "done", "failed" or "cancelled": nothing moves a task out of them.
bool finalCoordinatorState(std::string_view state);
// "review_queued", "review_dispatching", "reviewing" or "review_waiting".
bool reviewCoordinatorState(std::string_view state);

// A session's identity as it was when the reference was made.
struct CoordinatorRef {
  std::string id;
  std::string name;  // not part of the identity
  std::string agent;
  std::string project;
  std::string cwd;
  Time created;
};
// A fresh reference from a session row.
CoordinatorRef coordinatorRefOf(const store::Session& s);

// The one Zalo chat allowed to command a coordinator.
struct CoordinatorZaloPolicy {
  bool enabled = false;
  std::string slot;
  std::string account_id;
  std::string thread_id;
  bool is_group = false;
  std::vector<std::string> senders;
  bool operator==(const CoordinatorZaloPolicy&) const = default;
};

// Where a coordinator's Zalo alerts go.
struct CoordinatorAlertPolicy {
  bool enabled = false;
  std::string slot;
  std::string account_id;
  std::string recipient_uid;
  bool operator==(const CoordinatorAlertPolicy&) const = default;
};

struct CoordinatorAlertReceipt {
  std::string state;  // "sending", "sent", "needs_review", "reviewed"
  std::string message;
  Time at;
  std::string account_id;
  std::string recipient_uid;
};

struct CoordinatorAlertLog {
  bool initialized = false;
  std::map<std::string, std::string> seen;
  Time last_attempt;
  std::optional<CoordinatorAlertReceipt> receipt;
};

// The coordinator role of one session.
struct CoordinatorConfig {
  CoordinatorRef session;
  int64_t revision = 0;
  bool enabled = false;
  bool observe_all = false;
  bool assign = false;
  bool notify = false;
  int64_t overdue_minutes = 0;
  std::vector<CoordinatorRef> managed;
  std::map<std::string, std::string> seen;
  Time last_notice;
  std::optional<CoordinatorZaloPolicy> zalo;
  std::optional<CoordinatorAlertPolicy> alerts;
  CoordinatorAlertLog alert_log;
};

struct CoordinatorReviewEvent {
  int64_t attempt = 0;
  std::string decision;  // "submitted", "accept", "reject"
  std::string result;
  std::string evidence;
  std::string note;
  Time at;
};

// The verified Zalo batch a task came from.
struct CoordinatorZaloSource {
  Time created_at;
  std::string batch_id;
  std::string slot;
  std::string account_id;
  std::string thread_id;
  bool is_group = false;
  std::vector<std::string> senders;
};

struct CoordinatorZaloReply {
  int64_t revision = 0;
  std::string state;
  std::string message;
  Time at;
};

// One task a coordinator gave one of its workers.
struct CoordinatorTask {
  std::optional<CoordinatorRef> reviewer;
  std::string criteria;
  std::string evidence;
  int64_t attempt = 0;
  int64_t review_revision = 0;
  std::string review_feedback;
  std::vector<CoordinatorReviewEvent> reviews;
  std::string id;  // "C-" and 24 hex digits
  std::string key;
  CoordinatorRef manager;
  CoordinatorRef target;
  std::string title;
  std::string request;
  std::string state;
  std::string note;
  std::string result;
  int64_t revision = 0;
  Time created;
  Time updated;
  std::optional<CoordinatorZaloSource> source;
  std::optional<CoordinatorZaloReply> reply;
  std::vector<CoordinatorZaloReply> reply_history;
};

struct CoordinatorBook {
  std::vector<CoordinatorConfig> configs;
  std::vector<CoordinatorTask> tasks;
};

// The book of a stored document: over 4 MiB is kCoordinatorBookTooLarge, a
// JSON or type error comes back as the reader reports it.
Result<CoordinatorBook> coordinatorBookFromSetting(std::string_view value);

// The book over the store, with its lock.
class Coordinators {
 public:
  explicit Coordinators(store::Store& st) : st_(st) {}

  // coordinatorMu: held around every access to the book, for the whole
  // read-change-save. It is taken before any session's turn, whose
  // acquisition under it is only ever tried, never waited for.
  std::mutex& mu() { return mu_; }

  // The stored book; the empty book while the key is absent. The caller
  // holds mu().
  Result<CoordinatorBook> readCoordinators();
  // Stores `book` with the office events of its change from the book as it
  // is stored now, both in one transaction. Refuses a document over 4 MiB
  // (kCoordinatorBookFull) and a stored book that does not read. The caller
  // holds mu().
  Error saveCoordinators(const CoordinatorBook& book);

  // Whether the stored session with the reference's id still has its agent,
  // project, folder and creation time (any store error: no).
  bool coordinatorValid(const CoordinatorRef& ref);
  // The enabled config of `sid` whose session reference is valid; null when
  // none gives the session the role.
  const CoordinatorConfig* coordinatorConfigFor(const CoordinatorBook& book, std::string_view sid);

  // The role instruction of `sid`: empty when it is no coordinator or the
  // book does not read. Takes mu() itself: never call it holding mu().
  std::string coordinatorInstruction(std::string_view sid);

  store::Store& store() { return st_; }

 private:
  store::Store& st_;
  std::mutex mu_;
};

// The instruction text of a coordinator config (three lines, each ended by a
// line break).
std::string coordinatorInstructionText(const CoordinatorConfig& cfg);
inline constexpr std::string_view kCoordinatorRoleMarker = "[VAI TRÒ ĐIỀU PHỐI TELLVANE]";

// The book's lists with `task`'s current revision recorded as seen by the
// coordinator `sid` under "task:<id>"; unchanged when no config has that id.
std::vector<CoordinatorConfig> coordinatorMarkSeen(std::vector<CoordinatorConfig> configs, std::string_view sid,
                                                   const CoordinatorTask& task);

}  // namespace tv::coord

namespace tv::ipc {
template <>
const RecordDesc& describe<coord::CoordinatorRef>();
template <>
const RecordDesc& describe<coord::CoordinatorZaloPolicy>();
template <>
const RecordDesc& describe<coord::CoordinatorAlertPolicy>();
template <>
const RecordDesc& describe<coord::CoordinatorAlertReceipt>();
template <>
const RecordDesc& describe<coord::CoordinatorAlertLog>();
template <>
const RecordDesc& describe<coord::CoordinatorConfig>();
template <>
const RecordDesc& describe<coord::CoordinatorReviewEvent>();
template <>
const RecordDesc& describe<coord::CoordinatorZaloSource>();
template <>
const RecordDesc& describe<coord::CoordinatorZaloReply>();
template <>
const RecordDesc& describe<coord::CoordinatorTask>();
template <>
const RecordDesc& describe<coord::CoordinatorBook>();
}  // namespace tv::ipc
