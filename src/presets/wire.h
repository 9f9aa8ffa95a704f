// The wire records of the prompt preset library. Each record's field list, in
// key order, is in wire.cpp.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ipc/codec.h"

namespace tv::presets {

// One preset: a plain text, or a role preset whose text is composed from
// `fields` (role form key to the operator's value).
struct PromptPreset {
  std::string title;
  std::string text;
  std::map<std::string, std::string> fields;
};

// One row of the role form; `big` asks for a multi-line box.
struct RoleField {
  std::string key;
  std::string label;
  std::string hint;
  bool big = false;
};

// The library as both routes answer it and as PUT takes it (only `presets`
// is read from a request).
struct PromptPresetList {
  std::vector<PromptPreset> presets;
  int64_t max = 0;
  std::vector<RoleField> role_form;
  std::string role_lead;
};

}  // namespace tv::presets

namespace tv::ipc {

template <>
const RecordDesc& describe<presets::PromptPreset>();
template <>
const RecordDesc& describe<presets::RoleField>();
template <>
const RecordDesc& describe<presets::PromptPresetList>();

}  // namespace tv::ipc
