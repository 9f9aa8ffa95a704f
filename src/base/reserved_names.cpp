/*
 * Lower-cases the name once, then matches the trash exactly and edit temporaries by prefix.
 */
#include "base/reserved_names.h"

#include "base/text.h"

namespace tv {

bool projectReservedName(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  return lower == kProjectTrashDir || std::string_view(lower).starts_with(kProjectEditPrefix);
}

}  // namespace tv
