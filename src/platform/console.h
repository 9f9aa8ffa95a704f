// Console control for the command line: the process-wide terminal interrupt
// latch and the new-console marker. Interrupt signals arrive on the signal
// thread of platform/signals.h, so callbacks must only cancel contexts or set
// flags.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

// When TELLVANE_NEW_CONSOLE_STDIO is exactly "1", removes it from the
// environment. A Linux process keeps the standard handles it was started
// with, so there is nothing to rebind.
Error prepareConsoleStdio();

// From registration until the cleanup, SIGINT, SIGTERM or SIGHUP sets the
// interrupted latch and calls `cancel`. One registration at a time. The
// cleanup runs once and ends the subscription.
using LatchCleanup = std::function<Error()>;
Result<LatchCleanup> registerTerminalInterruptLatch(CancelFn cancel);

// True once the latch has seen an interrupt in this process.
bool terminalInterrupted();

// What standard input is: an interactive terminal (a console with nothing
// piped in), anything else (pipe, file, /dev/null), or unknown when the
// descriptor cannot be examined.
enum class InputKind { kConsole, kOther, kUnknown };
InputKind standardInputKind();

// The descriptor is a pipe or socket whose reading end has closed (the
// reader of `tellvane logs | head -2` has had its lines).
bool outputReaderGone(int fd);

}  // namespace tv::platform
