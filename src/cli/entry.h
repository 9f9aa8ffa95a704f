// The executable's entry (main.cpp runs the schedule-helper mode before it):
// the command tree under a context that an interrupt cancels; prints a failure as one
// "error:" line and chooses the exit status.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tv::cli {

// "interrupted": returned (possibly wrapped or joined) by a wait that the user
// ended with Ctrl+C; the only error that makes the process exit with 130.
extern const Error errInterrupted;

// Subscribes a context to the interrupt signal: the derived context and the
// stop function.
using SubscribeFn = std::function<std::pair<Ctx, std::function<void()>>(const Ctx&)>;
// Registers the terminal interrupt latch with a cancel function: the cleanup.
using LatchCleanupFn = std::function<Error()>;
using RegisterLatchFn = std::function<Result<LatchCleanupFn>(CancelFn)>;
using RunStepFn = std::function<Error(const Ctx&)>;

// Runs `run` under a context that both the subscription and the latch cancel;
// releases them in the order cleanup, stop, cancel. A cleanup failure is
// joined to the command's error, never hides it.
Error executeWithTerminalInterrupt(const SubscribeFn& subscribe, const RegisterLatchFn& register_latch,
                                   const RunStepFn& run);

// 0 without an error, 130 for errInterrupted (also wrapped or joined), else 1.
int exitStatus(const Error& err);

// Standard output's reader went away (`tellvane logs | head -2`): a write to
// it failed (the stream went bad, or the error is EPIPE) and the pipe has no
// reader left. The command then ends with status 0 and no message: what was
// read is what was asked for. Every command gets this from runMain.
bool standardOutputClosed(const Error& err);

// Runs the whole program; the return value is the process exit status.
int runMain(int argc, char** argv);

}  // namespace tv::cli
