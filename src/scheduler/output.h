// The output of an isolated schedule run: kept to its first 64 KiB while the
// helper's pipe is read to its end, and texts cut on a character boundary
// with a visible marker.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "scheduler/protocol.h"

namespace tv::scheduler {

inline constexpr std::size_t kScheduleOutputLimit = 64u << 10;  // run results and the collector
inline constexpr std::size_t kScheduleErrorLimit = 4096;         // run errors
inline constexpr std::string_view kScheduleCutMarker = "\n[đã rút gọn]";

// Each run of invalid UTF-8 bytes becomes one U+FFFD; a result longer than
// `limit` bytes is cut at the last character boundary within it and gets
// kScheduleCutMarker (so at most limit + 18 bytes).
std::string truncateScheduleText(std::string_view text, std::size_t limit);

// Shared by one run's reader task and the run itself.
class ScheduleOutput {
 public:
  // Keeps what fits in the 64 KiB; drops (and notes) the rest.
  void Append(std::string_view bytes);
  // Reads to the end of the stream (or its first failure) in 32 KiB chunks.
  void Drain(ScheduleLineReader& r);
  // The kept bytes as valid UTF-8, with the cut marker after a cut.
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_ and truncated_
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace tv::scheduler
