// The seam through which tests shorten the product's own timers (pauses,
// poll periods, gaps between notices) in a daemon they start: a timer that
// has one reads TELLVANE_TEST_<NAME>_MS once, when its owner is made, and
// documents the name next to its default. Unset, the product's value holds.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tv {

// The whole number of milliseconds, 1 to a day's, that
// TELLVANE_TEST_<name>_MS holds; nullopt when it is unset or holds anything else.
std::optional<std::chrono::milliseconds> timerSeamValue(std::string_view name);

// `product`, or the value of TELLVANE_TEST_<name>_MS when it holds one.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> timerSeam(std::string_view name, std::chrono::duration<Rep, Period> product) {
  const auto v = timerSeamValue(name);
  return v ? std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(*v) : product;
}

}  // namespace tv
