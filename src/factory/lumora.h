// The Lumora effect engine: a Python generator kept under {home}/lumora
// (written from the tree carried in the binary; its .venv comes from
// prepare_env.py) that turns one picture into a self-contained canvas
// script, with a preview page beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::factory {

struct LumoraResult {
  std::string js;
  std::string preview;  // empty when no page was written
  std::string key;
  int64_t width = 0;
  int64_t height = 0;
  int64_t lines = 0;
};

std::string lumoraHome(const std::string& home);
// {home}/lumora/.venv/bin/python
std::string lumoraPython(const std::string& home);
std::string lumoraScript(const std::string& home, std::string_view name);
// Something (of any kind) is at the project's Python path.
bool LumoraReady(const std::string& home);
// Writes the project tree, leaving everything else there (.venv) alone.
Error EnsureLumoraProject(const std::string& home);

// The generator's arguments after the interpreter.
std::vector<std::string> lumoraArgs(const std::string& home, const std::string& picture, const std::string& output,
                                    bool preview, double seconds, std::string_view key, std::string_view config);
// The generator's whole output read as its result line.
Result<LumoraResult> parseLumoraOutput(std::string_view output);
// {"js", "preview" (left out when empty), "key", "width", "height", "lines"}
std::string encodeLumoraResult(const LumoraResult& r);

Result<LumoraResult> RenderLumora(const Ctx& ctx, const std::string& home, const std::string& picture,
                                  const std::string& output, bool preview, double seconds, std::string_view key,
                                  std::string_view config);

// What another feature (the agent's lumora tool) uses of the engine, handed
// over as functions so that it needs no include of this one. `render`
// answers the result as its JSON text.
struct LumoraDoors {
  std::function<bool(const std::string& home)> ready;
  std::function<Error(const std::string& home)> ensure;
  std::function<std::string(const std::string& home, std::string_view name)> script;
  std::function<Result<std::string>(const Ctx& ctx, const std::string& home, const std::string& picture,
                                    const std::string& output, bool preview, double seconds, std::string_view key,
                                    std::string_view config)>
      render;
};
LumoraDoors lumoraDoors();

}  // namespace tv::factory
