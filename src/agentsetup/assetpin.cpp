#include "agentsetup/assetpin.h"

namespace tv::agentsetup {

// A row is added only with the digest taken from the published release
// itself. An archive whose name has no row is refused, never installed
// unchecked; until then the daemon cannot install the system agent by itself
// on that platform. The release publishes these archives:
//   opencode-windows-x64.zip, opencode-windows-x64-baseline.zip,
//   opencode-windows-arm64.zip, opencode-darwin-x64.zip,
//   opencode-darwin-x64-baseline.zip, opencode-darwin-arm64.zip,
//   opencode-linux-x64.tar.gz, opencode-linux-x64-baseline.tar.gz,
//   opencode-linux-arm64.tar.gz
const std::map<std::string, std::string, std::less<>>& assetSums() {
  static const std::map<std::string, std::string, std::less<>> sums{};
  return sums;
}

}  // namespace tv::agentsetup
