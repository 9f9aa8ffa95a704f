// Seeding of a vault the daemon manages itself: the folders of the spaces,
// the five groups inside the wiki and three starter files, written only where
// absent so that concurrent or repeated seeding converges.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kb/vault.h"

namespace tv::kb {

// Seeds a "home" or "project-managed" vault whose root has no wiki folder.
// True when seeding ran, false when nothing was needed.
Result<bool> seedKBVault(const KBVault& vault);

// The home vault of `home`, seeded first when needed (a failure is logged).
KBVault kbVaultNow(const std::string& home, Logger& log);

// The starter files as (path relative to the root, content).
std::vector<std::pair<std::string, std::string_view>> kbStarterFiles();
// The index page's placeholder line, which retrieval never serves.
std::string_view kbStarterIndexPlaceholder();
// Whether `path` is a starter file written for the agents at a seeded
// vault's root (the vault guide): it bears that file's name in a folder that
// holds the "wiki" folder seeding makes. Such a file tells agents how to
// fill the vault; it is no knowledge of its own, so retrieval passes it over.
bool kbSeededAgentFile(std::string_view path);

}  // namespace tv::kb
