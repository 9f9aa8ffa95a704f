// ZIP archives for the media tests: stored entries in order, then the
// central directory and its end record, as every writer lays them out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tv::zalo::media_kit {

inline uint32_t zipCrc32(const std::string& data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void zipPut(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The bytes of a ZIP archive holding `entries` (name, content) in order.
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, content] : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size()), crc = zipCrc32(content);
    const uint32_t size = static_cast<uint32_t>(content.size()), len = static_cast<uint32_t>(name.size());
    zipPut(out, 0x04034b50, 4);
    zipPut(out, 20, 2);
    zipPut(out, 0, 2);       // flags
    zipPut(out, 0, 2);       // stored
    zipPut(out, 0, 2);       // time
    zipPut(out, 0x21, 2);    // date: 1980-01-01
    zipPut(out, crc, 4);
    zipPut(out, size, 4);
    zipPut(out, size, 4);
    zipPut(out, len, 2);
    zipPut(out, 0, 2);
    out += name;
    out += content;
    zipPut(central, 0x02014b50, 4);
    zipPut(central, 20, 2);
    zipPut(central, 20, 2);
    zipPut(central, 0, 2);
    zipPut(central, 0, 2);
    zipPut(central, 0, 2);
    zipPut(central, 0x21, 2);
    zipPut(central, crc, 4);
    zipPut(central, size, 4);
    zipPut(central, size, 4);
    zipPut(central, len, 2);
    zipPut(central, 0, 2);   // extra
    zipPut(central, 0, 2);   // comment
    zipPut(central, 0, 2);   // disk
    zipPut(central, 0, 2);   // internal attributes
    zipPut(central, 0, 4);   // external attributes
    zipPut(central, offset, 4);
    central += name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  zipPut(out, 0x06054b50, 4);
  zipPut(out, 0, 2);
  zipPut(out, 0, 2);
  zipPut(out, static_cast<uint32_t>(entries.size()), 2);
  zipPut(out, static_cast<uint32_t>(entries.size()), 2);
  zipPut(out, static_cast<uint32_t>(central.size()), 4);
  zipPut(out, cd_offset, 4);
  zipPut(out, 0, 2);
  return out;
}

}  // namespace tv::zalo::media_kit
