// Folding of memory texts for search: lower case and Vietnamese letters
// without diacritics, so that "pho" finds Phố, PHỐ and phở.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tv::store {

// Lower-case Vietnamese letter with diacritics (one precomposed code point)
// to its plain Latin base letter; 67 entries.
const std::unordered_map<char32_t, char32_t>& memFoldLetters();

// Lower-cases code point by code point (simple mapping; invalid bytes become
// U+FFFD), then replaces every letter of memFoldLetters by its base letter.
std::string memFold(std::string_view text);
// memFold of the four texts joined by single spaces.
std::string memSearchText(std::string_view topic, std::string_view prompt, std::string_view answer,
                          std::string_view tags);
// The folded find text split at white space, at most the first 8 terms.
std::vector<std::string> memSearchTerms(std::string_view find);

}  // namespace tv::store
