// The operating system's secure random source, the one every identifier,
// ticket and capability of the daemon is drawn from.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace tv {

// Fills `buf` with `n` bytes from the kernel (getrandom); "getrandom: ..."
// when it cannot.
Error secureRandom(unsigned char* buf, size_t n);

// A replaceable source with secureRandom's contract (tests make it fail).
using RandomSource = std::function<Error(unsigned char* buf, size_t n)>;

// `n` bytes from `source` as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(size_t n, const RandomSource& source = secureRandom);

}  // namespace tv
