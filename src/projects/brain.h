// Brain settings of projects and of the Company Brain: their cleaning, how a
// new project's brain mode is decided (and a managed brain seeded), and how a
// project's settings become a knowledge vault.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "kb/vault.h"
#include "store/projects.h"

namespace tv::projects {

inline constexpr std::string_view kBrainManaged = "managed";
inline constexpr std::string_view kBrainExternal = "external";
// The Company Brain is resolved as the brain of this pseudo-project.
inline constexpr std::string_view kCompanyProjectID = "company";
inline constexpr std::string_view kCompanyProjectName = "Toàn công ty";
inline constexpr std::string_view kCompanyBrainKey = "kb.company_brain";

// True when the settings carry nothing (no root, mode or published folder,
// legacy raw reading off), judged on the values as given.
bool brainConfigEmpty(const store::BrainConfig& b);

// Root and mode trimmed, mode lower-cased, root cleaned and checked to be an
// existing folder, published folders cleaned, kept inside the root, refused
// when private (raw, reference, dot folders) and de-duplicated. Entirely empty
// settings clean to the empty configuration.
Result<store::BrainConfig> cleanBrainConfig(const store::BrainConfig& b);

// For a project being registered, moved or re-configured: decides an empty or
// "managed" mode from the folder (external when it has entries), cleans, and
// seeds a managed brain.
Result<store::BrainConfig> prepareNewProjectBrain(const store::BrainConfig& b);

// Seeds a managed project brain: nothing when the root has a wiki folder; a
// root holding anything else is refused.
Result<bool> seedManagedProjectBrain(const kb::KBVault& v);

// The vault of a project (home: the daemon's home folder). Reads only whether
// folders exist.
kb::KBVault resolveProjectKBVault(const std::string& home, const store::Project& p);

// `spaces` without any "_pending" space, followed by one for `folder`.
std::vector<kb::KBSpace> replacePendingSpace(const std::vector<kb::KBSpace>& spaces, const std::string& folder);

// The Company Brain when nothing is stored: the home folder's company-brain
// (publishing wiki) when it exists, else its shared-memory (publishing ".").
store::BrainConfig defaultCompanyBrain(const std::string& home);

// The pseudo-project whose brain is the Company Brain.
store::Project companyProject(const store::BrainConfig& brain);

}  // namespace tv::projects
