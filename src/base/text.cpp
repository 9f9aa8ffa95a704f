/*
 * Walks UTF-8 text one code point at a time and converts bytes to and from quoted, hexadecimal,
 * percent and Base64 forms. The scanning loops rest on decodeRune, which reports a malformed byte
 * as U+FFFD with length 1, so they keep advancing and can tell it from an encoded U+FFFD, whose
 * length is 3. The fold functions normalise text: foldTextInto copies entries from a table built
 * on first use, and hands the whole input to foldComposing when the table cannot settle a code
 * point. Returned string_views point into the caller's text.
 */
#include "base/text.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

namespace tv {

// Requires i < s.size(). len stays 1 until the whole sequence is verified, so a failure consumes
// only the lead byte and the bytes after it are examined afresh. For E2 82 AC, cp goes 0x2, 0x82,
// 0x20AC and len becomes 3.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  len = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they fall to
  // the error branch together with stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return kRuneError;
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) return kRuneError;
    cp = (cp << 6) | (ck & 0x3F);
  }
  // The lead byte does not rule out everything: E0 80 80 yields 0, below its minimum of 0x800, ED
  // A0 80 yields the surrogate 0xD800, and F4 90 80 80 yields 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kRuneError;
  len = need + 1;
  return cp;
}

void appendRune(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so whatever is appended is valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {
// True when the byte at i is a real encoding of U+FFFD or any valid rune.
bool runeValid(std::string_view s, size_t i, size_t& len) {
  char32_t cp = decodeRune(s, i, len);
  return cp != kRuneError || len == 3;
}
}  // namespace

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (!runeValid(s, i, len)) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (runeValid(s, i, len)) {
      out.append(s.substr(i, len));
    } else {
      // One replacement per malformed byte, so a truncated E2 82 becomes two U+FFFD. Each takes
      // three bytes, so the result can outgrow the reserved size.
      appendRune(out, kRuneError);
    }
    i += len;
  }
  return out;
}

std::string toValidUTF8Runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (runeValid(s, i, len)) {
      out.append(s.substr(i, len));
      in_bad = false;
    } else {
      // Only the first byte of a malformed run writes a replacement: "a", FF, FE, "b" gives a
      // single U+FFFD between the letters, where toValidUTF8 gives two.
      if (!in_bad) appendRune(out, kRuneError);
      in_bad = true;
    }
    i += len;
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // n is incremented in the loop header, so the ASCII shortcut's continue counts too. A malformed
  // byte counts as one.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

// The ellipsis comes on top of the n code points: "hello" with n = 3 becomes "hel" plus the
// ellipsis, four code points in all. Text that already fits is returned without one.
std::string limitRunes(std::string_view s, size_t n) {
  std::string_view head = firstRunes(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "\u2026";
  return out;
}

std::string_view lastRunes(std::string_view s, size_t n) {
  size_t total = runeCount(s);
  if (total <= n) return s;
  size_t i = 0;
  // Counts first, then skips from the front: "abcde" with n = 2 has a total of 5, so three code
  // points are skipped and "de" remains.
  for (size_t k = 0; k < total - n; ++k) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(i);
}

bool isSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not white space here.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t cp = decodeRune(s, start, len);
    if (!isSpaceRune(cp)) break;
    start += len;
  }
  size_t end = s.size();
  // Steps back over at most three continuation bytes, then decodes forwards to confirm that the
  // code point ends exactly at end. For "a" followed by a stray 0x80, k lands on the "a", whose
  // length of 1 stops short of end, so trimming stops there.
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t len;
    char32_t cp = decodeRune(s, k, len);
    if (k + len != end) {  // not a whole code point: an invalid byte, not space
      break;
    }
    if (!isSpaceRune(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos while between words. Runs of white space therefore produce no empty fields, and
  // blank input yields an empty vector.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t cp = decodeRune(s, i, len);
    if (isSpaceRune(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool isPrintRune(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Separators of category Zs are refused here, so the ASCII space, accepted above, is the one
  // space that counts as printable; quote() escapes a no-break space.
  return !(cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_ZS ||
           cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP);
}

std::string_view lastBytesAtRune(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // The cut moves forwards, so the result may be shorter than limit but not longer. For "a"
  // followed by E2 82 AC and limit 2, at goes from 2 past both continuation bytes to 4, and the
  // result is empty.
  size_t at = s.size() - limit;
  // A UTF-8 sequence has at most three continuation bytes.
  for (int k = 0; k < 3 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++k) ++at;
  return s.substr(at);
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  // A pending blank is written only in front of the next word, which collapses runs of white space
  // and drops them at both ends of the text.
  auto word = [&](std::string_view w) {
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out.append(w);
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    if (len == 0) len = 1;
    if (cp == '\n') {
      // Setting blank on both sides of the bar separates it from its neighbours: "a\n\nb" becomes
      // "a | | b".
      blank = true;
      word("|");
      blank = true;
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || isSpaceRune(cp)) {
      blank = true;
    } else {
      word(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(s, i, len);
    if (cp == kRuneError && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<char32_t> firstHiddenRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(s, i, len);
    // Malformed bytes are passed over, not reported. Category Cc includes tab and newline, so
    // those count as hidden as well.
    if (!(cp == kRuneError && len == 1)) {
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
      if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) return cp;
    }
    i += len;
  }
  return std::nullopt;
}

Error checkShownName(std::string_view name, std::string_view what) {
  if (auto cp = firstHiddenRune(name))
    return errorf("{} chứa ký tự ẩn (U+{:04X})", what, static_cast<uint32_t>(*cp));
  return Error();
}

std::string quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decodeRune(s, i, len);
    // Writes the raw byte, not U+FFFD, so the original value stays visible. A properly encoded
    // U+FFFD has length 3 and goes on to the normal path.
    if (cp == kRuneError && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    i += len;
    // Each continue here resumes the outer for loop, which is why i has to be advanced before the
    // switch.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    bool printable = isPrintRune(cp);
    if (printable) {
      appendRune(out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Maps one code point to one code point, but the byte length can change: the Kelvin sign U+212A
// takes three bytes and becomes a one-byte "k". Malformed bytes are kept as they are, so distinct
// invalid inputs stay distinct.
std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(s, i, len);
    if (cp < 0x80) {
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (cp == kRuneError && len == 1) {
      out.push_back(s[i]);
    } else {
      appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += len;
  }
  return out;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ca = decodeRune(a, i, la), cb = decodeRune(b, j, lb);
    const bool bad_a = ca == kRuneError && la == 1, bad_b = cb == kRuneError && lb == 1;
    if (bad_a || bad_b) {
      // A malformed byte matches only the same malformed byte, not another one and not a real
      // U+FFFD.
      if (!(bad_a && bad_b && a[i] == b[j])) return false;
    } else if (ca != cb) {
      auto x = static_cast<utf8proc_int32_t>(ca), y = static_cast<utf8proc_int32_t>(cb);
      // Either mapping may make the pair equal: final sigma and ordinary sigma differ in lower
      // case but share the upper-case form.
      if (utf8proc_tolower(x) != utf8proc_tolower(y) && utf8proc_toupper(x) != utf8proc_toupper(y)) return false;
    }
    i += la;
    j += lb;
  }
  // Both texts must be used up, otherwise a prefix such as "ab" would equal "abc". Byte lengths
  // cannot be compared up front, as case pairs may differ in size.
  return i == a.size() && j == b.size();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // find() with an empty separator would match at start each time without advancing, so the loop
  // below would not end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    // Empty pieces are kept: "a,,b" gives "a", "" and "b". Empty input gives one empty piece.
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Works on bytes, not code points, so U+00E9 becomes %C3%A9 when keep refuses both bytes. keep
// must refuse "%" if the result is to be decoded unambiguously.
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would give a negative
  // index into kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit value read as four 6-bit digits: "Man" is 0x4D616E, giving 19,
    // 22, 5, 46 and so "TWFu".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // The absent bytes count as zero bits: "M" gives 0x4D0000, digits 19 and 16, and so "TQ==".
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding: at most two '=' closing the last quantum.
  size_t pad = 0;
  // Padding is recognised only when the length is a multiple of four. Any other "=" stays in body,
  // where value() rejects it.
  if (s.size() % 4 == 0 && !s.empty()) {
    if (s.back() == '=') ++pad;
    if (pad && s[s.size() - 2] == '=') ++pad;
  }
  const std::string_view body = s.substr(0, s.size() - pad);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = value(body[i]);
    if (v < 0) return fail(errorf("illegal base64 data at input byte {}", i));
    // High bits shifted out of acc belong to bytes already written, so the unsigned wrap is
    // harmless. For "TQ==", acc is 19 << 6 | 16 = 0x4D0 with 12 bits; shifting by 4 gives 0x4D,
    // "M", and the last 4 bits are discarded.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Checked after the loop so that an illegal character is reported first. The position is the
  // start of the incomplete group: 4 for a length of 6.
  if (s.size() % 4 != 0) return fail(errorf("illegal base64 data at input byte {}", s.size() / 4 * 4));
  return out;
}

namespace {

// The blocks foldLowerComposed knows, one table entry per code point.
struct FoldBlock {
  char32_t first, last;
};
// Blocks must stay in ascending order without overlap: foldEntry stops at the first block that
// starts above the code point, and foldTable lays out its entries in the same order. The single
// U+FFFD block lets malformed bytes fold through the table.
constexpr FoldBlock kFoldBlocks[] = {{0x80, 0x52F}, {0x1E00, 0x1EFF}, {0x2000, 0x20CF}, {0xFFFD, 0xFFFD}};
constexpr size_t kFoldFirstBlockSize = kFoldBlocks[0].last - kFoldBlocks[0].first + 1;

// A code point's lower-case mapping, UTF-8 encoded; len 0 for one that
// composition may change.
struct FoldEntry {
  char32_t lower = 0;
  unsigned char len = 0;
  char bytes[4] = {};
};

// Letters, numbers, punctuation, symbols and spaces of combining class 0 that
// NFC leaves as they are, with their lower-case mappings; marks, unassigned
// code points and the ones NFC replaces stay empty. None of these is the
// second half of a composition (no canonical decomposition holds one past its
// first place), so a text made of them and ASCII is already in NFC: the quick
// check of UAX #15.
const std::vector<FoldEntry>& foldTable() {
  // A function-local static is initialised once, even when several threads arrive together, and is
  // only read afterwards.
  static const std::vector<FoldEntry> table = [] {
    std::vector<FoldEntry> t;
    for (const FoldBlock& b : kFoldBlocks) {
      for (char32_t cp = b.first; cp <= b.last; ++cp) {
        const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
        const auto category = static_cast<utf8proc_category_t>(prop->category);
        FoldEntry e;
        if (category != UTF8PROC_CATEGORY_CN && category != UTF8PROC_CATEGORY_MN &&
            category != UTF8PROC_CATEGORY_MC && category != UTF8PROC_CATEGORY_ME && prop->combining_class == 0) {
          std::string one;
          appendRune(one, cp);
          utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(one.c_str()));
          // If composition fails or changes the code point, the entry keeps len 0, which sends
          // text containing it to foldComposing.
          if (composed != nullptr && one == reinterpret_cast<const char*>(composed)) {
            e.lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
            std::string bytes;
            appendRune(bytes, e.lower);
            e.len = static_cast<unsigned char>(bytes.size());
            bytes.copy(e.bytes, bytes.size());
          }
          // utf8proc_NFC returns malloc'd memory that the caller must free. A null result is fine
          // here, since free ignores it.
          std::free(composed);
        }
        // Empty entries are stored too, because foldEntry finds an entry by its offset alone.
        t.push_back(e);
      }
    }
    return t;
  }();
  return table;
}

// The entry of `cp`, or nullptr outside the blocks.
const FoldEntry* foldEntry(const std::vector<FoldEntry>& table, char32_t cp) {
  size_t base = 0;
  for (const FoldBlock& b : kFoldBlocks) {
    // Catches the gaps between blocks as well as ASCII: U+0530 is past the first block and below
    // U+1E00, so it has no entry.
    if (cp < b.first) return nullptr;
    if (cp <= b.last) return &table[base + (cp - b.first)];
    // base counts the entries of the blocks passed so far: the first holds 0x52F - 0x80 + 1 =
    // 1200, so U+1E00 is at index 1200.
    base += b.last - b.first + 1;
  }
  return nullptr;
}

// foldText's own way: valid UTF-8, composed, lower-cased. The composition
// reads the text as a C string, so a NUL byte ends it.
void foldComposing(std::string_view s, std::string& out) {
  std::string valid = toValidUTF8(s);
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  if (composed == nullptr) {
    // When composition fails, the text is still made valid and lower-cased, just not composed.
    out = toLowerUnicode(valid);
    return;
  }
  out = toLowerUnicode(reinterpret_cast<const char*>(composed));
  std::free(composed);
}

// The code point at s[i] when it is one of the blocks' 2- or 3-byte forms
// (no overlong form or surrogate can start with these lead bytes), else the
// general decoding.
inline char32_t foldDecode(const unsigned char* s, size_t n, size_t i, size_t& len) {
  const unsigned char c0 = s[i];
  if (c0 >= 0xC2 && c0 <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
    len = 2;
    return (char32_t{c0 & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
  }
  if ((c0 == 0xE1 || c0 == 0xE2) && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
    len = 3;
    return (char32_t{c0 & 0x0Fu} << 12) | (char32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu);
  }
  // Reached by U+FFFD itself, whose lead byte is EF, by other lead bytes, and by truncated or
  // malformed sequences.
  return decodeRune(std::string_view(reinterpret_cast<const char*>(s), n), i, len);
}

}  // namespace

char32_t foldLowerComposed(char32_t cp) {
  const FoldEntry* e = foldEntry(foldTable(), cp);
  // 0 means that the table has no answer, not that the mapping is NUL. ASCII gets 0 too, since it
  // lies below the first block, so callers must deal with it themselves.
  return e && e->len ? e->lower : 0;
}

static_assert(std::endian::native == std::endian::little, "foldTextInto reads words little-endian");

// s must not view out's own storage: out is resized and overwritten while s is being read, and s
// is read again if composing is needed.
void foldTextInto(std::string_view s, std::string& out) {
  const std::vector<FoldEntry>& table = foldTable();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  bool composing = false;
  // Each byte gives at most three (an invalid byte becomes U+FFFD); the eight
  // spare bytes take a whole word or entry stored at the end.
  out.resize_and_overwrite(n * 3 + 8, [&](char* buf, size_t) -> size_t {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
      unsigned char c = in[i];
      if (c < 0x80 && c != 0) {
        if (i + 8 <= n) {
          // Eight bytes lowered at once (no sum carries out of an ASCII byte;
          // little-endian, the first byte is the lowest); the ASCII bytes
          // before the first other byte or NUL are kept.
          uint64_t w;
          std::memcpy(&w, in + i, 8);
          // Sets the top bit of each byte that is non-ASCII or NUL. The borrow from a NUL can
          // wrongly mark bytes above it, but only the lowest mark is used, and that one is exact.
          const uint64_t stop = (w & kHigh) | ((w - kOnes) & ~w & kHigh);
          // Adding 0x3F sets the top bit from "A" upwards, and adding 0x25 sets it past "Z", so
          // only capitals keep the mark. For "A", 0x41 + 0x3F = 0x80 while 0x41 + 0x25 = 0x66; the
          // mark 0x80 >> 2 is 0x20, and 0x41 | 0x20 is "a". Bytes after a stop may be garbled, but
          // they are not kept.
          const uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x7F - 'Z')) & kHigh;
          w |= upper >> 2;
          std::memcpy(buf + o, &w, 8);
          const size_t k = static_cast<size_t>(std::countr_zero(stop)) / 8;  // 8 when none stops
          // k is at least 1, because the byte at i was found to be ASCII and not NUL, so the loop
          // advances. The surplus bytes just stored are overwritten by the next store or cut off
          // by the returned size.
          o += k;
          i += k;
          continue;
        }
        // Fewer than eight input bytes remain, so loading a whole word would read past the end.
        buf[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        ++i;
        continue;
      }
      if (c == 0) {  // the composition's end of text
        composing = true;
        return 0;
      }
      size_t len = 0;
      const FoldEntry* e = nullptr;
      if (c >= 0xC2 && c <= 0xD4 && i + 1 < n && (in[i + 1] & 0xC0) == 0x80) {
        // U+0080..U+053F: the first block, and 16 code points after it that no
        // block holds.
        const size_t at = (size_t{c} - 0xC2) << 6 | (in[i + 1] & 0x3Fu);
        // Two-byte forms index the table directly: C3 89 gives 1 << 6 | 9 = 73, which is 0xC9 -
        // 0x80. D4 AF gives 1199, the last entry of the block, and D4 B0 gives 1200, so e stays
        // null.
        if (at < kFoldFirstBlockSize) e = &table[at];
        len = 2;
      } else {
        e = foldEntry(table, foldDecode(in, n, i, len));  // an invalid byte reads as U+FFFD, as it folds
      }
      if (e == nullptr || e->len == 0) {
        // The output so far is dropped and the whole text redone, because this code point may
        // combine with one already written: "e" followed by U+0301 must become a single letter.
        composing = true;
        return 0;
      }
      // Copying a fixed four bytes avoids a variable-length copy; o moves on by the real length,
      // so the extra bytes are overwritten or cut off.
      std::memcpy(buf + o, e->bytes, sizeof e->bytes);
      o += e->len;
      i += len;
    }
    return o;
  });
  // Runs after the resize has finished, since foldComposing assigns to out and the callback must
  // not touch the string it is filling.
  if (composing) foldComposing(s, out);
}

std::string foldText(std::string_view s) {
  std::string out;
  foldTextInto(s, out);
  return out;
}

}  // namespace tv
