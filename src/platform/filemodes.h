// The daemon's file creation mask. Defined in process.cpp, next to the child
// set-up that hands the previous mask back.
#pragma once

namespace tv::platform {

// Makes what this process creates private to its user (umask 077); children
// spawned later by spawnProcess get the previous umask back, so that what
// agents write in a project keeps its usual modes.
void restrictOwnFileModes();

}  // namespace tv::platform
