// The test binaries' main. GoogleTest ends a run whose tests all passed or
// were skipped with 0, so ctest would count a skipped test as a passing one;
// this main ends such a run with kSkipExitCode when any test was skipped,
// which ctest reports as "Skipped" (SKIP_RETURN_CODE of every entry,
// tests/CMakeLists.txt). A failure still ends the run with 1, whatever else
// was skipped beside it.
#include <gtest/gtest.h>

namespace {
constexpr int kSkipExitCode = 77;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  return run.skipped_test_count() > 0 ? kSkipExitCode : 0;
}
