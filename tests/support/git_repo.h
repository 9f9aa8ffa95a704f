// The real git on a test's folders: commands with a fixed identity and no
// user or system configuration, and a repository with one commit.
#pragma once

#include <string>
#include <vector>

#include "support/proc_helpers.h"

namespace tv::test {

// git -C <dir> <args>; a failure fails the test (the result is returned either way).
ProcResult git(const std::string& dir, const std::vector<std::string>& args);
// Its standard output, trimmed.
std::string gitText(const std::string& dir, const std::vector<std::string>& args);

// git init in `dir` (made when missing); with `commit`, README.md holding
// "hello\n" committed on the branch main.
void initRepo(const std::string& dir, bool commit = true);

// The branches of the repository whose names start with `prefix`.
std::vector<std::string> branchesWith(const std::string& repo, const std::string& prefix);

}  // namespace tv::test
