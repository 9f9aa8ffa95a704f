// A user's own folders for a test that runs the visible app, whose first
// step installs the executable below HOME and writes desktop entries: HOME
// and the XDG folders all point into a temporary folder, never the real ones.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/proc_helpers.h"

namespace tv::test {

struct UserHome {
  std::string home;

  std::string canonical() const { return home + "/.local/bin/tellvane"; }
  std::string menuEntry() const { return home + "/.local/share/applications/tellvane.desktop"; }
  std::string desktopEntry() const { return home + "/Desktop/tellvane.desktop"; }
  // Replacing the test's own values.
  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share"};
  }
  // The build's executable at `path` as a second name of the same file (a
  // copy where the file system has no hard links); nothing may write into it.
  static void linkBuild(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(tellvaneBinary(), path, ec);
    if (ec) std::filesystem::copy_file(tellvaneBinary(), path);
  }
  // The build already installed: the app then runs from its canonical path.
  std::string installBuild() const {
    linkBuild(canonical());
    return canonical();
  }
};

}  // namespace tv::test
