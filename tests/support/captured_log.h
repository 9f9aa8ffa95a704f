// A logger whose records a test reads back as text.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"

namespace tv::test {

struct CapturedLog {
  std::FILE* f = std::tmpfile();
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(std::vector<std::FILE*>{f});
  ~CapturedLog() { std::fclose(f); }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
  }
};

}  // namespace tv::test
