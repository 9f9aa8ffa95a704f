#include "support/fake_agent.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/check.h"
#include "support/proc_helpers.h"

namespace tv::test {

namespace {

// Single-quoted for sh, so that a value with spaces or quotes arrives intact.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void writeScript(const std::string& path, const std::string& body) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\n" << body;
    TV_CHECK(f.good());
  }
  TV_CHECK(::chmod(path.c_str(), 0755) == 0);
}

std::string installFakeAgent(const std::string& bin_dir, const std::string& name, const std::string& profile,
                             const std::vector<std::string>& env) {
  std::filesystem::create_directories(bin_dir);
  const std::string python = python3();
  std::string line = "FAKEAGENT_PROFILE=" + shellQuote(profile);
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    TV_CHECK(eq != std::string::npos && eq > 0);
    line += " " + kv.substr(0, eq) + "=" + shellQuote(kv.substr(eq + 1));
  }
  std::string path = bin_dir + "/" + name;
  // The daemon probes every agent with --version under a 5-second limit; the
  // wrapper answers it as the script would, so a loaded machine never spends
  // that limit starting Python.
  const std::string version = "for a in \"$@\"; do [ \"$a\" = --version ] && { echo " +
                              shellQuote(profile + " 1.0.0 (fake)") + "; exit 0; }; done\n";
  writeScript(path, version + line + " exec " + python + " " + shellQuote(TV_FAKE_AGENT) + " \"$@\"\n");
  return path;
}

std::string pathWith(const std::string& bin_dir) { return bin_dir + ":/usr/local/bin:/usr/bin:/bin"; }

}  // namespace tv::test
