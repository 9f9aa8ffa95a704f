// The agent's `lumora` tool: one picture of the calling session's project
// turned into a Lumora effect script (and by default its preview page) by
// the media factory's engine. The tool checks the arguments, confines both
// paths to the project and either runs the renderer or, while the engine's
// environment is missing, answers the command that prepares it. The project
// folder, the path rules and the engine are reached through `LumoraToolDoors`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tv::browser {

inline constexpr std::string_view kLumoraToolName = "lumora";
extern const std::string_view kLumoraToolDesc;
extern const std::string_view kLumoraToolSchema;

// The call's arguments; `config` is the value's JSON text ("" when absent)
// and `preview` is unset when absent.
struct LumoraToolArgs {
  std::string image_path, output_path, key;
  double seconds = 0;
  std::string config;
  bool has_config = false;
  std::optional<bool> preview;
};
// "tham số lumora không đọc được: ..." when the arguments do not decode.
Result<LumoraToolArgs> decodeLumoraToolArgs(std::string_view args);

// The extension of `path` from its last "." after the last "/" or "\",
// the dot included, lower-cased; "" when that part has no dot.
std::string lumoraPathExtension(std::string_view path);

struct LumoraToolDoors {
  std::string home;  // the daemon's folder
  // The project folder of a live session.
  std::function<Result<std::string>(std::string_view sid)> project;
  // `rel` resolved inside `root` under the project's path rules.
  std::function<Result<std::string>(const std::string& root, std::string_view rel, bool must_exist)> path;
  std::function<bool(const std::string& home)> ready;
  std::function<Error(const std::string& home)> ensure;
  std::function<std::string(const std::string& home, std::string_view name)> script;
  // The engine's result as its JSON text.
  std::function<Result<std::string>(const Ctx& ctx, const std::string& home, const std::string& picture,
                                    const std::string& output, bool preview, double seconds, std::string_view key,
                                    std::string_view config)>
      render;
};

Result<std::string> toolLumora(const Ctx& ctx, const LumoraToolDoors& doors, std::string_view sid,
                               std::string_view args);

}  // namespace tv::browser
