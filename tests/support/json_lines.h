// The JSON-lines logs that the fake agent and the stand-ins append to while a
// test reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/proc_helpers.h"

namespace tv::test {

// The complete lines of the log at `path`, each parsed, oldest first. A
// writer puts a long line down in more than one write: the last line, still
// without its newline, waits for the next read.
inline std::vector<nlohmann::json> jsonLines(const std::string& path) {
  const std::string text = readFile(path);
  std::vector<nlohmann::json> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) out.push_back(nlohmann::json::parse(std::string_view(text).substr(at, nl - at)));
  return out;
}

}  // namespace tv::test
