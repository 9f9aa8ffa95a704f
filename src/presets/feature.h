// The prompt preset routes: the library stored under one setting, the
// starter library while nothing is saved, and the role form.
#pragma once

#include <memory>

#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "presets/wire.h"
#include "store/store.h"

namespace tv::presets {

class PresetsFeature final : public http::Feature {
 public:
  PresetsFeature(store::Store& st, std::shared_ptr<Logger> log);

  std::string_view name() const override { return "prompt-presets"; }
  Error routes(http::Routes& routes) override;

  // GET /prompt-presets.
  Error handlePromptPresetsGet(http::Exchange& ex);
  // PUT /prompt-presets: replaces the whole library or changes nothing.
  Error handlePromptPresetsPut(http::Exchange& ex);

  // The stored library, or the starter library when nothing is stored.
  Result<std::vector<PromptPreset>> loadPromptPresets();

 private:
  store::Store& st_;
  std::shared_ptr<Logger> log_;
};

}  // namespace tv::presets
