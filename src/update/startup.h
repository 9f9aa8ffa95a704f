// What a daemon does for self-update when it starts.
#pragma once

#include <string>

#include "base/log.h"

namespace tv::update {

// A daemon started from a freshly installed executable removes the copy the
// last swap kept and then the marker naming the version it now runs; the
// marker stays while the old copy could not be removed. Failures are logged
// and the start goes on.
void cleanupPreviousUpdate(const std::string& home, Logger& log);

}  // namespace tv::update
