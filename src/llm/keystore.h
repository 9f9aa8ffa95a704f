// The gateway's API keys: any number per provider of providerCatalogue(), one
// file per provider in the home folder ("llm-<code>.keys", protected at rest
// under purpose "llm-keys:<code>"; the older single-key "llm-<code>.key" is
// read when the key file cannot be). Nothing is cached: every call reads the
// file afresh. Outside the store a key is named by its fingerprint only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "base/log.h"

namespace tv::llm {

// "kho khoá chưa có thư mục dữ liệu": the store has no folder.
extern const Error ErrNoKeyDir;
// "mã nhà cung cấp không có trong sổ": the code is not in the catalogue.
extern const Error ErrNoSuchProvider;
// "không có khoá nào mang băm ấy": no stored key has that fingerprint.
extern const Error ErrNoSuchKey;
// "khoá cài đặt protect.key đã mất": sealed key files without their key.
extern const Error ErrInstallKeyLost;

struct Key {
  std::string fingerprint;  // JSON "bam"
  std::string value;        // never serialised
};

// SHA-256 of the trimmed key, its first 8 bytes as 16 lower-case hex digits.
std::string keyFingerprint(std::string_view key);
// `text` (a provider's words, about to be logged, stored or answered) with
// every key of `keys` in it, plain or URL-encoded, replaced by its
// fingerprint, and so is whatever token follows "Bearer ", or a "key" or
// "Authorization" name and its ":" or "=", so that a key not in `keys` does
// not pass either. A token that is already a fingerprint stays. Keys are
// also looked for in the text as JSON string escapes read it (\u0073 for
// "s", \/ for "/", a few levels deep for JSON quoted in JSON): what holds
// one is replaced, escapes and all. Whatever else is left of a key, any run of
// at least 12 of its characters in a row (a key whose first character came
// %-encoded, as an HTML entity, or under deeper escapes), is replaced too,
// wherever it stands. Finds that overlap (a key that repeats itself in a
// longer echo) are replaced as one span, and no span ends or begins inside
// a character of the text.
std::string maskKeys(std::string_view text, const std::vector<std::string>& keys);
// The finder of those runs: `hit` (begin, end) for each span of `text`
// between two of its character starts (an invalid byte is a character) that
// is at least 12 characters in a row of `key`'s bytes, the longest from each
// character start and none inside a span already given. One pass over the
// text, whatever the key's length.
void findKeyRuns(std::string_view text, std::string_view key, const std::function<void(size_t, size_t)>& hit);
// maskKeys with another finder of the runs, for checking one against the other.
using KeyRunFinder = std::function<void(std::string_view text, std::string_view key,
                                        const std::function<void(size_t, size_t)>& hit)>;
std::string maskKeysWith(std::string_view text, const std::vector<std::string>& keys, const KeyRunFinder& runs);
// code "#" fingerprint, unchecked.
std::string newKeyID(std::string_view code, std::string_view fingerprint);
// Splits at the first "#"; false (both empty) when there is none, or it is the
// first or the last character.
bool parseKeyID(std::string_view id, std::string& code, std::string& fingerprint);

class KeyStore {
 public:
  // `folder` is the daemon's home folder (it also holds protect.key). A blank
  // folder makes every path operation fail with ErrNoKeyDir.
  explicit KeyStore(std::string folder, std::shared_ptr<Logger> logger = nullptr);

  Result<std::string> filePath(std::string_view code) const;
  Result<std::string> legacyPath(std::string_view code) const;

  // The keys in file order; whatever cannot be read counts as no keys. A
  // protected file that does not open lists nothing (logged once at WARN) and
  // is never taken as plain text.
  std::vector<Key> list(std::string_view code) const;
  size_t count(std::string_view code) const { return list(code).size(); }
  // The key's value; empty when no stored key has the fingerprint.
  std::string read(std::string_view code, std::string_view fingerprint) const;

  // Appends the trimmed key ("khoá rỗng" for an empty one); a key already
  // stored is success without a write. A key file that does not open is first
  // moved aside to "llm-<code>.keys.unreadable", or ".unreadable.2", ".3"…
  // when that name is taken: an aside never replaces another. Refused, with
  // nothing moved or written, while the install key is lost (keyLoss()).
  Error add(std::string_view code, std::string_view key);
  // Drops every key with the fingerprint; ErrNoSuchKey and no write when none.
  // Refused like add() while the install key is lost.
  Error remove(std::string_view code, std::string_view fingerprint);

  // The protected key files of the folder when its protect.key is missing:
  // they stay unused and untouched (no new install key is made while they
  // exist) until the operator puts the key back or deletes them. Empty when
  // the key is there or nothing is sealed.
  std::vector<std::string> sealedWithoutKey() const;
  // The refusal naming those files (ok when there are none).
  Error keyLoss() const;

  size_t total() const;
  // Every stored key's value, of every provider.
  std::vector<std::string> values() const;
  // Every key as a key id: providers in catalogue order, keys in file order.
  std::vector<std::string> chain() const;
  // Codes, in catalogue order, of providers with at least one key.
  std::vector<std::string> providersWithKeys() const;

 private:
  struct Loaded {
    std::vector<Key> keys;
    bool unreadable = false;       // the file read is protected and does not open
    std::string unreadable_path;  // that file: the key file or the older one
  };
  Result<std::string> code(std::string_view code) const;
  Loaded load(const std::string& code) const;
  Error writeList(const std::string& code, const std::vector<Key>& keys);
  // The lock of one provider's key file, shared by every store of the process
  // on the same folder; held around add and remove.
  std::mutex& fileLock(const std::string& code) const;

  std::string folder_;
  std::shared_ptr<Logger> logger_;
  // Codes whose unreadable key file has been logged by this store.
  mutable Guarded<std::set<std::string>> warned_;
};

}  // namespace tv::llm
