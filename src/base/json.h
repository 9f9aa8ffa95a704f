// JSON text in the form Go's encoding/json writes and reads it, so that byte
// caps, clients and stored documents see exactly the same bytes as the
// daemon's peers expect; plus strict and lenient parsing without exceptions.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tv {

// Encodes a value compactly (indent 0) or with `indent` spaces per level and
// no prefix (Go's MarshalIndent). Keys of ordered_json keep their order, keys
// of json come in byte order. Strings are escaped as Go does it: `"` `\` \b \f
// \n \r \t, other control characters as \u00XX, `<` `>` `&` U+2028 U+2029 as
// \u003c \u003e \u0026 \u2028 \u2029, and each invalid UTF-8 byte as \ufffd.
// Floats print as Go prints float64; NaN and infinities, which Go refuses,
// print as null. Never throws.
std::string encodeJSON(const nlohmann::ordered_json& v, int indent = 0);
std::string encodeJSON(const nlohmann::json& v, int indent = 0);

// Appends `s` as a Go-escaped JSON string literal (with its quotes).
void appendJSONString(std::string& out, std::string_view s);
// A float64 as Go's encoder prints it ("1e+21", "1e-7", "0.000001", "3.5").
std::string formatJSONFloat(double f);

// Writes the value indented by two spaces per level, then one newline.
Error printJSON(std::FILE* out, const nlohmann::ordered_json& v);
Error printJSON(std::FILE* out, const nlohmann::json& v);
Error printJSON(std::ostream& out, const nlohmann::ordered_json& v);
Error printJSON(std::ostream& out, const nlohmann::json& v);

// Nesting beyond this depth is refused by both parsers (Go's limit).
constexpr int kMaxJSONDepth = 10000;

// What parseJSONStrict gives for anything but white space after the value.
extern const Error ErrJSONTrailingData;  // "only one JSON value is allowed"

// Exactly one JSON value: refuses text that is not UTF-8 ("body must be
// UTF-8"), a leading byte-order mark, and anything but white space after the
// value (ErrJSONTrailingData). Empty input reads "EOF".
Result<nlohmann::ordered_json> parseJSONStrict(std::string_view text);
// The text of the value parseJSONStrict would read, for a reader that hands
// it to nlohmann's SAX parser instead of building the document: the checks
// of the whole text are made here, the value's own grammar is the parser's.
Result<std::string_view> strictJSONValueText(std::string_view text);
// The first JSON value of the text; what follows it is ignored, a leading
// byte-order mark is skipped and invalid UTF-8 bytes read as U+FFFD.
Result<nlohmann::ordered_json> parseJSONLenient(std::string_view text);

}  // namespace tv
