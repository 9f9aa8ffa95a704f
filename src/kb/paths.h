// Lexical path helpers of the knowledge vault and the project brains, with
// Linux path rules: "/" is the only separator and names compare byte for byte.
// Also the few Unicode classifications the vault's naming rules need.
#pragma once

#include <string>
#include <string_view>

namespace tv::kb {

// The shortest path equivalent to `p` by purely lexical processing: repeated
// separators collapse, "." elements go, ".." removes the element before it
// (at the root it is dropped). An empty path cleans to ".".
std::string cleanPath(std::string_view p);
// `a` and `b` joined with one separator and cleaned; an empty part is skipped.
std::string joinPath(std::string_view a, std::string_view b);
bool isAbsPath(std::string_view p);
// The last element after trailing separators are dropped ("." for an empty
// path, "/" for a path of separators only).
std::string baseName(std::string_view p);
// Everything but the last element, cleaned.
std::string dirName(std::string_view p);

// Unicode lower case of each code point (invalid bytes are kept as they are).
std::string lowerText(std::string_view s);
bool isLetterRune(char32_t cp);
bool isDigitRune(char32_t cp);

// `s` unchanged when it has at most `n` bytes, else its longest prefix of at
// most `n` bytes that is valid UTF-8.
std::string kbClip(std::string_view s, size_t n);

}  // namespace tv::kb
