/*
 * Brings stored texts and typed search words to one folded form, so that they can be compared as
 * plain strings. Both memSearchText and memSearchTerms go through memFold, which keeps the two
 * sides consistent; a change to the folding also affects texts folded earlier.
 */
#include "store/mem_fold.h"

#include <utf8proc.h>

#include "base/text.h"

namespace tv::store {

const std::unordered_map<char32_t, char32_t>& memFoldLetters() {
  // Built on the first call and deliberately never freed, so the returned reference stays valid
  // until the process ends.
  static const auto* table = [] {
    auto* m = new std::unordered_map<char32_t, char32_t>();
    auto add = [m](std::u32string_view letters, char32_t base) {
      for (char32_t c : letters) (*m)[c] = base;
    };
    add(U"àáảãạăằắẳẵặâầấẩẫậ", U'a');
    add(U"èéẻẽẹêềếểễệ", U'e');
    add(U"ìíỉĩị", U'i');
    add(U"òóỏõọôồốổỗộơờớởỡợ", U'o');
    add(U"ùúủũụưừứửữự", U'u');
    add(U"ỳýỷỹỵ", U'y');
    add(U"đ", U'd');
    return m;
  }();
  return *table;
}

std::string memFold(std::string_view text) {
  const auto& letters = memFoldLetters();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    i += len;
    // Lower-casing must come first because the table lists lower-case letters only: Đ becomes đ
    // here and d in the lookup below.
    cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if (auto it = letters.find(cp); it != letters.end()) cp = it->second;
    appendRune(out, cp);
  }
  return out;
}

std::string memSearchText(std::string_view topic, std::string_view prompt, std::string_view answer,
                          std::string_view tags) {
  std::string joined;
  // The extra 3 bytes are the three separating spaces.
  joined.reserve(topic.size() + prompt.size() + answer.size() + tags.size() + 3);
  joined.append(topic).append(" ").append(prompt).append(" ").append(answer).append(" ").append(tags);
  return memFold(joined);
}

std::vector<std::string> memSearchTerms(std::string_view find) {
  std::string folded = memFold(find);
  std::vector<std::string> terms;
  for (auto f : fields(folded)) {
    if (terms.size() == 8) break;
    terms.emplace_back(f);
  }
  return terms;
}

}  // namespace tv::store
