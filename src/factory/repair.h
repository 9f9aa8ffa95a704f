// What the factory hands an outside coding agent: the repair recipe of each
// engine (its acceptance command, the known install lines, the traps, the
// host's own check afterwards, an optional preparation and working folder),
// the install prompt built from it, the prompt of a video script written
// from a brief, the reader of the script answer, and the cleaning of an
// agent's words for error messages. Nothing here keeps state: every recipe
// is built afresh from the home folder and the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "factory/subtitles.h"
#include "factory/voices.h"

namespace tv::factory {

inline constexpr std::string_view kEngineMarker = "TELLVANE_ENGINE=";
inline constexpr std::string_view kScriptMarker = "TELLVANE_SCRIPT=";
// The PyTorch project's index of CPU-only builds.
inline constexpr std::string_view kTorchCPUIndex = "https://download.pytorch.org/whl/cpu";

// The host's check of an engine: no error when it is usable.
using EngineVerifyFunc = std::function<Error(const Ctx&, const std::string& home, const LookPathFunc&)>;

struct RepairSpec {
  std::string ID;    // "voice", "local", "video" or "whiteboard"
  std::string Name;  // display name
  std::string Goal;  // the acceptance command line
  std::string GoalNote;
  std::vector<std::string> Cmds;   // known install lines, run first
  std::vector<std::string> Traps;  // one prompt line each
  EngineVerifyFunc Verify;
  std::function<Error(const std::string& home)> Prepare;        // optional
  std::function<std::string(const std::string& home)> WorkDir;  // optional
};

// The recipe of an engine id; nullopt for anything but the four ids.
std::optional<RepairSpec> RepairSpecFor(std::string_view engine, const std::string& home);
// The recipe's own folder, else {home}/engine-repair (not created here).
std::string RepairWorkDirFor(const std::string& home, const RepairSpec& spec);

// How long the whiteboard engine's check may run before it is cut.
inline constexpr std::chrono::seconds kWhiteboardCheckLimit{60};

// The engine checks of the recipes; `limit` is a test seam (the recipe's
// check runs with the product's).
Error verifyVoiceEngine(const Ctx& ctx, const std::string& home, const LookPathFunc& lookPath);
Error verifyVideoEngine(const Ctx& ctx, const std::string& home, const LookPathFunc& lookPath);
Error verifyWhiteboardEngine(const Ctx& ctx, const std::string& home, const LookPathFunc& lookPath,
                             std::chrono::nanoseconds limit = kWhiteboardCheckLimit);

// The install prompt; `withPlan` when the agent reports plan and step markers.
std::string RepairPrompt(bool withPlan, const RepairSpec& spec);
// The script prompt for a brief, an aspect ("9:16", "16:9", "1:1") and the wished number of scenes.
std::string ScriptPrompt(std::string_view brief, std::string_view aspect, int scenes);
// The scenes of the answer's last script line: trimmed, empty ones skipped,
// seconds held in 1..120 (below 1 becomes 4), at most 30.
Result<std::vector<ScriptScene>> ParseScript(std::string_view answer);
// The text without its marker lines (plan, step, engine verdict), trimmed.
std::string CleanAgentText(std::string_view text);

}  // namespace tv::factory
