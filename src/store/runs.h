// The fan-out tables runs and run_members: member outcomes, column lists and
// row decoders.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ipc/records.h"

namespace tv::store {

class Row;

// Member outcomes: pending until settled, then exactly one of the others.
inline constexpr std::string_view kMemberPending = "pending";
inline constexpr std::string_view kMemberCompleted = "completed";
inline constexpr std::string_view kMemberFailed = "failed";
inline constexpr std::string_view kMemberTimeout = "timeout";
inline constexpr std::string_view kMemberInterrupted = "interrupted";

inline constexpr std::string_view kRunColumns = "id, project, prompt, n, base_commit, created_at";
inline constexpr std::string_view kRunMemberColumns = "run_id, idx, sid, worktree, branch, outcome, finished_at";

// Decoders of rows selected with the lists above. Errors: the scan error,
// "parse created_at: %w" / "parse finished_at: %w".
Result<ipc::Run> scanRun(const Row& row);
Result<ipc::RunMember> scanRunMember(const Row& row);

}  // namespace tv::store
