// What a daemon does about the sessions its predecessor left: before the
// registry exists it kills the agent processes it can prove belong to rows
// still in a live state (pid and process start time must agree) and marks
// those rows "exited"; once the daemon serves, it continues every
// "orphaned" session under its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/proc.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::session {

inline constexpr auto kReapTolerance = platform::kProcessStartTolerance;

// The creation time of a process; nullopt when there is none or it cannot
// be examined.
using StartProbe = std::function<std::optional<Time>(pid_t)>;
// Kills a process tree; an error when it failed or the root was gone.
using TreeKiller = std::function<Error(pid_t, const std::string& sid, Logger&)>;

// /proc start times and killProcessTree.
StartProbe processStartProbe();
TreeKiller processTreeKiller();

struct Identification {
  bool identified = false;
  std::string reason;  // why not
};

// Whether the process `row.pid` is the agent the row launched: its creation
// time lies within ±tolerance of the start recorded after the spawn, or of
// the row's created_at when none was recorded.
Identification identify(const StartProbe& probe, Clock::duration tolerance, const store::Session& row,
                        const std::optional<Time>& recordedStart);

struct ReapCounts {
  int killed = 0;
  int left_alone = 0;
};

// Kills the identified agents of rows in "idle", "running", "starting" or
// "waiting-input" and marks them "exited"; everything else is left alone and
// counted. Only a failure to read the rows is an error ("reap orphans: %w").
Result<ReapCounts> reapOrphans(store::Store& st, Logger& log, const StartProbe& probe, const TreeKiller& kill,
                               Clock::duration tolerance);

// The start-up step: reapOrphans with the real probe and killer and a 2 s
// tolerance, logging "reaped abandoned agents" when it did anything.
Error reapAbandonedAgents(store::Store& st, Logger& log);

// Records the creation time of the agent process `pid` just spawned for
// session `sid` (to be called right after every launch).
Error recordAgentStart(store::Store& st, const std::string& sid, pid_t pid);

inline constexpr size_t kRestoreParallel = 16;

struct RestoreDeps {
  store::Store* store = nullptr;
  // Whether the session is live in the registry.
  std::function<bool(const std::string& sid)> isLive;
  // The registry's Continue; returns once the launch has finished.
  std::function<Error(const std::string& sid)> continueSession;
  std::shared_ptr<Logger> logger;
  // How many continues run at once.
  size_t parallel = kRestoreParallel;
};

// Continues every "orphaned" session, started oldest first, up to
// deps.parallel at a time, until `ctx` ends. Each failure is logged with its
// session; none stops the daemon.
void restoreOrphanedInteractiveSessions(const Ctx& ctx, const RestoreDeps& deps);

}  // namespace tv::session
