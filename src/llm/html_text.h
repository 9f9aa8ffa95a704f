// Turning a fetched page into one line of plain text for a model: the HTML
// byte pass, HTML5 character references, white space collapsed.
#pragma once

#include <string>
#include <string_view>

namespace tv::llm {

// One pass over the bytes: tags become one space, script and style bodies
// are dropped, an unterminated tag or script ends the text.
std::string stripHTMLForModel(std::string_view html);

// Named and numeric character references decoded as an HTML5 parser does in
// text (the full named table, legacy names without ';', the Windows-1252
// remapping of 0x80..0x9F, U+FFFD for null, surrogates and out-of-range
// values); anything that is no reference stays as written.
std::string decodeCharRefs(std::string_view s);

// HTML and XHTML stripped first; then, for every type, references decoded
// and runs of Unicode white space joined with single spaces.
std::string normalizePublicText(std::string_view body, std::string_view content_type);

// The media type of a Content-Type value, lower case, or "" when it does
// not parse.
std::string mediaType(std::string_view content_type);

// text/*, application/json, */*+json, application/xml and */*+xml.
bool isPublicTextContent(std::string_view content_type);

}  // namespace tv::llm
