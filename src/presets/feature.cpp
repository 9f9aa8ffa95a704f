/*
 * Serves the prompt preset library over HTTP, reading and replacing it as a whole under one
 * settings key. Both handlers answer through presetReply, so a PUT returns the cleaned list in the
 * same shape as a GET. Storage failures are logged and answered with 500 on the spot, after which
 * the handler returns an empty Error; a bad request body is returned as a client error instead.
 */
#include "presets/feature.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "presets/library.h"
#include "store/settings.h"

namespace tv::presets {

namespace {

PromptPresetList presetReply(std::vector<PromptPreset> list) {
  return {std::move(list), kMaxPresets, roleForm(), std::string(kRoleLead)};
}

}  // namespace

PresetsFeature::PresetsFeature(store::Store& st, std::shared_ptr<Logger> log) : st_(st), log_(std::move(log)) {}

Error PresetsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<PresetsFeature> kRoutes[] = {
      {"GET /prompt-presets", "handlePromptPresetsGet", &PresetsFeature::handlePromptPresetsGet},
      {"PUT /prompt-presets", "handlePromptPresetsPut", &PresetsFeature::handlePromptPresetsPut},
  };
  return routes.add(this, kRoutes);
}

Result<std::vector<PromptPreset>> PresetsFeature::loadPromptPresets() {
  auto raw = store::Settings(st_).Setting(kPresetsKey, "");
  if (!raw) return fail(Error("đọc thư viện prompt mẫu: " + raw.error().message()));
  // Blank text reads as never saved and gives the defaults, without storing them. A saved "[]" is
  // not blank and goes on to decoding.
  if (trimSpace(*raw).empty()) return defaultPromptPresets();
  auto list = ipc::decodeList<PromptPreset>(*raw);
  if (!list) return fail(Error("thư viện prompt mẫu hỏng định dạng: " + list.error().message()));
  return std::move(*list);
}

Error PresetsFeature::handlePromptPresetsGet(http::Exchange& ex) {
  auto list = loadPromptPresets();
  if (!list) {
    log_->error("prompt presets", {kv("err", list.error().message())});
    ex.writeErr(500, list.error().message());
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(presetReply(std::move(*list))));
  return Error();
}

Error PresetsFeature::handlePromptPresetsPut(http::Exchange& ex) {
  PromptPresetList body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  // Checked before anything is written, so a rejected list leaves the stored one as it was.
  auto clean = cleanPromptPresets(body.presets);
  if (!clean) return http::clientError(400, clean.error().message());
  std::string text = ipc::encode(*clean);
  // Blank text must not be saved, because the next load would take it for a missing library and
  // return the defaults.
  if (text.empty()) {
    ex.writeErr(500, "đóng gói thư viện hỏng");
    return Error();
  }
  if (Error e = store::Settings(st_).SetSetting(kPresetsKey, text); !e.ok()) {
    log_->error("lưu prompt mẫu", {kv("err", e.message())});
    ex.writeErr(500, "không lưu được thư viện");
    return Error();
  }
  // The list is moved out only here, after it has been encoded and saved.
  ex.writeJSON(200, ipc::toJSON(presetReply(std::move(*clean))));
  return Error();
}

}  // namespace tv::presets
