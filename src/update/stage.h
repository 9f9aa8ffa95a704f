// The downloaded release as a runnable file: checked against its manifest
// and written into the home's private "update-staging" folder (0700), never
// the shared temporary folder, which any user can write and which is often
// mounted noexec.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "update/manifest.h"

namespace tv::update {

// <home>/update-staging.
std::string StagingDir(const std::string& home);

// Verifies `bytes` against `m` and writes them to a new executable file in
// the staging folder; returns its path. Nothing is left behind on failure.
Result<std::string> Stage(const std::string& home, std::string_view bytes, const Manifest& m);

}  // namespace tv::update
