// The fake agent (tests/fakeagent/fakeagent.py) installed under a real
// agent's program name, so that whatever looks that name up on PATH starts it.
#pragma once

#include <string>
#include <vector>

namespace tv::test {

// Writes `bin_dir/name` (the folder is made when missing): a wrapper that
// runs the fake agent as `profile` (its FAKEAGENT_PROFILE persona) with the
// extra `env` entries (NAME=value). Returns the wrapper's path.
std::string installFakeAgent(const std::string& bin_dir, const std::string& name, const std::string& profile,
                             const std::vector<std::string>& env = {});

// A PATH value with `bin_dir` first, then the system's own folders only (no
// per-user tool that could stand in for an agent).
std::string pathWith(const std::string& bin_dir);

// Writes an executable shell script at `path`: `body` after the #!/bin/sh line.
void writeScript(const std::string& path, const std::string& body);

}  // namespace tv::test
