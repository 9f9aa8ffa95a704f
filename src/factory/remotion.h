// The slide-show engine: a small Remotion project kept under
// {home}/remotion (written from the template tree carried in the binary;
// its packages come from the user's own `npm install`), and renders of a
// scene list into {job folder}/video.mp4 through the framework's command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "factory/voices.h"

namespace tv::factory {

// One scene of the props file.
struct RemotionScene {
  std::string text;
  std::string image;  // empty, a web address, or a local file (inlined when rendering)
  double sec = 0;     // 0 or less becomes 5
};

using ProgressFunc = std::function<void(int64_t)>;

std::string remotionHome(const std::string& home);
// The framework's command, the link npm makes under node_modules/.bin.
std::string remotionBin(const std::string& home);
// The command exists as a file (followed through its link).
bool RemotionReady(const std::string& home);
// Writes the template tree under remotionHome, replacing its files and
// leaving everything else there (node_modules) alone.
Error EnsureProject(const std::string& home);
// Renders the scenes; the path of the finished video. `lookPath` finds a
// browser for the framework to use; `progress` may be empty.
Result<std::string> RenderRemotion(const Ctx& ctx, const std::string& home, const std::string& job_dir,
                                   const std::string& aspect, const ProgressFunc& progress,
                                   std::vector<RemotionScene> scenes, const LookPathFunc& lookPath);
// A local picture as a data: URI, at most 8 MiB; the type comes from the extension.
Result<std::string> dataURI(const std::string& path);
// The percent a line of the framework's output carries: its first "%" after
// a run of digits, or its "Rendered n/m"; 0..99 (100 shows as 99).
std::pair<int64_t, bool> remotionPercent(std::string_view line);

}  // namespace tv::factory
