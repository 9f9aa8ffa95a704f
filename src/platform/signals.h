// Process signals. One thread of the process receives SIGINT, SIGTERM and
// SIGHUP (the interrupt signals) with sigwait; every other thread keeps them
// blocked. SIGPIPE is ignored, so writes to a closed pipe or socket fail with
// EPIPE instead of ending the process.
//
// initSignals() must be called from main before any other thread starts:
// threads inherit the signal mask of their creator, and a thread created
// earlier could receive an interrupt itself, which then ends the process by
// the default action. The helper threads of base/ block the interrupt signals
// on their own, so they may start earlier.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/context.h"

namespace tv::platform {

// Blocks the interrupt signals in the calling thread, ignores SIGPIPE and
// starts the signal thread. Later calls do nothing.
void initSignals();

// Calls `fn` on the signal thread at every interrupt signal until
// unsubscribed; `fn` must not block. Calls initSignals() when it has not run.
// With no subscriber an interrupt signal takes its default action (the
// process ends), as if it had never been blocked.
uint64_t subscribeInterrupt(std::function<void()> fn);
// After it returns, the function of `id` is not running and will not run
// (unless called from that function itself). Unknown ids are ignored.
void unsubscribeInterrupt(uint64_t id);

// A child of `parent` cancelled by the next interrupt signal, and a stop
// function that ends the subscription and cancels the child (idempotent).
std::pair<Ctx, CancelFn> notifyInterrupt(const Ctx& parent);

// True once an interrupt signal has arrived in this process (never reset).
bool interrupted();

// For a child process between fork and exec (async-signal-safe): clears the
// blocked signal mask and gives SIGPIPE its default action again; both would
// otherwise be inherited through exec. (With posix_spawn: an empty mask via
// posix_spawnattr_setsigmask and SIGPIPE in posix_spawnattr_setsigdefault.)
void resetSignalsInChild();

}  // namespace tv::platform
