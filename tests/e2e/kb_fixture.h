// The fixture of the knowledge routes' end-to-end tests: a DaemonHome whose
// project "demo" keeps an external brain at work/pbrain (published: wiki),
// with the home vault's wiki folder at home/brain/wiki. The daemon is
// started by the test's own SetUp once its files are in place.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/projects.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"

namespace tv::test {

inline void kbPut(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline nlohmann::ordered_json kbErr(const std::string& text) { return {{"error", text}}; }

class KBVaultE2E : public DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    wiki_ = home_ + "/brain/wiki";
    project_ = work_ + "/pbrain";
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value());
    auto p = store::Projects(**st).Project("demo");
    ASSERT_TRUE(p.has_value());
    p->brain.brain_root = project_;
    p->brain.brain_mode = "external";
    p->brain.published_dirs = std::vector<std::string>{"wiki"};
    ASSERT_OK(store::Projects(**st).UpdateProject("demo", *p));
  }
  std::string wiki_, project_;
};

}  // namespace tv::test
