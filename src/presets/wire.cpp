/*
 * Tells the codec how the three preset records map to wire keys. Each describe specialization
 * builds its descriptor once, in a function-local static on the first call, and hands out a
 * reference to that same object afterwards.
 */
#include "presets/wire.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<presets::PromptPreset>() {
  using R = presets::PromptPreset;
  // A preset without `fields` is a plain one to cleanPromptPresets, so omitting the empty map
  // loses nothing.
  static const RecordDesc d("PromptPreset", {
                                                field<&R::title>("title"),
                                                field<&R::text>("text"),
                                                field<&R::fields>("fields", kOmitEmpty),
                                            });
  return d;
}

template <>
const RecordDesc& describe<presets::RoleField>() {
  using R = presets::RoleField;
  static const RecordDesc d("RoleField", {
                                             field<&R::key>("key"),
                                             field<&R::label>("label"),
                                             field<&R::hint>("hint", kOmitEmpty),
                                             field<&R::big>("big", kOmitEmpty),
                                         });
  return d;
}

template <>
const RecordDesc& describe<presets::PromptPresetList>() {
  using R = presets::PromptPresetList;
  // Vectors of records use list, the other members field. `presets` is not marked kOmitEmpty,
  // unlike the two role keys.
  static const RecordDesc d("PromptPresetList", {
                                                    list<&R::presets>("presets"),
                                                    field<&R::max>("max"),
                                                    list<&R::role_form>("role_form", kOmitEmpty),
                                                    field<&R::role_lead>("role_lead", kOmitEmpty),
                                                });
  return d;
}

}  // namespace tv::ipc
