/*
 * Writes JSON text from nlohmann values and reads it back with failures as Result values. Encoding
 * goes through encodeAny, whose Encoder walks the value recursively and appends to one string; the
 * printJSON overloads add a newline and hand that string to writeAll. Parsing first finds where
 * the first value ends with valueEnd, which also limits nesting, and only then gives that stretch
 * to the nlohmann parser. The strict and lenient entry points differ in what they check or repair
 * before this step and in how they treat text after the value.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that Go writes unescaped with HTML escaping on: everything
// from space to DEL except `"`, `\`, `<`, `>` and `&`.
bool htmlSafe(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// A template so that ordered_json and json share one walk; member order is simply the iteration
// order of J. `level` counts the enclosing containers and matters only for indentation. The output
// string is borrowed and must outlive the encoder.
template <class J>
class Encoder {
 public:
  Encoder(std::string& out, int indent) : out_(out), indent_(indent) {}

  void value(const J& v, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::object: object(v, level); break;
      case nlohmann::json::value_t::array: array(v, level); break;
      case nlohmann::json::value_t::string: appendJSONString(out_, v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: integer(v.template get<int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: integer(v.template get<uint64_t>()); break;
      case nlohmann::json::value_t::number_float: out_ += formatJSONFloat(v.template get<double>()); break;
      // Null, binary and discarded values have no JSON text of their own.
      default: out_ += "null"; break;
    }
  }

 private:
  template <class I>
  void integer(I n) {
    // The longest results, the smallest int64_t and the largest uint64_t, take 20 characters, so
    // to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  void newline(int level) {
    // With indent 0 this adds nothing, which makes the same object and array code produce the
    // compact form.
    if (indent_ <= 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
  }

  void object(const J& v, int level) {
    // Empty containers stay on one line even when indenting, as the newline calls below would
    // otherwise split the brackets.
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      appendJSONString(out_, it.key());
      out_ += indent_ > 0 ? ": " : ":";
      value(it.value(), level + 1);
    }
    newline(level);
    out_ += '}';
  }

  void array(const J& v, int level) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      value(e, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  std::string& out_;
  int indent_;
};

template <class J>
std::string encodeAny(const J& v, int indent) {
  std::string out;
  Encoder<J>(out, indent).value(v, 0);
  return out;
}

Error writeAll(std::FILE* f, const std::string& text) {
  // The flush brings out errors that buffering would hide until a later write or close.
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    return wrap(errnoError(), "write JSON");
  }
  return {};
}

Error writeAll(std::ostream& os, const std::string& text) {
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  os.flush();
  if (!os) return Error("write JSON: stream failed");
  return {};
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// Finds where the JSON value starting at `i` (after white space) ends,
// without validating it; the parser validates the text up to that point.
// Fails only when the nesting is deeper than kMaxJSONDepth.
Result<size_t> valueEnd(std::string_view s, size_t i) {
  // Only depth and string state are tracked, so brackets inside strings do not count: in `["]"] x`
  // the value ends after the second `]`, at index 5. Mismatched pairs such as `[}` also end here
  // and are left for the parser to refuse.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[':
        if (++depth > kMaxJSONDepth) return fail(Error("exceeded max depth"));
        break;
      case '}':
      case ']':
        // A stray closing bracket takes depth to -1 and is returned as a one-character value,
        // which the parser then rejects.
        if (--depth <= 0) return i + 1;
        break;
      default:
        if (depth == 0) {
          // A bare literal or number runs to the next delimiter.
          size_t j = i;
          while (j < s.size() && !isJSONSpace(s[j]) && std::string_view(",:[]{}\"").find(s[j]) == std::string_view::npos) ++j;
          // A delimiter where a value should start, such as `,`, still yields one character, so
          // the parser has something to report.
          return j == i ? i + 1 : j;
        }
    }
  }
  // Reached when a string or container is left open; the parser gets the whole rest and reports
  // the error.
  return s.size();
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string cleanMessage(const char* what) {
  std::string_view m(what);
  if (m.starts_with("[json.exception.")) {
    if (auto p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return std::string(m);
}

// Parses text[0, end) which holds exactly one value after white space.
Result<nlohmann::ordered_json> parseValue(std::string_view text) {
  try {
    // No callback, exceptions on, comments not accepted; the exceptions end in the catch below and
    // become an Error.
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return fail(Error(cleanMessage(e.what())));
  }
}

}  // namespace

// Bytes that need no change are copied in runs: `start` marks the first byte not yet written, and
// flush(i) appends everything from there up to `i`. Each escape must flush first and then move
// `start` past the replaced bytes, or text would be lost or doubled.
void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (htmlSafe(b)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len;
    char32_t cp = decodeRune(s, i, len);
    // The length tells an invalid byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged.
    if (cp == kRuneError && len == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

std::string formatJSONFloat(double f) {
  if (!std::isfinite(f)) return "null";
  double a = std::fabs(f);
  // Zero is kept out of the scientific form, so it prints as "0" and not with an exponent.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // Go writes a one-digit negative exponent without its leading zero.
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 while 1e-10 stays.
    // Positive exponents start at 21 and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

std::string encodeJSON(const nlohmann::ordered_json& v, int indent) { return encodeAny(v, indent); }
std::string encodeJSON(const nlohmann::json& v, int indent) { return encodeAny(v, indent); }

Error printJSON(std::FILE* out, const nlohmann::ordered_json& v) { return writeAll(out, encodeAny(v, 2) + "\n"); }
Error printJSON(std::FILE* out, const nlohmann::json& v) { return writeAll(out, encodeAny(v, 2) + "\n"); }
Error printJSON(std::ostream& out, const nlohmann::ordered_json& v) { return writeAll(out, encodeAny(v, 2) + "\n"); }
Error printJSON(std::ostream& out, const nlohmann::json& v) { return writeAll(out, encodeAny(v, 2) + "\n"); }

const Error ErrJSONTrailingData = Error::sentinel("only one JSON value is allowed");

namespace {

// Where the one value of a strict text ends, after the checks of the whole
// text that come before the value's own grammar.
Result<size_t> strictValueEnd(std::string_view text) {
  if (!validUTF8(text)) return fail(Error("body must be UTF-8"));
  size_t start = skipSpace(text, 0);
  if (start == text.size()) return fail(Error("EOF"));
  // The parser would skip a byte-order mark; Go's reader refuses it.
  if (text.substr(start).starts_with("\xEF\xBB\xBF")) {
    return fail(Error("invalid character 'ï' looking for beginning of value"));
  }
  return valueEnd(text, start);
}

}  // namespace

Result<nlohmann::ordered_json> parseJSONStrict(std::string_view text) {
  auto end = strictValueEnd(text);
  if (!end) return fail(end.error());
  auto v = parseValue(text.substr(0, *end));
  if (!v) return v;
  // Checked after parsing, so a malformed value is reported as such even when more text follows
  // it.
  if (skipSpace(text, *end) != text.size()) return fail(ErrJSONTrailingData);
  return v;
}

// The result is a view into `text`, including any leading white space, and is valid only as long
// as the caller's buffer. Unlike parseJSONStrict, it can report trailing data for a value whose
// grammar is also wrong.
Result<std::string_view> strictJSONValueText(std::string_view text) {
  auto end = strictValueEnd(text);
  if (!end) return fail(end.error());
  if (skipSpace(text, *end) != text.size()) return fail(ErrJSONTrailingData);
  return text.substr(0, *end);
}

Result<nlohmann::ordered_json> parseJSONLenient(std::string_view text) {
  // Declared outside the branch because `text` may point into it until parsing is done.
  std::string repaired;
  if (!validUTF8(text)) {
    repaired = toValidUTF8(text);
    text = repaired;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t start = skipSpace(text, 0);
  if (start == text.size()) return fail(Error("EOF"));
  auto end = valueEnd(text, start);
  if (!end) return fail(end.error());
  return parseValue(text.substr(0, *end));
}

}  // namespace tv
