// Version texts of releases and their order: up to three dot-separated
// non-negative numbers (missing ones are 0), an optional lower-case "v"
// before them, optional pre-release identifiers after a "-" and build
// metadata after a "+", which is ignored. A release ranks above every
// pre-release of the same numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::update {

// The read form of a version text.
struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
};

// Reads a version text; the error says what is wrong with it ("rỗng",
// "có 4 đoạn số, tối đa 3", ...).
Result<Version> parse(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`.
int cmp(const Version& a, const Version& b);

// Orders two pre-release identifiers: numeric ones (a signed 64-bit decimal)
// by value and below alphanumeric ones, alphanumeric ones byte by byte.
int cmpPreID(std::string_view x, std::string_view y);

// Reads both texts and compares them; the error names the first text that
// does not read ("phiên bản %q: ...").
Result<int> Compare(std::string_view a, std::string_view b);

}  // namespace tv::update
