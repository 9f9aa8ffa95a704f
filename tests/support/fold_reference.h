// foldText as it is defined, the long way: valid UTF-8, composed by utf8proc
// to NFC (read as a C string), then lowered code point by code point. The
// reference the folding's shorter ways are held to.
#pragma once

#include <utf8proc.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tv::test {

inline std::string composedThenLowered(std::string_view s) {
  std::string valid = toValidUTF8(s);
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  if (composed == nullptr) return toLowerUnicode(valid);
  std::string out = toLowerUnicode(reinterpret_cast<const char*>(composed));
  std::free(composed);
  return out;
}

}  // namespace tv::test
