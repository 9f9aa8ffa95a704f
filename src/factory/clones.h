// Voice clones: a WAV sample of a person's voice under
// {home}/voice-clones/{id}/mau.wav with its record clone.json, offered as the
// voice "clone:<id>". No lock guards the folders: ids come from the
// nanosecond clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::factory {

struct Clone {
  std::string id;  // "c" + Unix nanoseconds; also the folder's name
  std::string name;
  std::string ref_text;
  Time at;
};

inline constexpr std::size_t kCloneSampleMax = 20u << 20;  // 20 MiB, accepted exactly
inline constexpr double kRefAudioMaxSeconds = 15;

Result<std::vector<Clone>> ListClones(const std::string& home);
Result<Clone> FindClone(const std::string& home, std::string_view id);
std::string CloneSamplePath(const std::string& home, std::string_view id);
Result<Clone> AddClone(const std::string& home, std::string_view name, std::string_view ref_text,
                       std::string_view sample);
Error RemoveClone(const std::string& home, std::string_view id);

Error checkWAV(std::string_view sample);
// The data chunk's size over the format's byte rate; 0 when unknown.
double wavSeconds(std::string_view sample);
// A refusal text for a sample too long for the local engine, else "".
std::string RefAudioTooLong(const std::string& path);

}  // namespace tv::factory
