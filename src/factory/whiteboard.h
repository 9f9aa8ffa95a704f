// The whiteboard engine: a project of Python drawing scripts kept under
// {home}/whiteboard (written from the tree carried in the binary; its .venv
// comes from prepare_env.py), renders of a scene list into
// {job folder}/video.mp4 (each picture fitted to the frame, timed by an
// annotation, drawn, then the scenes joined), and narration clips laid into
// a finished video.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "factory/remotion.h"
#include "factory/wire.h"

namespace tv::factory {

struct WhiteboardScene {
  std::string image;  // a local picture file
  double sec = 0;     // 0 or less becomes 5
};

// One narration clip and where it starts in the video.
struct WhiteboardAudioTrack {
  std::string path;
  int64_t at_ms = 0;
  bool operator==(const WhiteboardAudioTrack&) const = default;
};

// A rectangle of frame pixels.
struct WhiteboardRegion {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WhiteboardRegion&) const = default;
};

struct WhiteboardElement {
  std::string id;  // "band_" and the band number
  int64_t sequence = 0;
  WhiteboardRegion region;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
};

// The timing of one scene's drawing, read by the renderer.
struct WhiteboardAnnotation {
  std::string scene_id;
  int64_t width = 0, height = 0;
  std::string phase_order = "ink-then-color";
  int64_t color_phase_ms = 0;
  int64_t scene_duration_ms = 0;
  std::vector<WhiteboardElement> elements;
};

std::string whiteboardHome(const std::string& home);
// {home}/whiteboard/.venv/bin/python
std::string whiteboardPython(const std::string& home);
std::string whiteboardScript(const std::string& home, std::string_view name);
// The project's Python exists as a file (followed through its link).
bool WhiteboardReady(const std::string& home);
// Writes the project tree, leaving everything else there (.venv) alone.
Error EnsureWhiteboardProject(const std::string& home);

// The Python that builds the project's environment: `system_python` when
// it is an executable file, else python3 through `lookPath`; "" when neither.
std::string whiteboardSystemPython(const std::string& system_python, const LookPathFunc& lookPath);
inline constexpr std::string_view kSystemPython = "/usr/bin/python3";

// The status entry: ready once the project's Python exists; otherwise the
// project is written out and the fix line runs prepare_env.py with the
// system's Python (`system_python` when it is a file, else python3 through
// `lookPath`). A failure to write the project goes to `warn`.
Engine whiteboardEngine(const std::string& home, const std::string& system_python, const LookPathFunc& lookPath,
                        const std::function<void(const Error&)>& warn);

Result<std::string> RenderWhiteboard(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                     const std::string& aspect, const ProgressFunc& progress,
                                     const std::vector<WhiteboardScene>& scenes);
Error checkWhiteboardImage(const std::string& path);
// Width and height of the frame for an aspect; anything unknown is portrait.
std::pair<int64_t, int64_t> whiteboardFrame(std::string_view aspect);

// The fitting script's last valid "FIT=x,y,w,h" line.
std::optional<WhiteboardRegion> parseWhiteboardFit(std::string_view output);
WhiteboardAnnotation buildWhiteboardAnnotation(const std::string& scene_id, int64_t width, int64_t height,
                                               const WhiteboardRegion& fit, double sec);
// The annotation as its file holds it: one space per nesting level.
std::string encodeWhiteboardAnnotation(const WhiteboardAnnotation& a);
int64_t whiteboardBandCount(double sec);
WhiteboardRegion whiteboardBand(const WhiteboardRegion& r, int64_t i, int64_t n);

// One run of a project script: the kept log (progress lines are never
// kept), and the error of a failed run beside it.
struct WhiteboardRun {
  std::string log;
  Error err;
};
WhiteboardRun runWhiteboardPython(const Ctx& ctx, const std::string& home, const std::string& dir,
                                  const ProgressFunc& progress, const std::vector<std::string>& args);
std::pair<int64_t, bool> whiteboardPercent(std::string_view line);

struct WhiteboardMux {
  std::string path;                // video-co-tieng.mp4
  std::vector<std::string> notes;  // clips cut at the end or skipped
};
Result<WhiteboardMux> MuxWhiteboardAudio(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                         const std::string& video, const std::vector<WhiteboardAudioTrack>& tracks);
std::vector<std::string> muxNotes(std::string_view output);
// Arguments holding a space or tab in double quotes, joined by spaces.
std::string quoteArgv(const std::vector<std::string>& args);

}  // namespace tv::factory
