// WAV bytes for tests: RIFF/WAVE headers with chunks given one by one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

inline std::string le32Bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A chunk: its id, the size its header declares, and its body bytes (which
// may be shorter or longer than declared); an odd body gets no pad here.
struct WavChunk {
  std::string id;
  uint32_t declared;
  std::string body;
};

inline std::string wavFile(const std::vector<WavChunk>& chunks) {
  std::string out = "RIFF" + le32Bytes(0) + "WAVE";
  for (const WavChunk& c : chunks) out += c.id + le32Bytes(c.declared) + c.body;
  return out;
}

// A 16-byte PCM "fmt " body: mono, 16 bits, with this sample rate.
inline std::string pcmFormat(uint32_t rate) {
  std::string f = std::string("\x01\x00\x01\x00", 4) + le32Bytes(rate) + le32Bytes(rate * 2) +
                  std::string("\x02\x00\x10\x00", 4);
  return f;
}

// A plain PCM WAV of `data` bytes at `rate` samples a second (byte rate 2×rate).
inline std::string pcmWav(uint32_t rate, const std::string& data) {
  return wavFile({{"fmt ", 16, pcmFormat(rate)}, {"data", static_cast<uint32_t>(data.size()), data}});
}

}  // namespace tv::test
