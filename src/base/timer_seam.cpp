#include "base/timer_seam.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tv {

std::optional<std::chrono::milliseconds> timerSeamValue(std::string_view name) {
  const std::string var = "TELLVANE_TEST_" + std::string(name) + "_MS";
  const char* raw = std::getenv(var.c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view v(raw);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // A day at most: a longer value is a slip of the hand, not a test's wish.
  if (ec != std::errc() || end != v.data() + v.size() || ms < 1 || ms > 86'400'000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace tv
