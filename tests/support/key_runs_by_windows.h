// The runs of a stored key in a text as the key mask once found them: each
// 12-character window of the key looked for through the whole text, then
// grown to the right, a cost of key length times text length. The bench
// measures the one-pass finder (llm::findKeyRuns) against it; the tests check
// that finder against the rule itself (key_mask_rule.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tv::test {

inline void keyRunsByWindows(std::string_view text, std::string_view k, const std::function<void(size_t, size_t)>& hit) {
  constexpr size_t kRun = 12;
  if (k.size() <= kRun) return;
  for (size_t j = 0; j + kRun <= k.size(); ++j) {
    const std::string_view window = k.substr(j, kRun);
    for (size_t at = text.find(window); at != std::string_view::npos; at = text.find(window, at + 1)) {
      // A run that goes on to the left is the find of an earlier window.
      if (j > 0 && at > 0 && text[at - 1] == k[j - 1]) continue;
      size_t len = kRun;
      while (at + len < text.size() && j + len < k.size() && text[at + len] == k[j + len]) ++len;
      hit(at, at + len);
    }
  }
}

}  // namespace tv::test
