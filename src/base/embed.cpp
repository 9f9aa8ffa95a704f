#include "base/embed.h"

namespace tv::embed {

const EmbeddedFile* entry(std::string_view name) {
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (name == kFiles[i].name) return &kFiles[i];
  return nullptr;
}

std::optional<std::string_view> file(std::string_view name) {
  const EmbeddedFile* e = entry(name);
  if (!e) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
}

}  // namespace tv::embed
