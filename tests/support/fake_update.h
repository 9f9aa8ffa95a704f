// The update tests' stand-in for a tellvane executable (tests/fakeupdate/):
// a small program that answers "--version" with the version appended to its
// own bytes and, run as the update-apply helper, hands over to the real one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/proc_helpers.h"

namespace tv::test {

// The stand-in's bytes naming `version` as its own: a release or an
// installed executable of its own.
inline std::string fakeUpdateProgram(std::string_view version) {
  return readFile(TV_FAKE_UPDATE) + "\nFAKEUPDATE_VERSION=" + std::string(version) + "\n";
}

// The stand-in naming `version`, written to `path` as a runnable file.
inline void writeFakeUpdate(const std::string& path, std::string_view version) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeFile(path, fakeUpdateProgram(version));
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace tv::test
