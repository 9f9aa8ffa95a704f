// The SHA-256 of each archive of the system agent's pinned release, keyed by
// the asset's file name. Built once, never changed.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tv::agentsetup {

// The release every digest below belongs to.
inline constexpr std::string_view kPinnedReleaseTag = "v1.18.18";
// Where the table lives, for the messages that ask an operator to update it.
inline constexpr std::string_view kAssetPinSource = "src/agentsetup/assetpin.cpp";

// Asset name -> 64 lower-case hex digits.
const std::map<std::string, std::string, std::less<>>& assetSums();

}  // namespace tv::agentsetup
