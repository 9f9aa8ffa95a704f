// The app hand-off file: one compact JSON record through which the daemon or
// the update-apply helper tells the visible app waiting for a restart what
// is happening and which executable to start. Written atomically (publish.h)
// and read whole while a writer may replace it. Its name is
// "app-handoff-<app pid>-<canonical UUID>.json", directly in the home.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::update {

// The states a record may hold, in the order they follow each other
// ("prepared" is accepted but written by no one).
inline constexpr std::string_view kHandoffPrepared = "prepared";
inline constexpr std::string_view kHandoffWaitingLock = "waiting-lock";
inline constexpr std::string_view kHandoffSwapping = "swapping";
inline constexpr std::string_view kHandoffReady = "ready";
inline constexpr std::string_view kHandoffFailed = "failed";

struct Handoff {
  std::string State;                        // "state", required
  std::string Step;                         // "step", left out when empty
  std::string Target;                       // "target": the executable to start
  std::string Error;                        // "error": why the state is "failed"
  std::vector<std::string> ResumeSessions;  // "resume_sessions"
  bool ReusePortal = false;                 // "reuse_portal", left out when false
  Time UpdatedAt;                           // "updated_at": set by WriteHandoff
};

bool validHandoffState(std::string_view state);

// Stamps `h.UpdatedAt` with the current local time and publishes the record
// at `path`; a state outside the five is refused and nothing is written.
tv::Error WriteHandoff(const std::string& path, Handoff h);

// Reads and checks the record at `path`.
Result<Handoff> ReadHandoff(const std::string& path);

// Removes the file; a missing one is no error.
tv::Error RemoveHandoff(const std::string& path);

// Whether `path` is a canonical hand-off name of the app `pid`, directly in
// `home`.
tv::Error ValidateAppHandoffPath(const std::string& home, const std::string& path, int64_t pid);

// The record's JSON text, and the record of a JSON text (state unchecked).
std::string encodeHandoff(const Handoff& h);
Result<Handoff> decodeHandoff(std::string_view text);

}  // namespace tv::update
