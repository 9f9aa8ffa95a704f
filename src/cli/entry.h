// The executable's entry: helper modes, then the command tree under an
// interrupt-cancelled context; chooses the exit status.
#pragma once

namespace tv::cli {

// Runs the whole program; the return value is the process exit status.
int runMain();

}  // namespace tv::cli
