// Console control for the command line: the interrupt subscription of a
// context, the process-wide terminal interrupt latch, and the new-console
// marker. Signals are relayed by one thread of this module (the handler only
// writes the signal number to a pipe), so callbacks run on that thread and
// must only cancel contexts or set flags.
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

// A child of `parent` that SIGINT cancels, and the function that ends the
// subscription (idempotent; the child stays as it is). The stop function is
// empty when the signal relay cannot be started.
std::pair<Ctx, std::function<void()>> notifyInterrupt(const Ctx& parent);

// From registration until the cleanup, SIGINT, SIGTERM or SIGHUP sets the
// interrupted latch and calls `cancel`. One registration at a time. The
// cleanup runs once and restores the signals' earlier handling.
using LatchCleanup = std::function<Error()>;
Result<LatchCleanup> registerTerminalInterruptLatch(CancelFn cancel);

// True once the latch has seen an interrupt in this process.
bool terminalInterrupted();

}  // namespace tv::platform
