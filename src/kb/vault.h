// The knowledge vault: a set of named folders (spaces) holding Markdown pages,
// how the daemon's home vault is found, how a page id maps to a file, and the
// containment tests that keep every path inside its space, links included.
// Everything here is worked out afresh from the environment and the file
// system on each call; nothing is cached and nothing locks.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::kb {

// One space of a vault (JSON keys name, dir, writable, bot_reads, exists).
struct KBSpace {
  std::string name;
  std::string dir;
  bool writable = false;
  bool bot_reads = false;  // content that reaches the agents
  bool exists = false;     // the folder was a directory when resolved
  bool operator==(const KBSpace&) const = default;
};

// A resolved vault; its spaces always end with the "_pending" space.
struct KBVault {
  std::string root;    // empty for the origin "split"
  std::vector<KBSpace> spaces;
  std::string origin;  // "home", "roots", "split" or "project-" + brain mode
  std::string pending_dir;

  // Maps a page id to its space and file for reading.
  Result<std::pair<KBSpace, std::string>> resolve(std::string_view id) const;
  // The same for writing: the space must be writable, the file a .md file, and
  // a missing space folder is created only in the home vault or "_pending".
  Result<std::pair<KBSpace, std::string>> resolveForWrite(std::string_view id) const;
  // The note about missing space folders, or empty.
  std::string noVaultNote() const;
};

inline constexpr std::string_view kPendingSpace = "_pending";
inline constexpr std::string_view kReferenceSpace = "reference";

// Refusals of the vault; every one wraps exactly one of these.
extern const Error errKBBadID;         // "id không hợp lệ"
extern const Error errKBOutside;       // "đường dẫn nằm ngoài kho tri thức"
extern const Error errKBReservedName;  // "tên bị Windows giữ làm tên thiết bị"
extern const Error errKBOnlyMD;        // "chỉ ghi được tệp .md"
extern const Error errKBReadOnly;      // "phân hệ này chỉ đọc"
extern const Error errKBRootMissing;   // "thư mục gốc của phân hệ không tồn tại"
extern const Error errKBNoVault;       // "chưa có kho tri thức nào đọc được"

// The home vault of the daemon whose home folder is `home`: the folders of
// TELLVANE_ZALO_KB_DIRS when set, else `home`/brain. Never fails.
KBVault resolveKBVault(const std::string& home);

// TELLVANE_ZALO_KB_DIRS split at ";" outside double quotes, each piece made
// absolute and cleaned, in order (duplicates kept).
std::vector<std::string> kbRootsFromEnv();
// The folder the roots share, or empty.
std::string kbCommonParent(const std::vector<std::string>& roots);
// A space name for a configured folder, unique within `taken` (updated).
std::string kbSpaceNameFor(std::string_view folder, std::set<std::string>& taken);
// The read-only "reference" space of `root` when that folder exists.
std::vector<KBSpace> kbReferenceSpace(const std::string& root);
// True when `path` names an existing folder (links followed).
bool isDir(const std::string& path);

struct KBID {
  std::string space;
  std::string rel;  // cleaned, "/"-separated, empty for the space itself
};
// Parses and checks a page id.
Result<KBID> splitKBID(std::string_view id);
// The file-name rules (Windows-compatible, so vaults stay portable) for one
// path segment, device names included: a vault copied or synced to Windows
// must not hold a "con.md" or an "Aux" folder.
Error checkKBSegment(std::string_view seg);
// Whether a segment names a Windows device: the part before its first "."
// (the whole segment without one) is CON, PRN, AUX, NUL, COM1-COM9 or
// LPT1-LPT9 in any letter case.
bool kbReservedDeviceName(std::string_view seg);

// Lexical containment of `target` in `base`, compared byte for byte.
bool kbInside(std::string_view base, std::string_view target);
// The real location of a path that may not exist yet: the existing part with
// its links resolved, joined with the missing names; empty when nothing of it
// exists.
Result<std::string> kbEvalExisting(const std::string& path);

struct KBVaultStatusInfo {
  std::string root;
  std::string origin;
  std::vector<std::string> spaces;  // existing ones, without _pending and reference
};
KBVaultStatusInfo KBVaultStatus(const std::string& home);

// Roots of the given vaults none of whose spaces exists.
std::vector<std::string> kbUnreachableRoots(const std::vector<KBVault>& vaults);
// The warning block appended to an agent's prompt for those roots, or empty.
std::string kbUnreachableBlock(const std::vector<std::string>& roots);

}  // namespace tv::kb
