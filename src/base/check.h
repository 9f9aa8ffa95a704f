// Checks for programming errors: a broken invariant aborts at once with the
// file, line and condition, so the fault shows where it happened. Input from
// outside (requests, files, agents' output) never reaches a check; it gets an
// Error. The message of TV_CHECK_MSG is evaluated only when the check fails.
#pragma once

#include <string_view>

namespace tv::detail {
[[noreturn]] void checkFailed(const char* file, int line, const char* cond);
[[noreturn]] void checkFailed(const char* file, int line, const char* cond, std::string_view msg);
}  // namespace tv::detail

#define TV_CHECK(cond) \
  (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0 : ::tv::detail::checkFailed(__FILE__, __LINE__, #cond))

// As TV_CHECK, with an explanation (a literal or a built string) after the condition.
#define TV_CHECK_MSG(cond, msg) \
  (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0 : ::tv::detail::checkFailed(__FILE__, __LINE__, #cond, (msg)))
