// SRT subtitles to the scene list of a video script: cues parsed from the
// text, neighbouring cues grouped into scenes of about half a minute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::factory {

// One scene of a video script: what it says and how long it lasts.
struct ScriptScene {
  std::string text;
  double sec = 0;
};

// One parsed cue; `Index` counts the cues read, from 1 (the file's own
// numbers are ignored). Times in milliseconds.
struct SRTCue {
  int64_t Index = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
};

// One group of cues.
struct SRTScene {
  int64_t Index = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
  int64_t CueFirst = 0;
  int64_t CueLast = 0;
};

// The readable cues of the text; unreadable blocks are skipped.
std::vector<SRTCue> ParseSRT(std::string_view text);
// Hours, minutes, seconds and a fraction of 1 to 3 digits, in milliseconds.
int64_t srtToMs(std::string_view h, std::string_view m, std::string_view s, std::string_view frac);
// Thresholds in seconds: a scene closes once its span reaches both `first`
// and `second`; a cue that would stretch it past `limit` starts a new one.
std::vector<SRTScene> GroupSRTScenes(const std::vector<SRTCue>& cues, double first, double second, double limit);
// At most 30 scenes of at most 120 seconds each.
Result<std::vector<ScriptScene>> SRTToScenes(std::string_view text);

}  // namespace tv::factory
