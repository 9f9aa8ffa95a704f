// A Zalo slot's settings (pacing, periodic undo, core rules and two portal
// choices), each kept under the slot's own settings key, and the built-in
// core rules with the security preamble that always comes before them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr std::string_view kZcaOpenWithKey = "zalo.zca.open_with";
inline constexpr std::string_view kZcaScopeKey = "zalo.zca.scope";
inline constexpr std::string_view kZcaDelayMinKey = "zalo.zca.delay_min";
inline constexpr std::string_view kZcaDelayMaxKey = "zalo.zca.delay_max";
inline constexpr std::string_view kZcaUndoEveryKey = "zalo.zca.undo_every";
inline constexpr std::string_view kZcaCoreRulesKey = "zalo.core_rules";
inline constexpr int64_t kZcaDelayCap = 120;
inline constexpr int64_t kZcaUndoEveryCap = 500;

extern const std::string_view kZcaSecurityPreamble;
extern const std::string_view kZcaDefaultCoreRules;

struct ZcaSettings {
  std::string open_with = "zca-js";
  std::string scope = "all";
  int64_t delay_min = 2;
  int64_t delay_max = 6;
  int64_t undo_every = 0;
  std::string core_rules;
  bool core_rules_custom = false;
};

// Line feeds become " · ", runs of white space one blank.
std::string oneLineRule(std::string_view text);

// The body of a save made sound: "zca-js" always, "all" unless exactly
// "picked", delays clamped to 0..120 and put in order, the undo period
// clamped to 0..500, the core rules trimmed.
ZcaSettings normalizeZcaSettings(ZcaSettings s);

class ZcaSettingsBook {
 public:
  ZcaSettingsBook(store::Store& st, Logger& log) : st_(st), log_(log) {}

  // The slot's integer setting: `def` when unset, blank, no decimal integer,
  // negative or unreadable (logged); at most `max`.
  int64_t intSetting(std::string_view slot, std::string_view key, int64_t def, int64_t max);
  // (delay_min, delay_max) as stored, not reordered.
  std::pair<int64_t, int64_t> delayRange(std::string_view slot);
  // The slot's stored core rules on one line with true, or the built-in ones
  // with false (blank, unreadable or an invalid slot).
  std::pair<std::string, bool> coreRulesState(std::string_view slot);
  // The preamble and the slot's core rules, on one line.
  std::string coreRules(std::string_view slot);

  // The whole document of a slot; a failing read is an error naming the key.
  struct ReadFailure {
    std::string key;
    Error err;
  };
  Result<ZcaSettings> read(std::string_view slot, ReadFailure& failure);
  // Writes the six stored values; the first failing key is reported and the
  // values before it stay.
  Error write(std::string_view slot, const ZcaSettings& s, std::string& failed_key);

 private:
  store::Store& st_;
  Logger& log_;
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaSettings>();

}  // namespace tv::ipc
