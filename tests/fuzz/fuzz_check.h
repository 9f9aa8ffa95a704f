// A property that fails in a fuzz target aborts with what was expected, so
// that libFuzzer keeps the input as a crash and the corpus runner fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tv::fuzz {

[[noreturn]] inline void propertyFailed(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace tv::fuzz

#define TV_FUZZ_EXPECT(cond, detail) \
  ((cond) ? (void)0 : ::tv::fuzz::propertyFailed(__FILE__, __LINE__, #cond, (detail)))
