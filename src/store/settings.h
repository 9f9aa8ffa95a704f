// Settings rows written inside a caller's transaction, and the revisioned JSON
// documents that features keep under one settings key each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tv::store {

class Store;
class Tx;

// Inserts or replaces a setting inside an open transaction. Refuses an empty
// key ("setting key rỗng") and the memory topic-tree keys, which keep their
// history through their own writer. Error: "write setting %s: %w".
Error SetSettingTx(Tx& tx, std::string_view key, std::string_view value);
// The value inside an open transaction, or `fallback` when absent.
Result<std::string> SettingTx(Tx& tx, std::string_view key, std::string_view fallback);

// A quoted revision that is not the stored one.
extern const Error ErrStaleRevision;  // "stale revision"
// A document larger than its byte cap, on reading or writing.
extern const Error ErrDocumentTooLarge;  // "document exceeds its size cap"

// One JSON object stored as the value of one (versioned) settings key, with
// an integer "revision" raised by every write. Read-modify-write runs under a
// lock named after the key (Store::namedLock), so writers of the same key on
// any number of RevisionedDoc objects never interleave.
class RevisionedDoc {
 public:
  // Writes the new text; the default stores it with Settings::SetSetting.
  using Saver = std::function<Error(std::string_view key, std::string_view value)>;
  using Change = std::function<Error(nlohmann::json& doc)>;

  RevisionedDoc(Store& store, std::string key, size_t max_bytes, Saver save = {});

  const std::string& key() const { return key_; }

  // The stored document; {"revision":0} while the key is absent. Errors:
  // ErrDocumentTooLarge (wrapped) when the stored text exceeds the cap, and
  // "decode setting %s: ..." when it is not a JSON object with an integer revision.
  Result<nlohmann::json> Load();

  // Under the key's lock: loads, refuses with ErrStaleRevision (wrapped, naming
  // both revisions) unless `expected` is the stored revision, applies `change`,
  // sets the revision one higher and stores the document unless it exceeds
  // the cap. Returns the stored document. Nothing is written on any error.
  Result<nlohmann::json> Update(int64_t expected, const Change& change);
  // The same without a quoted revision, for owners that compare revisions of
  // items inside the document in `change`.
  Result<nlohmann::json> Modify(const Change& change);

  // The key's lock, for owners that must hold it across more work; Update and
  // Modify must not be called while it is held by this thread.
  std::mutex& mutex();

  // The "revision" member of a document (0 when absent).
  static Result<int64_t> revisionOf(const nlohmann::json& doc);

 private:
  Result<nlohmann::json> loadLocked();
  Result<nlohmann::json> write(const int64_t* expected, const Change& change);

  Store& store_;
  std::string key_;
  size_t max_bytes_;
  Saver save_;
};

// The table group of the settings table (key, value): a light view over a
// store's connection that holds only the store, made where it is used
// (`store::Settings(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Settings {
 public:
  explicit Settings(Store& st) : st_(st) {}

  // The stored value, or `fallback` when no row has the key.
  // Error: "read setting %s: %w".
  Result<std::string> Setting(std::string_view key, std::string_view fallback);
  // Inserts or replaces the value (see SetSettingTx for the refusals).
  Error SetSetting(std::string_view key, std::string_view value);
  // Removes every key beginning with `prefix` (the key equal to it too).
  Error DeleteSettingsPrefix(std::string_view prefix);

 private:
  Store& st_;
};

}  // namespace tv::store
