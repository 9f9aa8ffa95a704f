#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace tv::detail {

// stdio rather than the logger: the process may be in any state here.
void checkFailed(const char* file, int line, const char* cond) {
  std::fprintf(stderr, "check failed at %s:%d: %s\n", file, line, cond);
  std::fflush(stderr);
  std::abort();
}

void checkFailed(const char* file, int line, const char* cond, std::string_view msg) {
  std::fprintf(stderr, "check failed at %s:%d: %s (%.*s)\n", file, line, cond, static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tv::detail
