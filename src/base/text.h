// UTF-8 text helpers: decoding, validation, code-point counting and cutting,
// Unicode-aware trimming, the double-quoted escaping rule used in messages and
// standard base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i]; `len` receives its byte length (1 for an
// invalid byte, which decodes as kRuneError). s[i] must exist.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendRune(std::string& out, char32_t cp);

bool validUTF8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string toValidUTF8(std::string_view s);
// Each run of invalid bytes becomes one U+FFFD (Go's strings.ToValidUTF8).
std::string toValidUTF8Runs(std::string_view s);

// Number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// The first n code points of s (never splits a code point).
std::string_view firstRunes(std::string_view s, size_t n);
// s when it has at most n code points, else its first n code points and "…".
std::string limitRunes(std::string_view s, size_t n);
// The last n code points of s (never splits a code point).
std::string_view lastRunes(std::string_view s, size_t n);

// Unicode white space (the same set as Go's unicode.IsSpace).
bool isSpaceRune(char32_t cp);
// Printable as Go's strconv.IsPrint defines it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t cp);
// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// trimSpace as an owned string.
std::string trimmed(std::string_view s);
// Splits on runs of Unicode white space, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s);

// The last bytes of s, at most `limit`, from the start of a character: a cut
// that would fall inside a UTF-8 sequence moves past its continuation bytes.
std::string_view lastBytesAtRune(std::string_view s, size_t limit);

// Outside text on one line, for a log value or a message: each line feed
// written " | ", then every run of white space and other controls (C0, DEL,
// C1) one blank, trimmed ("nope\nx" reads "nope | x", "\nx" reads "| x").
std::string oneLine(std::string_view text);

// The value in double quotes with Go's %q escaping: \" \\ \a \b \f \n \r \t \v,
// \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for non-printable code points;
// printable Unicode is kept as it is.
std::string quote(std::string_view s);

// s with every C0 control, DEL and C1 control shown as text (\xNN for the
// single bytes, \u00NN for the two-byte C1 code points) and every invalid byte
// as \xNN, so that a name or path printed to a terminal cannot move the
// cursor, retitle the window or ask it to answer. Everything else is kept.
std::string escapeControls(std::string_view s);

// The first hidden code point of s: a control (Cc) or format (Cf) character.
// Invalid bytes are not counted as hidden.
std::optional<char32_t> firstHiddenRune(std::string_view s);
// The one rule of every name the portal or the command line prints
// (projects, sessions, schedules): no hidden character, which would reach
// every listing and terminal title. The error names the name's kind, `what`:
// "<what> chứa ký tự ẩn (U+XXXX)".
Error checkShownName(std::string_view name, std::string_view what);

std::string toLowerASCII(std::string_view s);
// Every code point through Unicode's simple lower-case mapping ("HẾT HẠN" to
// "hết hạn"); invalid bytes are kept as they are.
std::string toLowerUnicode(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Whether a and b are equal code point by code point under simple Unicode
// case folding (two code points match when equal or when their simple lower
// or upper mappings agree); invalid bytes match only themselves.
bool equalFoldUnicode(std::string_view a, std::string_view b);

// Splits on every occurrence of sep (keeps empty fields; "" gives {""}).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Lower-case hexadecimal of bytes.
std::string hexEncode(std::string_view bytes);
// Every byte of `s` that `keep` refuses written as %XX (upper-case hex).
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char));

// Standard padded base64 (RFC 4648).
std::string encodeBase64(std::string_view bytes);
// The reverse, refusing anything but the standard padded form ("illegal
// base64 data at input byte N").
Result<std::string> decodeBase64(std::string_view s);

// The one comparison form of texts matched "ignoring case": composed to NFC,
// then toLowerUnicode, so "QUICKNOTE", "Đà Lạt" and a decomposed "Đà Lạt" fold
// like their lower-case precomposed forms. Invalid bytes become U+FFFD first.
// For comparing only: a text is stored as it came.
std::string foldText(std::string_view s);
// foldText written into `out`, whose content it replaces and whose storage it
// reuses.
void foldTextInto(std::string_view s, std::string& out);
// The lower-case mapping of a code point that composition neither changes nor
// joins to the code point before it, else 0: a valid text made only of ASCII
// and such code points folds code point by code point, which is how foldText
// folds it (utf8proc composes only the other texts). Known for the Latin,
// Greek, Cyrillic, Vietnamese, punctuation and currency blocks.
char32_t foldLowerComposed(char32_t cp);

}  // namespace tv
