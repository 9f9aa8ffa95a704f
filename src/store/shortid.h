// Short ids that people type: three digits for projects, four for sessions,
// drawn uniformly from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tv::store {

inline constexpr int kShortIDDraws = 500;

// Answers whether a candidate is already in use; an error fails the draw, so
// that an unreadable table never passes a used id off as free.
using ShortIDTaken = std::function<Result<bool>(const std::string& candidate)>;
// Fills the buffer with random bytes.
using RandomSource = std::function<Error(unsigned char* buf, size_t n)>;

// The kernel's secure random source (getrandom).
Error systemRandom(unsigned char* buf, size_t n);

// Up to 500 independent draws from lo..hi (decimal text); the first candidate
// that `taken` calls free, or the first at all when `taken` is empty.
// Errors: "đúc id ngắn: %w" for a failing random source or taken test, and
// "đúc id ngắn: 500 lần đều trúng id đã dùng trong khoảng %d..%d — hết chỗ".
Result<std::string> newShortID(int64_t lo, int64_t hi, const ShortIDTaken& taken,
                               const RandomSource& random = systemRandom);

}  // namespace tv::store
