// Isolated schedule runs, the daemon's side: the job's prompt goes to a
// fresh headless run of the target chat's agent, supervised by a copy of
// this executable in helper mode (helper.h) that runs as a process tree of
// its own. The supervisor's identity and then the agent's are handed to the
// caller (who writes them into the run's row) before the agent may read its
// prompt, so a restarted daemon can always find and kill what a run left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/tree.h"
#include "store/sessions.h"

namespace tv::scheduler {

// "schedule cleanup is still pending": the run's processes could not be
// confirmed stopped; the run stays "running" for start-up recovery.
extern const Error errScheduleCleanupStillPending;
// "agent chưa có cờ hàng rào cho lượt Chạy ẩn"
extern const Error errAgentNoConfinedFlags;

// The agent's arguments for a headless run under session id `sid` (a fresh
// UUID per run): the confined headless form for a chat in safe mode, else
// the headless one; Claude Code also reads only its project and local
// settings. The prompt never goes on the command line.
Result<std::vector<std::string>> isolatedScheduleArgv(std::string_view sid, const agent::Profile& profile,
                                                      const store::Session& session);

struct IsolatedScheduleCommand {
  std::string binary;  // the agent's executable
  std::vector<std::string> args;
  std::string dir;  // the agent's (and the supervisor's) working folder
  std::vector<std::string> env;
  std::string prompt;
  std::string job_id;  // for labels and logs
  // The supervisor's program; empty: this very executable (/proc/self/exe,
  // the running build even when an update replaced the file).
  std::string helper_program;
};

// Writes an identity down (the run's row); a failure cancels the run.
using RecordScheduleIdentity = std::function<Error(int64_t pid, const Time& started)>;

struct IsolatedScheduleOutcome {
  std::string output;  // at most 64 KiB, valid UTF-8, the cut marker after a cut
  Error err;
};

// Runs one isolated run to its end, its cancellation (`ctx`, which carries
// the run's time limit) or its failure; either callback may be empty.
IsolatedScheduleOutcome runIsolatedScheduleCommand(const Ctx& ctx, const RecordScheduleIdentity& record_process,
                                                   const RecordScheduleIdentity& record_workload, Logger& log,
                                                   const IsolatedScheduleCommand& cmd);

// Ends a supervisor that did not exit by itself: its tree, then the process
// itself; "process did not exit within 5s" when it outlived both waits.
Error stopScheduleProcess(platform::ProcessTree& proc, std::string_view label, Logger& log);

// Kills a recorded agent tree while its identity holds: the root alive with
// the recorded start: its tree; alive with another start: nothing; gone:
// what is left of its session that started no earlier than the recorded
// start. pid <= 0 does nothing.
Error cleanupRecoveredScheduleWorkload(int64_t pid, const Time& recorded);

}  // namespace tv::scheduler
