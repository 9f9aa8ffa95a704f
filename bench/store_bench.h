// What the store's benchmark programs share: their settings from the
// environment and the report of a failed step.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace tv::bench {

// The integer in the environment variable `name`, else `def`.
inline int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// True on success; else prints "<what>: <error>" and returns false.
inline bool must(const tv::Error& e, const char* what) {
  if (e.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return false;
}

}  // namespace tv::bench
