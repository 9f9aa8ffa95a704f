/*
 * Runs a Python generator as a child process and reads the JSON it prints. RenderLumora demands an
 * installed interpreter, rewrites the project's files, builds the command with lumoraArgs and
 * gives the collected output to parseLumoraOutput. The generator's keys ("xem", "ma", "so_net")
 * stay inside that parser; encodeLumoraResult writes the English ones for callers that come
 * through lumoraDoors.
 */
#include "factory/lumora.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "factory/output.h"
#include "platform/process.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

// The closing slash matters: writeEmbeddedTree cuts this prefix off each name, and a remainder
// starting with "/" would be an absolute path that replaces the target folder.
constexpr std::string_view kLumoraTree = "lumora_assets/";

// Seconds with at most six significant digits, as printf's %.6g writes them.
std::string shortSeconds(double seconds) {
  char buf[64];
  // Trailing zeros go: 8.0 gives "8" and 2.50 gives "2.5".
  std::snprintf(buf, sizeof buf, "%.6g", seconds);
  return buf;
}

}  // namespace

std::string lumoraHome(const std::string& home) { return (fs::path(home) / "lumora").string(); }

std::string lumoraPython(const std::string& home) {
  return (fs::path(lumoraHome(home)) / ".venv" / "bin" / "python").string();
}

std::string lumoraScript(const std::string& home, std::string_view name) {
  return (fs::path(lumoraHome(home)) / "scripts" / name).string();
}

bool LumoraReady(const std::string& home) {
  struct stat st {};
  // lstat does not follow links, so an interpreter link whose target is gone still counts as
  // ready; that shows only when the child is started.
  return ::lstat(lumoraPython(home).c_str(), &st) == 0;
}

Error EnsureLumoraProject(const std::string& home) { return writeEmbeddedTree(kLumoraTree, lumoraHome(home)); }

std::vector<std::string> lumoraArgs(const std::string& home, const std::string& picture, const std::string& output,
                                    bool preview, double seconds, std::string_view key, std::string_view config) {
  std::vector<std::string> args = {lumoraScript(home, "lumora.py"), picture, output};
  if (seconds > 0) args.insert(args.end(), {"--dai", shortSeconds(seconds)});
  if (!trimSpace(key).empty()) args.insert(args.end(), {"--ma", std::string(key)});
  // The comparison is by exact text: "{}" is left out, while "{ }" is passed on.
  if (!config.empty() && config != "null" && config != "{}")
    args.insert(args.end(), {"--cau-hinh", std::string(config)});
  if (!preview) args.emplace_back("--khong-xem");
  return args;
}

Result<LumoraResult> parseLumoraOutput(std::string_view output) {
  LumoraResult r;
  try {
    // The whole text must be one JSON value. Since standard error shares the pipe, even a single
    // warning line before or after it makes the parse throw.
    const nlohmann::json j = nlohmann::json::parse(output);
    if (!j.is_object()) throw std::runtime_error("kết quả không phải một đối tượng JSON");
    // value falls back to the default only for an absent key. A present one of the wrong type,
    // such as a number under "js", throws and is reported by the catch below.
    r.js = j.value("js", std::string());
    r.preview = j.value("xem", std::string());
    r.key = j.value("ma", std::string());
    r.width = j.value("w", int64_t{0});
    r.height = j.value("h", int64_t{0});
    r.lines = j.value("so_net", int64_t{0});
  } catch (const std::exception& e) {
    return fail(wrap(Error(e.what()), "Lumora trả kết quả không hợp lệ"));
  }
  if (r.js.empty()) return fail(Error("Lumora không tạo tệp JavaScript"));
  return r;
}

std::string encodeLumoraResult(const LumoraResult& r) {
  // The ordered variant writes the keys in the order they are set here; the plain one would sort
  // them.
  nlohmann::ordered_json j;
  j["js"] = r.js;
  if (!r.preview.empty()) j["preview"] = r.preview;
  j["key"] = r.key;
  j["width"] = r.width;
  j["height"] = r.height;
  j["lines"] = r.lines;
  return j.dump();
}

Result<LumoraResult> RenderLumora(const Ctx& ctx, const std::string& home, const std::string& picture,
                                  const std::string& output, bool preview, double seconds, std::string_view key,
                                  std::string_view config) {
  if (!LumoraReady(home)) return fail(Error("chưa cài môi trường Lumora"));
  if (Error e = EnsureLumoraProject(home); !e.ok()) return fail(e);
  platform::SpawnSpec spec;
  spec.argv = {lumoraPython(home)};
  for (std::string& a : lumoraArgs(home, picture, output, preview, seconds, key, config))
    spec.argv.push_back(std::move(a));
  // An inherited setting is dropped first, so the child sees a single value and prints UTF-8
  // whatever the locale.
  for (std::string& e : platform::currentEnviron())
    if (!e.starts_with("PYTHONIOENCODING=")) spec.env.push_back(std::move(e));
  spec.env.push_back("PYTHONIOENCODING=utf-8");
  // Every line is accepted, because the kept text serves both as the result and, after a failure,
  // as the error message.
  ChildRun run = runChildLines(ctx, std::move(spec), [](std::string_view) { return true; });
  // These two come first: when either is set nothing ran, so the exit status and the output are
  // empty and would look like a success without a result.
  if (!run.pipe.ok()) return fail(errorf("Lumora hỏng: {}", run.pipe.message()));
  if (!run.start.ok()) return fail(errorf("Lumora hỏng: {}", run.start.message()));
  std::string text = trimmed(run.out.kept);
  // The child's own words are preferred, and the bare exit status is used only when it printed
  // nothing.
  if (!run.exit.ok()) return fail(errorf("Lumora hỏng: {}", text.empty() ? run.exit.message() : text));
  if (!run.out.cut.ok()) return fail(wrap(run.out.cut, "Lumora trả kết quả không hợp lệ"));
  return parseLumoraOutput(run.out.kept);
}

// The functions capture nothing, so the returned table depends on no other object's lifetime.
LumoraDoors lumoraDoors() {
  LumoraDoors d;
  d.ready = [](const std::string& home) { return LumoraReady(home); };
  d.ensure = [](const std::string& home) { return EnsureLumoraProject(home); };
  d.script = [](const std::string& home, std::string_view name) { return lumoraScript(home, name); };
  d.render = [](const Ctx& ctx, const std::string& home, const std::string& picture, const std::string& output,
                bool preview, double seconds, std::string_view key, std::string_view config) -> Result<std::string> {
    auto r = RenderLumora(ctx, home, picture, output, preview, seconds, key, config);
    if (!r) return fail(r.error());
    return encodeLumoraResult(*r);
  };
  return d;
}

}  // namespace tv::factory
