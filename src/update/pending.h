// The update markers of a home, each exactly one version text with no white
// space around it and no line break; a marker that breaks a rule is an
// error, never taken for no marker. "update-pending" names a version
// installed over the executable but not yet running. "update-highest" keeps
// the highest version an update job ever installed here: a release at or
// below it is never installed again, whatever version its manifest claims.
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

// <home>/update-highest; empty for a blank home.
std::string HighestInstalledPath(const std::string& home);
// The highest installed version, empty when none was recorded.
Result<std::string> ReadHighestInstalled(const std::string& home);
// Records `version` when it is above the recorded one (or none is).
Error RaiseHighestInstalled(const std::string& home, const std::string& version);
// Refuses `version` when it is at or below the recorded one: "bản <v> không
// mới hơn bản <highest> đã cài ở đây trước đó — không cài lại bản cũ".
Error RefuseAtOrBelowHighest(const std::string& home, const std::string& version);

}  // namespace tv::update
