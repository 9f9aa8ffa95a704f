// The update-apply helper's procedures: putting a downloaded executable in
// place of an installed one. The no-restart form swaps the file while the
// running daemon and app go on, under the executable lock and then the apply
// lock, and publishes the installed version in the pending marker. The
// restart forms wait until the daemon lets go of its home, swap under the
// executable lock and then either report each stage in a hand-off file (the
// app holding the console relaunches itself) or relaunch the app
// themselves. Progress lines go to the output stream, one per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tv::update {

// "an installed TellVane update is waiting for the next app open", followed
// by ": " and the pending version.
extern const Error ErrUpdateWaiting;

Error applyUpdateWithoutRestart(std::ostream& out, const std::string& target, const std::string& staged,
                                const std::string& home, const std::string& version);

// The hand-off form when `handoff` is not empty, the legacy form otherwise.
Error applyUpdate(const Ctx& ctx, std::ostream& out, const std::string& target, const std::string& staged,
                  int64_t wait_pid, const std::string& home, const std::string& handoff);

// Waits (up to 60 s, trying every 150 ms) until the home lock of `home` can
// be claimed, then releases it at once.
Error waitForHomeFree(const Ctx& ctx, const std::string& home);
Error waitForHomeFreeWithin(const Ctx& ctx, const std::string& home, std::chrono::milliseconds limit);

}  // namespace tv::update
