// The tests that act as a second user (a folder given away, a listener or a
// connection of another uid) need root. The suite runs as root where it is
// run whole, so there such a test fails rather than skips when it is not
// root; TELLVANE_TEST_NOT_ROOT=1 says a run is not root on purpose, and then
// it skips (ctest lists it among the skipped tests).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace tv::test {

inline bool notRootOnPurpose() {
  const char* v = std::getenv("TELLVANE_TEST_NOT_ROOT");
  return v && std::string_view(v) == "1";
}

}  // namespace tv::test

// Ends the test unless it runs as root: skipped under TELLVANE_TEST_NOT_ROOT=1,
// failed otherwise. `why` says what root is needed for.
#define TV_REQUIRE_ROOT(why)                                                                        \
  do {                                                                                              \
    if (::geteuid() != 0) {                                                                         \
      if (::tv::test::notRootOnPurpose()) GTEST_SKIP() << "needs root " << (why);                   \
      FAIL() << "needs root " << (why) << "; run the tests as root, or set TELLVANE_TEST_NOT_ROOT=1 " \
                "to skip the tests that need it";                                                   \
    }                                                                                               \
  } while (0)
