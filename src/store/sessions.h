// The sessions table: its statuses, the column list every read selects and
// the row decoder shared by single-row reads, listings and the schedule
// statements that read a target session.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ipc/records.h"

namespace tv::store {

class Row;

// Live statuses.
inline constexpr std::string_view kSessionStarting = "starting";
inline constexpr std::string_view kSessionRunning = "running";
inline constexpr std::string_view kSessionIdle = "idle";
inline constexpr std::string_view kSessionWaitingInput = "waiting-input";
// Final statuses.
inline constexpr std::string_view kSessionExited = "exited";
inline constexpr std::string_view kSessionFailed = "failed";
// Final for status updates, but launched again under its id.
inline constexpr std::string_view kSessionOrphaned = "orphaned";

bool isLiveSessionStatus(std::string_view status);
// "exited", "failed" or "orphaned": a status update leaves such a row alone.
bool isFinalSessionStatus(std::string_view status);

// The nineteen columns of a session read, in decoding order.
inline constexpr std::string_view kSessionColumns =
    "id, project, agent, cwd, claude_session_id, status, pid, exit_code, log_path, created_at, updated_at, "
    "name, safe, prompt_prefix, prompt_prefix_on, prompt_suffix, prompt_suffix_on, remind_every, smart_remind";

// Decodes a row selected with kSessionColumns. Errors: the scan error,
// "parse created_at: %w", "parse updated_at: %w".
Result<ipc::Session> scanSession(const Row& row);

}  // namespace tv::store
