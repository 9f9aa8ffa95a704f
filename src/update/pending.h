// The update-pending marker: "update-pending" in the home names a version
// installed over the executable but not yet running. It holds exactly one
// version text, no white space around it and no line break; a marker that
// breaks a rule is an error, never taken for "no pending update".
#pragma once

#include <string>

#include "base/error.h"

namespace tv::update {

// <home>/update-pending; empty for a blank home.
std::string PendingUpdatePath(const std::string& home);

// Publishes `version` (trimmed; it must read as a version) atomically.
Error WritePending(const std::string& home, const std::string& version);

// The pending version, empty when there is no marker (or no home).
Result<std::string> ReadPending(const std::string& home);

// Removes the marker; a missing one is no error.
Error ClearPending(const std::string& home);

}  // namespace tv::update
