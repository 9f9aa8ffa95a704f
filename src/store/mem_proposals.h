// The two review queues of the long-term memory: topic proposals
// (mem_topic_proposal: pending until rejected, a soft delete that can be
// undone, or deleted) and memory conflicts (mem_conflict: pending until
// resolved once). Both records are also the JSON records of their routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

// Pending proposals admitted per project.
inline constexpr int64_t kMaxPendingProposals = 20;

// Length caps in code points after trimming; longer texts end in "…".
inline constexpr size_t kProposalNameMax = 80;
inline constexpr size_t kProposalWhyMax = 1000;
inline constexpr size_t kProposalTextMax = 400;  // desc and note

// Whether pending or rejected follows from the list a proposal came from.
struct MemTopicProposal {
  int64_t id = 0;
  std::string project;
  std::string name;
  std::string desc;  // column descr
  std::string note;
  std::string why;
  std::string sid;
  Time created_at;  // zero when the stored text does not parse
};

inline constexpr std::string_view kConflictPending = "pending";
inline constexpr std::string_view kConflictResolved = "resolved";

struct MemConflict {
  int64_t id = 0;
  std::string project;
  std::string topic;
  int64_t old_record_id = 0;  // 0: the writer named none
  int64_t new_record_id = 0;
  std::string old_text;
  std::string new_text;
  std::string reason;
  std::string status;
  std::string resolution;  // keep_old, keep_new, keep_both or merge once resolved
  Time created_at;
  std::optional<Time> resolved_at;  // present only for a parsable, non-empty text
};

// The table group of memory topic proposals and conflicts: a light view over a
// store's connection that holds only the store, made where it is used
// (`store::MemProposals(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class MemProposals {
 public:
  explicit MemProposals(Store& st) : st_(st) {}

  // Queues a proposal; the new id, or 0 when the project already has one of
  // that name (pending or rejected). Refused (ErrInvalidMemRecord) without a
  // name or reason, or while 20 are pending; the count and the insert share
  // one transaction.
  Result<int64_t> AddMemTopicProposal(struct MemTopicProposal proposal);
  // Pending proposals of the trimmed project, oldest first.
  Result<std::vector<struct MemTopicProposal>> MemTopicProposals(std::string_view project);
  // Rejected proposals of the trimmed project, newest first.
  Result<std::vector<struct MemTopicProposal>> RejectedMemTopicProposals(std::string_view project);
  // One pending proposal; "read topic proposal %d: %w" around ErrNoRows.
  Result<struct MemTopicProposal> MemTopicProposal(int64_t id);
  // These three succeed without change for an unknown id or a row already so.
  Error RejectMemTopicProposal(int64_t id);
  Error RestoreMemTopicProposal(int64_t id);
  Error DeleteMemTopicProposal(int64_t id);
  Result<int64_t> countPendingProposals(std::string_view project);

  // Records a pending conflict; the new id.
  Result<int64_t> CreateMemConflict(std::string_view project, std::string_view topic, int64_t old_record_id,
                                    int64_t new_record_id, std::string_view old_text, std::string_view new_text,
                                    std::string_view reason);
  // Conflicts newest first, of the trimmed project and status when not blank.
  Result<std::vector<struct MemConflict>> MemConflicts(std::string_view project, std::string_view status);
  // Resolves a pending conflict with keep_old, keep_new, keep_both or merge;
  // ErrNoRows itself when the conflict is not pending (or absent).
  Error ResolveMemConflict(int64_t id, std::string_view resolution);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::MemTopicProposal>();
template <>
const RecordDesc& describe<store::MemConflict>();
}  // namespace tv::ipc
