// Opening a URL in the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::platform {

// "no browser could be launched"
extern const Error errNoBrowser;

// Starts `xdg-open URL` and returns without waiting for it; the child is
// reaped in the background. A failed start wraps errNoBrowser.
Error openBrowserReal(std::string_view url);

// The same with another opener program (looked up on PATH when it has no
// slash).
Error openBrowserWith(const std::string& program, std::string_view url);

}  // namespace tv::platform
