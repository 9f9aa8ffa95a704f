// Narration of a whiteboard video: one speech file per scene that has text,
// each starting where its scene starts, made one after the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "factory/remotion.h"
#include "factory/voices.h"
#include "factory/whiteboard.h"

namespace tv::factory {

struct NarrationScene {
  std::string text;
  double sec = 0;  // 0 or less means 5
};

struct NarrationStep {
  int scene = 0;  // from 1
  int64_t at_ms = 0;
  std::string text;  // as given
  std::string out;   // {dir}/loi-canh-{n}.wav or .mp3
  bool operator==(const NarrationStep&) const = default;
};

struct NarrationPlan {
  std::vector<NarrationStep> steps;
  int silent = 0;  // scenes without text
};
NarrationPlan planNarration(const std::string& dir, const std::string& voice, const std::vector<NarrationScene>& scenes);

struct Narration {
  std::vector<WhiteboardAudioTrack> tracks;  // those made, also beside an error
  int silent = 0;
  Error err;
};
Narration NarrateScenes(const Ctx& ctx, const Speaker& speaker, const std::string& dir, const ProgressFunc& progress,
                        double speed, const std::string& voice, const std::vector<NarrationScene>& scenes);

}  // namespace tv::factory
