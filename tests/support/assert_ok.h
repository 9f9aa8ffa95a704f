// ASSERT_OK(x) / EXPECT_OK(x) for an Error or a Result<T>: on failure the
// message says which expression failed and the error's own text.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace tv::test {

inline ::testing::AssertionResult isOk(const char* expr, const Error& e) {
  if (e.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << e.message();
}

template <typename T>
::testing::AssertionResult isOk(const char* expr, const Result<T>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().message();
}

}  // namespace tv::test

#define ASSERT_OK(x) ASSERT_PRED_FORMAT1(::tv::test::isOk, x)
#define EXPECT_OK(x) EXPECT_PRED_FORMAT1(::tv::test::isOk, x)
