// The two review queues of the long-term memory: topic proposals
// (mem_topic_proposal: pending until rejected, a soft delete that can be
// undone, or deleted) and memory conflicts (mem_conflict: pending until
// resolved once). Both records are also the JSON records of their routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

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

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::MemTopicProposal>();
template <>
const RecordDesc& describe<store::MemConflict>();
}  // namespace tv::ipc
