// The hand-off task ledger: one JSON document in the settings table
// ("handoffs.v1", newest task first) holding every hand-off task with its
// history, result versions and report binding. Here are its records and the
// read of the whole document; every reader and writer holds the ledger's
// one lock, `handoffMu`, for the read (readers) or for the whole
// read-modify-write (writers).
#pragma once

#include <cstdint>
#include <functional>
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
struct ZaloBatch;
}

namespace tv::coord {

inline constexpr std::string_view kHandoffsKey = "handoffs.v1";
// The serialised ledger may hold at most this many bytes.
inline constexpr size_t kHandoffLedgerMax = 8u << 20;

inline constexpr std::string_view kHandoffTooLarge = "Sổ bàn giao vượt giới hạn";
inline constexpr std::string_view kHandoffUnreadable = "Không đọc được sổ bàn giao";
inline constexpr std::string_view kHandoffFull = "Sổ bàn giao đạt giới hạn dung lượng; không ghi thêm hoặc tự xóa lịch sử";

// The identity of a session as it was when a task named it.
struct HandoffSession {
  std::string id;
  std::string name;  // not part of the identity
  std::string agent;
  std::string cwd;
  Time created;
};

// One history entry of a task.
struct HandoffChange {
  std::string action;  // the operator action, "kb-proposed", or "" (creation, agent, bridge)
  Time at;
  std::string state;  // the task's state after the change
  std::string note;
  std::string target;  // the target session id after the change
  std::string actor;   // "operator", "session:<sid>", "zalo_bridge" or ""
};

// One snapshotted file of a version.
struct HandoffArtifact {
  std::string id;    // 32 hex digits: its name in the version's folder
  std::string path;  // project-relative, "/"-separated
  int64_t size = 0;
  std::string sha256;
};

// One immutable result version.
struct HandoffVersion {
  std::string id;  // 32 hex digits
  int64_t number = 0;
  Time at;
  std::string actor;  // "operator", "session:<sid>" or "legacy-text-import"
  std::string result;
  std::string hash;  // 64 hex digits over the result text and the file list
  std::vector<HandoffArtifact> files;
};

// The binding of a result to one Zalo answer.
struct HandoffReport {
  std::string operation;
  std::string account;
  std::string thread;
  std::string sender;
  bool is_group = false;
  std::string message_hash;
  Time bound_at;
  int64_t event_id = 0;
  std::string version;
  std::string version_hash;
  bool send_files = false;
  std::optional<Time> attempted_at;
  std::string bundle_hash;
  std::string message_id;
  std::vector<std::string> attachment_ids;
};

// One task of the ledger.
struct HandoffTask {
  std::string id;  // "H-" and 24 hex digits
  int64_t revision = 0;
  std::string project;
  std::string title;
  std::string request;
  std::string result;
  std::string evidence;
  std::string operation;
  HandoffSession source;
  HandoffSession target;
  HandoffSession reporter;
  std::string state;  // "queued", "working", "resolved", "reported", "cancelled"
  Time created;
  Time updated;
  std::vector<HandoffChange> history;
  std::string progress;
  std::optional<HandoffReport> report;
  std::string evidence_kind;
  std::vector<HandoffVersion> versions;  // oldest first; the last is current
  bool requires_review = false;
  std::string review_reason;
  std::string approved_version;
  std::string reported_version;
  std::string accepted_version;
  std::string acceptance_note;
  std::map<std::string, std::string> knowledge;
};

// The ledger over the store's settings, with its lock.
class HandoffLedger {
 public:
  explicit HandoffLedger(store::Store& st) : st_(st) {}

  // handoffMu: held for every read of the document and for every whole
  // read-modify-write of it.
  std::mutex& mu() { return mu_; }

  // Every task in ledger order. The caller holds mu(). A document over 8 MiB
  // is kHandoffTooLarge, one that is no JSON list of tasks kHandoffUnreadable;
  // a store failure comes back as it is.
  Result<std::vector<HandoffTask>> readHandoffs();

  // Writes the whole list. The caller holds mu(). A document over 8 MiB is
  // kHandoffFull and nothing is written; a store failure comes back as it is.
  Error saveHandoffs(const std::vector<HandoffTask>& tasks);

  // Whether the session row `s.id` is still the incarnation the task named:
  // the same project, agent, folder and creation instant (the name may
  // differ, the session need not run). A store failure counts as invalid.
  bool handoffSessionValid(std::string_view project, const HandoffSession& s);

  store::Store& store() { return st_; }

 private:
  store::Store& st_;
  std::mutex mu_;
};

// The one change frame of every writer, once its checks have passed: the
// task's `updated` set to `at`, its revision one more and `change` (stamped
// with `at`, the task's state after the change and its target) appended.
// With `history` false (a send attempt) only the revision and time move.
void stampHandoffChange(HandoffTask& task, HandoffChange change, const Time& at, bool history = true);

// The digest a report binding carries of its one answer sentence: SHA-256
// (64 lower-case hex digits) of the sentence as the Zalo send path would send
// it, that is after `normalize` (the send path's Markdown normalisation).
std::string handoffMessageHash(std::string_view sentence,
                               const std::function<std::string(std::string_view)>& normalize);

// The one sender of a Zalo batch's messages, read from the inbox: its user
// id and whether the conversation is a group. A batch without messages (or
// with more than 1000), a message missing from the inbox or without a
// sender, and messages of two senders all fail.
struct HandoffSender {
  std::string uid;
  bool is_group = false;
};
Result<HandoffSender> handoffBatchSender(store::Store& st, const store::ZaloBatch& batch);

// The tasks of a stored document (the read's rules without the store).
Result<std::vector<HandoffTask>> handoffsFromSetting(std::string_view value);

}  // namespace tv::coord

namespace tv::ipc {
template <>
const RecordDesc& describe<coord::HandoffSession>();
template <>
const RecordDesc& describe<coord::HandoffChange>();
template <>
const RecordDesc& describe<coord::HandoffArtifact>();
template <>
const RecordDesc& describe<coord::HandoffVersion>();
template <>
const RecordDesc& describe<coord::HandoffReport>();
template <>
const RecordDesc& describe<coord::HandoffTask>();
}  // namespace tv::ipc
