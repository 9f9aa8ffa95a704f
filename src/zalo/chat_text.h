// The one conversion from an agent's Markdown reply to Zalo chat text:
// headings, quotes, list markers, tables, links, inline code, emphasis and
// escapes give way to plain text, fenced code stays as written. Pure and
// deterministic (the hand-off code hashes its result to recognise a message).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tv::zalo {

std::string normalizeZaloMarkdown(std::string_view text);

// Line tests.
bool isZaloCodeFence(std::string_view line);
bool isZaloHorizontalRule(std::string_view line);
bool isZaloTableRule(std::string_view line);

// Block rewrites; each answers its input unchanged when it does not apply.
std::string stripZaloHeading(std::string_view line);
std::string stripZaloBlockQuote(std::string_view line);
std::string normalizeZaloList(std::string_view line);
std::string normalizeZaloTableRow(std::string_view line);

// Inline rewrites.
std::string normalizeZaloInline(std::string_view line);
std::string replaceZaloLinks(std::string_view line);
std::string stripZaloInlineCode(std::string_view line);
std::string stripZaloEmphasis(std::string_view line);
// Byte positions of the opening and closing occurrence of `marker`.
std::optional<std::pair<size_t, size_t>> pairedZaloMarker(std::string_view line, std::string_view marker);
bool validZaloMarkerOpen(std::string_view line, size_t pos, std::string_view marker);
bool validZaloMarkerClose(std::string_view line, size_t pos, std::string_view marker);
std::string unescapeZaloMarkdown(std::string_view line);

// Character tests on the code point starting at, or ending just before, a
// byte position; false past either end of the text.
bool isZaloSpaceAt(std::string_view s, size_t pos);
bool isZaloSpaceBefore(std::string_view s, size_t pos);
bool isZaloWordAt(std::string_view s, size_t pos);
bool isZaloWordBefore(std::string_view s, size_t pos);

}  // namespace tv::zalo
