#include "store/settings.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/store.h"

namespace tv::store {

const Error ErrStaleRevision = Error::sentinel("stale revision");
const Error ErrDocumentTooLarge = Error::sentinel("document exceeds its size cap");

namespace {

constexpr std::string_view kMemTopics = "mem.topics";
constexpr std::string_view kMemTopicsPrefix = "mem.topics:";

Error checkSettingKey(std::string_view key) {
  if (key.empty()) return Error("setting key rỗng");
  if (key == kMemTopics || key.starts_with(kMemTopicsPrefix)) {
    return errorf("khoá {} phải ghi qua Store.SaveMemTopics để lịch sử không bị bỏ qua", quote(key));
  }
  return {};
}

Error writeSetting(Sql& db, std::string_view key, std::string_view value) {
  if (auto err = checkSettingKey(key); !err.ok()) return err;
  auto r = db.exec(
      "INSERT INTO settings(key, value, updated_at) VALUES(?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, ts(Time::now()));
  if (!r) return wrap(r.error(), "write setting {}", key);
  return {};
}

Result<std::string> readSetting(Sql& db, std::string_view key, std::string_view fallback) {
  auto st = db.queryRow("SELECT value FROM settings WHERE key = ?", key);
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::string(fallback);
    return fail(wrap(st.error(), "read setting {}", key));
  }
  std::string value;
  if (auto err = st->scan(value); !err.ok()) return fail(wrap(err, "read setting {}", key));
  return value;
}

}  // namespace

Error SetSettingTx(Tx& tx, std::string_view key, std::string_view value) { return writeSetting(tx, key, value); }

Result<std::string> SettingTx(Tx& tx, std::string_view key, std::string_view fallback) {
  return readSetting(tx, key, fallback);
}

Result<std::string> Settings::Setting(std::string_view key, std::string_view fallback) {
  auto c = st_.lock();
  return readSetting(c, key, fallback);
}

Error Settings::SetSetting(std::string_view key, std::string_view value) {
  auto c = st_.lock();
  return writeSetting(c, key, value);
}

Error Settings::DeleteSettingsPrefix(std::string_view prefix) {
  if (prefix.empty()) return Error("setting prefix rỗng");
  auto c = st_.lock();
  // A bound prefix compared by substr: no character of it is a wildcard.
  auto r = c.exec("DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1", prefix);
  if (!r) return wrap(r.error(), "delete settings prefix {}", prefix);
  return {};
}

// ---- revisioned documents

RevisionedDoc::RevisionedDoc(Store& store, std::string key, size_t max_bytes, Saver save)
    : store_(store), key_(std::move(key)), max_bytes_(max_bytes), save_(std::move(save)) {
  if (!save_) {
    save_ = [&store](std::string_view k, std::string_view v) { return store::Settings(store).SetSetting(k, v); };
  }
}

std::mutex& RevisionedDoc::mutex() { return store_.namedLock(key_); }

Result<int64_t> RevisionedDoc::revisionOf(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail(Error("document is not a JSON object"));
  auto it = doc.find("revision");
  if (it == doc.end()) return 0;
  if (!it->is_number_integer()) return fail(Error("document revision is not an integer"));
  return it->get<int64_t>();
}

Result<nlohmann::json> RevisionedDoc::Load() {
  std::lock_guard g(mutex());
  return loadLocked();
}

Result<nlohmann::json> RevisionedDoc::loadLocked() {
  auto text = store::Settings(store_).Setting(key_, "");
  if (!text) return fail(text.error());
  if (text->size() > max_bytes_) {
    return fail(Error::withCause(fmt::format("setting {}: {}: {} bytes, cap {}", key_, ErrDocumentTooLarge,
                      text->size(), max_bytes_), ErrDocumentTooLarge));
  }
  if (text->empty()) return nlohmann::json{{"revision", 0}};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail(errorf("decode setting {}: invalid JSON", key_));
  auto rev = revisionOf(doc);
  if (!rev) return fail(wrap(rev.error(), "decode setting {}", key_));
  return doc;
}

Result<nlohmann::json> RevisionedDoc::write(const int64_t* expected, const Change& change) {
  std::lock_guard g(mutex());
  auto doc = loadLocked();
  if (!doc) return doc;
  int64_t current = *revisionOf(*doc);
  if (expected != nullptr && *expected != current) {
    return fail(Error::withCause(fmt::format("setting {}: {}: quoted {}, stored {}", key_, ErrStaleRevision, *expected,
                      current), ErrStaleRevision));
  }
  if (change) {
    if (auto err = change(*doc); !err.ok()) return fail(err);
  }
  if (!doc->is_object()) return fail(errorf("setting {}: document is not a JSON object", key_));
  (*doc)["revision"] = current + 1;
  std::string text;
  try {
    text = doc->dump();
  } catch (const nlohmann::json::exception& e) {
    // Invalid UTF-8 in a string member.
    return fail(errorf("encode setting {}: {}", key_, e.what()));
  }
  if (text.size() > max_bytes_) {
    return fail(Error::withCause(fmt::format("setting {}: {}: {} bytes, cap {}", key_, ErrDocumentTooLarge, text.size(),
                      max_bytes_), ErrDocumentTooLarge));
  }
  if (auto err = save_(key_, text); !err.ok()) return fail(err);
  return doc;
}

Result<nlohmann::json> RevisionedDoc::Update(int64_t expected, const Change& change) {
  return write(&expected, change);
}

Result<nlohmann::json> RevisionedDoc::Modify(const Change& change) { return write(nullptr, change); }

}  // namespace tv::store
