// The private store of hand-off result files, "handoff-artifacts" in the
// home folder: one folder (0700) per version that has files, named by the
// version id, holding one copy (0600) per file named by the artifact id. A
// version is written once; every read of a copy checks its size and
// SHA-256 again. The callers hold the ledger's lock while they make a
// version.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "coord/handoffs.h"
#include "platform/rooted.h"

namespace tv::store {
class Store;
}

namespace tv::coord {

inline constexpr std::string_view kHandoffArtifactsDir = "handoff-artifacts";
inline constexpr int64_t kHandoffFileMax = 8 << 20;
inline constexpr int64_t kHandoffVersionBytesMax = 16 << 20;
inline constexpr int64_t kHandoffStoreBytesMax = 256 << 20;
inline constexpr size_t kHandoffStoreEntriesMax = 30000;
inline constexpr size_t kHandoffFilesMax = 8;
inline constexpr size_t kHandoffVersionsMax = 10;

// The version digest: SHA-256 (lower-case hex) of the compact JSON
// {"Result": result, "Files": files} with "<", ">" and "&" escaped.
std::string handoffVersionHash(const std::string& result, const std::vector<HandoffArtifact>& files);

// Whether `id` is 32 hex digits.
bool handoffSnapshotID(std::string_view id);

// The manifest entry of a version's bundle, "tellvane-manifest.json": its
// files, number, id and digest, keys sorted, two spaces per level, escaped
// like the digest, no final line break.
std::string handoffBundleManifest(const HandoffVersion& v);

// A ZIP archive built in memory: every entry deflated, in the given order,
// with a zero DOS date and time, no extra fields and no comments, so that
// the same entries always give the same bytes.
struct ZipEntry {
  std::string name;  // UTF-8
  std::string_view data;
};
Result<std::string> deflatedZip(const std::vector<ZipEntry>& entries);

// A version's bundle and the SHA-256 (lower-case hex) of its bytes.
struct HandoffBundle {
  std::string zip;
  std::string sha256;
};

class HandoffArtifacts {
 public:
  HandoffArtifacts(store::Store& st, std::string home) : st_(st), home_(std::move(home)) {}

  // The store's confined root (made, 0700, with `create`): the home opened
  // first, the store refused when it is a link, then opened itself.
  Result<platform::Root> handoffArtifactRoot(bool create) const;

  // A new version of `task` from `result` and the project files `paths`
  // (their copies written), or the refusal whose text the caller answers
  // with 409. A failed making leaves nothing in the store.
  Result<HandoffVersion> snapshotHandoffResult(const std::string& result, const std::vector<std::string>& paths,
                                               const std::string& actor, const HandoffTask& task) const;

  // Removes the copies and the folder of a version that is not kept;
  // failures are ignored, ids that are not 32 hex digits left alone.
  void cleanupHandoffVersion(const HandoffVersion& v) const;

  // The bytes of one copy once its size and digest match the ledger's.
  Result<std::string> readHandoffArtifact(const HandoffVersion& v, const HandoffArtifact& a) const;

  // The ZIP of a version: "files/" + path for each copy, read back and
  // checked, then the manifest; the first failed read is the error.
  Result<HandoffBundle> handoffOutputBundle(const HandoffVersion& v) const;

 private:
  Result<HandoffVersion> copyFiles(HandoffVersion v, const std::vector<std::string>& paths,
                                   const HandoffTask& task) const;

  store::Store& st_;
  std::string home_;
};

}  // namespace tv::coord
