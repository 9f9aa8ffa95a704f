/*
 * Collects a run's printed bytes under a mutex, up to a fixed limit, and turns them into valid,
 * visibly cut text on request.
 */
#include "scheduler/output.h"

#include "base/text.h"

namespace tv::scheduler {

std::string truncateScheduleText(std::string_view text, std::size_t limit) {
  std::string valid = toValidUTF8Runs(text);
  if (valid.size() <= limit) return valid;
  // valid[cut] exists because the text is longer than the limit. With limit 4, "abcé" (5 bytes)
  // steps back to 3.
  std::size_t cut = limit;
  // Back to the start of the character that straddles the limit.
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  valid += kScheduleCutMarker;
  return valid;
}

void ScheduleOutput::Append(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t room = buf_.size() < kScheduleOutputLimit ? kScheduleOutputLimit - buf_.size() : 0;
  if (bytes.size() > room) {
    truncated_ = true;
    bytes = bytes.substr(0, room);
  }
  buf_.append(bytes);
}

// Reading goes on after the buffer is full, so a full pipe does not block the writer.
void ScheduleOutput::Drain(ScheduleLineReader& r) {
  std::string chunk(32u << 10, '\0');
  for (;;) {
    auto n = r.read(chunk.data(), chunk.size());
    if (!n || *n == 0) return;
    Append(std::string_view(chunk.data(), *n));
  }
}

std::string ScheduleOutput::String() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out = truncateScheduleText(buf_, kScheduleOutputLimit);
  // A character split at the limit can grow into a 3-byte U+FFFD and earn a marker above; this
  // check prevents a second.
  constexpr std::string_view kBare = "[đã rút gọn]";
  if (truncated_ && !(out.size() >= kBare.size() && out.compare(out.size() - kBare.size(), kBare.size(), kBare) == 0))
    out += kScheduleCutMarker;
  return out;
}

}  // namespace tv::scheduler
