// The schedule-helper mode: this executable, started by the daemon with
// TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=1, supervises one isolated run. It
// reads the request, checks that the daemon that asked is still its parent,
// starts the agent as a process tree after the launch grant, announces the
// agent's identity, hands it the prompt after the prompt grant, relays its
// output and ends the agent's whole tree when the agent exits or the daemon
// closes the gate. Exit code: the agent's (128 + the signal for a signal), 2
// for a bad request, 1 for any other failure of its own.
#pragma once

#include <cstdint>

#include "base/timefmt.h"

namespace tv::scheduler {

struct ScheduleHelperOutcome {
  int code = 0;
  bool ran = false;
};

// When TELLVANE_INTERNAL_SCHEDULE_HELPER_V1 is exactly "1": runs the helper
// on the standard streams and returns its exit code with ran set; otherwise
// nothing happens. The first statement of main, before any thread starts.
ScheduleHelperOutcome RunScheduleHelperIfRequested();

// The helper over these descriptors (the gate, the output, the messages).
int runScheduleHelper(int in, int out, int err);

// Whether `pid` is still the daemon that sent the request: it must be this
// process's parent, and its start must be `recorded` (within the start
// tolerance); a start that cannot be read is taken on the parent check alone.
bool scheduleParentMatches(int64_t pid, const Time& recorded);

}  // namespace tv::scheduler
