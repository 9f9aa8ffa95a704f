// Secrets at rest: AES-256-GCM under one key per install, kept in the file
// protect.key of the home folder (32 random bytes, mode 0600). A copied
// protected file is useless without that key; the protection is no stronger
// than the home folder's own permissions, since the key lies beside it.
//
// A protected text is kProtectedPrefix, standard base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes), and one line feed. The associated data names
// the purpose, so a file moved to serve another purpose does not open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

inline constexpr std::string_view kProtectedPrefix = "tellvane-protected:v1:";
inline constexpr std::string_view kProtectKeyFile = "protect.key";
inline constexpr size_t kProtectKeyBytes = 32;

// True when `content` is in the protected form (by its prefix alone; whether
// it opens is another question).
bool isProtected(std::string_view content);

// The install key of `home`, created once when missing: random bytes written
// to a temporary file (0600) that is then linked into place, so a key another
// process created first is read, never replaced. A file of another size is an
// error and is left as it is. While protected files lie in `home` without
// their key, no new key is made (it could never open them): ErrInstallKeyLost.
Result<std::string> installKey(const std::string& home);

// The refusal of installKey() and protectText() to make a new key while
// sealed files outlived the old one.
extern const Error ErrInstallKeyLost;

// The paths of the protected files directly in `home`, in name order: the
// files named "*.key" or "*.keys" (protect.key aside) that begin with the
// prefix. Links are not followed, and no other file is opened: closing a
// descriptor of the daemon's database would drop its SQLite locks.
std::vector<std::string> protectedFilesIn(const std::string& home);

// Whether `home` holds an install key file (of whatever content). A caller
// whose sealed files outlived their key asks this before a seal would make
// a new key that can never open them.
bool hasInstallKey(const std::string& home);

// `plain` sealed under the install key of `home` (created when missing) for
// `purpose`.
Result<std::string> protectText(const std::string& home, std::string_view purpose, std::string_view plain);

// The plain text of a protected `content` of `purpose`. Fails (never creating
// a key) when the install key is missing, when the content is damaged, sealed
// by another install or for another purpose.
Result<std::string> unprotectText(const std::string& home, std::string_view purpose, std::string_view content);

}  // namespace tv::platform
