// Files embedded into the binary at build time (see cmake/Embed.cmake).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tv::embed {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  const char* sha256;  // lower-case hex digest of the content
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

// The content of an embedded file by its name, or nullopt.
std::optional<std::string_view> file(std::string_view name);
// The whole entry (for the digest), or nullptr.
const EmbeddedFile* entry(std::string_view name);

}  // namespace tv::embed
