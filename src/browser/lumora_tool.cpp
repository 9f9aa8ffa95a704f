/*
 * Turns the raw JSON of one `lumora` call into checked arguments, resolves both paths against the
 * calling session's project folder, and then either renders or answers with a setup command.
 * Nothing is kept between calls: project lookup, path rules and the engine are all reached through
 * the doors passed in. The first failure ends the call, so the renderer sees only resolved paths
 * and a config that is absent or a JSON object.
 */
#include "browser/lumora_tool.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tv::browser {

const std::string_view kLumoraToolDesc =
    "Tạo hiệu ứng Lumora từ MỘT ảnh trong Project: xuất JavaScript canvas tự chứa và HTML xem/chỉnh. Chỉ gọi khi "
    "người dùng yêu cầu trực tiếp tạo hiệu ứng Lumora. image_path/output_path phải là đường dẫn tương đối trong "
    "Project; output_path phải đuôi .js. Không render video, không dùng mạng. Nếu báo chưa cài môi trường, hướng dẫn "
    "người dùng chạy câu lệnh trả về thay vì cố chạy tiếp.";

// Adjacent raw literals join into one JSON text, so the comma closing a piece is part of the
// schema and must survive edits.
const std::string_view kLumoraToolSchema =
    R"({"type":"object","properties":{"image_path":{"type":"string","minLength":1},)"
    R"("output_path":{"type":"string","minLength":4},"key":{"type":"string"},)"
    R"("seconds":{"type":"number","exclusiveMinimum":0,"maximum":600},"config":{"type":"object"},)"
    R"("preview":{"type":"boolean"}},"required":["image_path","output_path"]})";

namespace {

using ojson = nlohmann::ordered_json;

Error lumoraUnreadable(std::string_view why) { return Error("tham số lumora không đọc được: " + std::string(why)); }

// A string field; null and absence leave it empty.
Error lumoraStringField(const ojson& doc, const char* name, std::string& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return Error();
  if (!it->is_string())
    return lumoraUnreadable(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), name));
  out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<LumoraToolArgs> decodeLumoraToolArgs(std::string_view args) {
  auto doc = parseJSONStrict(args);
  if (!doc) return fail(lumoraUnreadable(doc.error().message()));
  if (!doc->is_object())
    return fail(lumoraUnreadable(fmt::format("json: cannot unmarshal {} into a lumora call", doc->type_name())));
  LumoraToolArgs a;
  // The first entry spells out std::pair so the list's element type can be deduced; the others
  // convert to it. A missing path is no error here and stays "".
  for (auto [name, out] : {std::pair{"image_path", &a.image_path}, {"output_path", &a.output_path}, {"key", &a.key}})
    if (Error e = lumoraStringField(*doc, name, *out); !e.ok()) return fail(e);
  if (auto it = doc->find("seconds"); it != doc->end() && !it->is_null()) {
    if (!it->is_number())
      return fail(lumoraUnreadable(
          fmt::format("json: cannot unmarshal {} into field seconds of type float64", it->type_name())));
    // Integers are accepted as well as fractions. Absent or null keeps the default 0, which
    // toolLumora hands to the renderer unchanged.
    a.seconds = it->get<double>();
  }
  if (auto it = doc->find("preview"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean())
      return fail(
          lumoraUnreadable(fmt::format("json: cannot unmarshal {} into field preview of type bool", it->type_name())));
    a.preview = it->get<bool>();
  }
  // Unlike the other fields, null counts as given: {"config":null} sets has_config with the text
  // "null", which toolLumora then rejects.
  if (auto it = doc->find("config"); it != doc->end()) {
    a.has_config = true;
    a.config = encodeJSON(*it);
  }
  return a;
}

std::string lumoraPathExtension(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // Searching only the last path part keeps folder dots out: "a.b/c" gives "", while "out/FX.JS"
  // gives ".js".
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerASCII(base.substr(dot));
}

Result<std::string> toolLumora(const Ctx& ctx, const LumoraToolDoors& doors, std::string_view sid,
                               std::string_view args) {
  auto a = decodeLumoraToolArgs(args);
  if (!a) return fail(a.error());
  auto root = doors.project(sid);
  if (!root) return fail(root.error());
  auto picture = doors.path(*root, a->image_path, true);
  if (!picture) return fail(wrap(picture.error(), "image_path"));
  // The picture must already exist, but the output may be a new file, hence false for must_exist.
  auto output = doors.path(*root, a->output_path, false);
  if (!output) return fail(wrap(output.error(), "output_path"));
  // Tested on the resolved path, the one the renderer receives.
  if (lumoraPathExtension(*output) != ".js") return fail(Error("output_path phải kết thúc bằng .js"));
  if (a->has_config) {
    auto config = parseJSONStrict(a->config);
    if (!config || config->is_null()) return fail(Error("config phải là JSON object"));
    if (!config->is_object()) return fail(Error("config phải là object"));
  }
  if (doors.ready(doors.home))
    return doors.render(ctx, doors.home, *picture, *output, a->preview.value_or(true), a->seconds, a->key, a->config);
  // Without the environment this call never renders: even when ensure succeeds, the answer is an
  // error carrying the command for the user to run.
  if (Error e = doors.ensure(doors.home); !e.ok()) return fail(e);
  return fail(Error("chưa cài môi trường Lumora. Người dùng cần chạy: python3 \"" +
                    doors.script(doors.home, "prepare_env.py") + "\""));
}

}  // namespace tv::browser
