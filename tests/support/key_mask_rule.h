// The key mask's rule itself, by brute force over every span of a text, for
// checking the one-pass finders (llm::maskKeys, llm::findKeyRuns) against:
// a span is masked when it lies between two character starts of the text (an
// invalid byte is one character) and is the key whole, or is at least 12
// characters in a row of the key's bytes; spans that overlap make one.
// Text length times key length, and more: for tests only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tv::test {

using Spans = std::vector<std::pair<size_t, size_t>>;

inline constexpr size_t kMaskRun = 12;

// The character starts of `text`, and its end.
inline std::vector<size_t> characterStarts(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size();) {
    out.push_back(i);
    size_t len = 1;
    (void)decodeRune(text, i, len);
    i += len;
  }
  out.push_back(text.size());
  return out;
}

// Spans that overlap, merged; spans that only touch stay apart.
inline Spans mergedSpans(Spans spans) {
  std::ranges::sort(spans);
  Spans out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first < out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// For each character start of `text`, the longest span from it to a later
// character start whose bytes stand somewhere in `key` and that is the key
// whole or, when `runs_only`, at least 12 characters long. Every span of the
// rule from one start lies in the longest one, so these spans cover what all
// of them cover. A span grows one character at a time with the places of the
// key where it stands; where it stands nowhere, no longer span from the same
// start can.
inline Spans longestKeySpans(std::string_view text, std::string_view key, bool runs_only) {
  const std::vector<size_t> starts = characterStarts(text);
  std::array<std::vector<size_t>, 256> by_first_byte;  // the places of the key that begin with each byte
  for (size_t p = 0; p < key.size(); ++p) by_first_byte[static_cast<unsigned char>(key[p])].push_back(p);
  Spans out;
  std::vector<size_t> places;
  for (size_t a = 0; a + 1 < starts.size(); ++a) {
    places = by_first_byte[static_cast<unsigned char>(text[starts[a]])];
    size_t longest = 0;
    for (size_t b = a + 1; b < starts.size(); ++b) {
      const size_t offset = starts[b - 1] - starts[a];
      const std::string_view piece = text.substr(starts[b - 1], starts[b] - starts[b - 1]);
      std::erase_if(places, [&](size_t p) {
        return p + offset + piece.size() > key.size() || std::memcmp(key.data() + p + offset, piece.data(), piece.size()) != 0;
      });
      if (places.empty()) break;
      const size_t bytes = starts[b] - starts[a];
      if (b - a >= kMaskRun || (!runs_only && bytes == key.size())) longest = starts[b];
    }
    if (longest > 0) out.emplace_back(starts[a], longest);
  }
  return out;
}

// What the mask must cover for `key`, merged.
inline Spans keyMaskRule(std::string_view text, std::string_view key) {
  if (key.empty()) return {};
  return mergedSpans(longestKeySpans(text, key, false));
}

// The runs alone (no whole key shorter than 12 characters), given as the
// one-pass finder gives them: from each character start the longest run,
// none inside a run already given.
inline void keyRunsByRule(std::string_view text, std::string_view key, const std::function<void(size_t, size_t)>& hit) {
  size_t reach = 0;
  for (const auto& [b, e] : longestKeySpans(text, key, true)) {
    if (e <= reach) continue;
    reach = e;
    hit(b, e);
  }
}

}  // namespace tv::test
