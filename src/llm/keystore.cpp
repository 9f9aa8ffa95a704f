#include "llm/keystore.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/text.h"
#include "llm/provider.h"
#include "platform/protect.h"

namespace tv::llm {

const Error ErrNoKeyDir = Error::sentinel("kho khoá chưa có thư mục dữ liệu");
const Error ErrNoSuchProvider = Error::sentinel("mã nhà cung cấp không có trong sổ");
const Error ErrNoSuchKey = Error::sentinel("không có khoá nào mang băm ấy");

namespace {

// Key files are a few lines; anything bigger is not one of ours.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

std::string purposeOf(const std::string& code) { return "llm-keys:" + code; }

// Deleting what is already gone is no failure.
Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return wrap(errnoError(), "remove {}", path);
}

// The plain layout: one key a line, trimmed; blanks, "#" comments and repeats
// (by fingerprint) dropped, first occurrences in order.
std::vector<Key> parseKeys(std::string_view text) {
  std::vector<Key> out;
  for (auto line : split(text, "\n")) {
    auto k = trimSpace(line);
    if (k.empty() || k.front() == '#') continue;
    std::string fp = keyFingerprint(k);
    bool seen = false;
    for (const auto& have : out) seen = seen || have.fingerprint == fp;
    if (!seen) out.push_back({std::move(fp), std::string(k)});
  }
  return out;
}

}  // namespace

std::string keyFingerprint(std::string_view key) {
  auto k = trimSpace(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string newKeyID(std::string_view code, std::string_view fingerprint) {
  return std::string(code) + "#" + std::string(fingerprint);
}

bool parseKeyID(std::string_view id, std::string& code, std::string& fingerprint) {
  code.clear();
  fingerprint.clear();
  size_t at = id.find('#');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  code = std::string(id.substr(0, at));
  fingerprint = std::string(id.substr(at + 1));
  return true;
}

KeyStore::KeyStore(std::string folder, std::shared_ptr<Logger> logger)
    : folder_(std::move(folder)), logger_(logger ? std::move(logger) : Logger::discard()) {}

Result<std::string> KeyStore::code(std::string_view code) const {
  if (trimSpace(folder_).empty()) return fail(ErrNoKeyDir);
  Provider p;
  if (!findProvider(code, p)) return fail(ErrNoSuchProvider);
  return p.code;
}

Result<std::string> KeyStore::filePath(std::string_view c) const {
  auto k = code(c);
  if (!k) return k;
  return folder_ + "/llm-" + *k + ".keys";
}

Result<std::string> KeyStore::legacyPath(std::string_view c) const {
  auto k = code(c);
  if (!k) return k;
  return folder_ + "/llm-" + *k + ".key";
}

KeyStore::Loaded KeyStore::load(const std::string& c) const {
  Loaded out;
  auto path = filePath(c);
  auto legacy = legacyPath(c);
  if (!path || !legacy) return out;
  bool from_key_file = true;
  auto content = readFileLimited(*path, kMaxKeyFileBytes);
  if (!content) {
    from_key_file = false;
    content = readFileLimited(*legacy, kMaxKeyFileBytes);
    if (!content) return out;
  }
  std::string text = std::move(*content);
  if (platform::isProtected(text)) {
    auto plain = platform::unprotectText(folder_, purposeOf(c), text);
    if (!plain) {
      // Never taken as plain text: the sealed form would go out as a bearer key.
      out.unreadable = true;
      out.unreadable_path = from_key_file ? *path : *legacy;
      bool first = warned_.withLock([&](std::set<std::string>& w) { return w.insert(c).second; });
      if (first)
        logger_->warn("llm key file does not open; its keys are left out",
                      {kv("path", out.unreadable_path), kv("error", plain.error().message())});
      return out;
    }
    text = std::move(*plain);
  }
  if (from_key_file) {
    out.keys = parseKeys(text);
  } else if (auto k = trimSpace(text); !k.empty()) {
    out.keys.push_back({keyFingerprint(k), std::string(k)});
  }
  return out;
}

std::vector<Key> KeyStore::list(std::string_view c) const {
  auto k = code(c);
  if (!k) return {};
  return load(*k).keys;
}

std::string KeyStore::read(std::string_view c, std::string_view fingerprint) const {
  for (auto& k : list(c))
    if (k.fingerprint == fingerprint) return std::move(k.value);
  return "";
}

std::mutex& KeyStore::fileLock(const std::string& c) const {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registry_mu);
  auto& m = locks[folder_ + "/llm-" + c + ".keys"];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Error KeyStore::writeList(const std::string& c, const std::vector<Key>& keys) {
  auto path = filePath(c);
  if (!path) return path.error();
  auto legacy = legacyPath(c);
  if (!legacy) return legacy.error();
  if (keys.empty()) {
    if (Error e = removeIfPresent(*path); !e.ok()) return e;
    return removeIfPresent(*legacy);
  }
  std::string plain;
  for (const auto& k : keys) plain += k.value + "\n";
  auto sealed = platform::protectText(folder_, purposeOf(c), plain);
  if (!sealed) return wrap(sealed.error(), "protect {}", *path);
  if (Error e = writeFileAtomic(*path, *sealed, 0600); !e.ok()) return e;
  return removeIfPresent(*legacy);
}

Error KeyStore::add(std::string_view c, std::string_view key) {
  auto k = trimSpace(key);
  if (k.empty()) return Error("khoá rỗng");
  auto cc = code(c);
  if (!cc) return cc.error();
  std::lock_guard g(fileLock(*cc));
  Loaded have = load(*cc);
  std::string fp = keyFingerprint(k);
  for (const auto& h : have.keys)
    if (h.fingerprint == fp) return Error();
  if (have.unreadable) {
    // Kept aside, not overwritten: the install key that sealed it may come back.
    const std::string aside = have.unreadable_path + ".unreadable";
    if (std::rename(have.unreadable_path.c_str(), aside.c_str()) != 0)
      return wrap(errnoError(), "move {} aside to {}", have.unreadable_path, aside);
    logger_->warn("llm key file that does not open moved aside", {kv("path", aside)});
    warned_.withLock([&](std::set<std::string>& w) { w.erase(*cc); });
  }
  have.keys.push_back({std::move(fp), std::string(k)});
  return writeList(*cc, have.keys);
}

Error KeyStore::remove(std::string_view c, std::string_view fingerprint) {
  auto cc = code(c);
  if (!cc) return cc.error();
  std::lock_guard g(fileLock(*cc));
  Loaded have = load(*cc);
  std::vector<Key> kept;
  for (auto& k : have.keys)
    if (k.fingerprint != fingerprint) kept.push_back(std::move(k));
  if (kept.size() == have.keys.size()) return ErrNoSuchKey;
  return writeList(*cc, kept);
}

size_t KeyStore::total() const {
  size_t n = 0;
  for (const auto& p : providerCatalogue()) n += count(p.code);
  return n;
}

std::vector<std::string> KeyStore::chain() const {
  std::vector<std::string> out;
  for (const auto& p : providerCatalogue())
    for (const auto& k : list(p.code)) out.push_back(newKeyID(p.code, k.fingerprint));
  return out;
}

std::vector<std::string> KeyStore::providersWithKeys() const {
  std::vector<std::string> out;
  for (const auto& p : providerCatalogue())
    if (count(p.code) > 0) out.push_back(p.code);
  return out;
}

}  // namespace tv::llm
