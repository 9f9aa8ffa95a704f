// The installer of the system agent (OpenCode) from one pinned release: the
// release description and the archive for this machine are fetched, the
// archive is checked against the pinned digest before anything touches the
// disk, and the executable is taken out of it and renamed into place in one
// step. EnsureOnPath puts the executable's folder on the daemon's PATH.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"

namespace tv::agentsetup {

// The release-by-tag description, unless TELLVANE_OPENCODE_RELEASE_URL replaces it.
inline constexpr std::string_view kOpenCodeReleaseURL = "https://api.github.com/repos/sst/opencode/releases/tags/v1.18.18";
// The name of the executable, inside the archive and once installed.
inline constexpr std::string_view kOpenCodeBinary = "opencode";
// Bodies beyond an asset's declared size by more than this are refused, and
// any body beyond the ceiling.
inline constexpr int64_t kAssetSizeMargin = 1 << 20;
inline constexpr int64_t kAssetCeiling = int64_t(512) << 20;

struct ReleaseAsset {
  std::string Name;  // name
  std::string URL;   // browser_download_url
  int64_t Size = 0;  // size
};
struct Release {
  std::string Tag;  // tag_name
  std::vector<ReleaseAsset> Assets;
};
// The release JSON (other keys ignored); "giải mã bản phát hành: ..." when it is no such object.
Result<Release> parseRelease(std::string_view body);

// The running system as the release names it: "linux", "darwin" ...; "amd64", "arm64", else the machine's name.
struct PlatformName {
  std::string os;
  std::string arch;
};
PlatformName runningPlatform();
// True on an x86-64 processor without AVX2, or whose system does not save the AVX state.
bool needBaseline();

// The preferred archive for the system, the other build as a fallback.
Result<ReleaseAsset> PickAsset(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch,
                               bool baseline);

// The archive's SHA-256 against the pinned table; an empty or missing pin refuses.
Error VerifyAsset(std::string_view name, std::string_view bytes);
Error verifyAssetAgainst(const std::map<std::string, std::string, std::less<>>& sums, std::string_view name,
                         std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// Takes the first member named like the executable (its last path element)
// out of a .tar.gz or .zip and places it at `target` (mode 0755, one rename).
// Only a regular file is taken. Returns `target`.
Result<std::string> extractExecutable(std::string_view bytes, std::string_view assetName, const std::string& target);

// The largest body accepted for an asset of the declared size.
int64_t assetBodyCap(int64_t declared);

// The folder the executable goes to: <home>/.opencode/bin.
std::string BinDir(std::string_view home);
// HOME, else the password database's entry; "tìm thư mục home: ..." when neither.
Result<std::string> userHome();

struct Installer {
  using HttpClient = std::function<Result<ipc::HttpReply>(const Ctx&, const ipc::HttpRequest&, const ipc::HttpLimits&)>;
  HttpClient Client;  // empty: ipc::httpDo, trusting TELLVANE_CA_FILE besides the system's
  std::string ReleaseURL;
  std::string Home;
  bool Baseline = false;
  std::function<void(const std::string&)> Progress;                      // may be empty
  std::function<Error(std::string_view name, std::string_view bytes)> Verify;  // empty: VerifyAsset
  PlatformName Platform;  // empty fields: runningPlatform()

  std::string TargetPath() const;
  // Downloads, checks and places the executable; the target path.
  Result<std::string> Install(const Ctx& ctx) const;

 private:
  Result<ipc::HttpReply> get(const Ctx& ctx, const std::string& url, bool release, size_t cap) const;
};
Result<Installer> NewInstaller();

// Entries of a PATH value are equal when their cleaned forms are.
bool samePathEntry(std::string_view a, std::string_view b);
// `value` with `folder` appended (":"), unless empty or already an entry.
std::string PathWith(std::string_view value, std::string_view folder);
// This process's PATH with BinDir of the user's home appended once. Changes
// the environment: call it before other threads read it.
Error EnsureOnPath();

}  // namespace tv::agentsetup
