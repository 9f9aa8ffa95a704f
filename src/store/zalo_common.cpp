/*
 * Cuts text by code points rather than bytes and splits comma-joined id lists.
 */
#include "store/zalo_common.h"

#include "base/text.h"

namespace tv::store {


std::string cutRunes(std::string_view s, size_t n) {
  if (runeCount(s) <= n) return std::string(s);
  return toValidUTF8(firstRunes(s, n));
}

std::string trimCut(std::string_view s, size_t n) { return cutRunes(trimSpace(s), n); }

std::vector<std::string> splitMsgIDs(std::string_view joined) {
  std::vector<std::string> out;
  for (auto part : split(joined, ",")) out.emplace_back(part);
  return out;
}

// From "a, ,b" this gives "a" and "b", while splitMsgIDs gives three elements, the middle one a
// blank.
std::vector<std::string> splitMsgIDsClean(std::string_view joined) {
  std::vector<std::string> out;
  for (auto part : split(joined, ",")) {
    auto t = trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace tv::store
