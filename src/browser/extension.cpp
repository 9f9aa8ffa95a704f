/*
 * Writes the embedded extension files into a folder under home and derives the Chromium origin
 * that belongs to the embedded manifest's key. MaterializeExtension checks names through
 * extensionRelPath, compares bytes and writes only what differs. The origin is independent of that
 * folder: shippedExtensionOrigin reads the embedded manifest, and extensionIDForKey turns its key
 * into the id.
 */
#include "browser/extension.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "browser/hub.h"

namespace tv::browser {

namespace {

constexpr std::string_view kTreePrefix = "extension/";

std::span<const embed::EmbeddedFile> builtInFiles() { return {embed::kFiles, embed::kFileCount}; }

// The relative path of an embedded name inside the tree.
Result<std::string> extensionRelPath(std::string_view name) {
  if (!name.starts_with(kTreePrefix)) return fail(errorf("invalid embedded extension path {}", quote(name)));
  std::string_view rel = name.substr(kTreePrefix.size());
  // Refusing ".." anywhere keeps the joined target below the destination folder; a file name that
  // merely contains two dots in a row is refused too.
  if (rel.empty() || rel.find("..") != std::string_view::npos)
    return fail(errorf("invalid embedded extension path {}", quote(name)));
  return std::string(rel);
}

Error materializeFiles(const std::string& dir, std::span<const embed::EmbeddedFile> files, bool& changed) {
  for (const embed::EmbeddedFile& f : files) {
    std::string_view name = f.name;
    // This test has no slash, so a name like "extensions/x" gets past it and then stops the whole
    // run with an error in extensionRelPath.
    if (!name.starts_with("extension")) continue;
    auto rel = extensionRelPath(name);
    if (!rel) return rel.error();
    std::string target = dir + "/" + *rel;
    std::string_view bytes = embed::Tree::bytes(f);
    // A limit one byte above the expected size is enough to tell a longer file from an equal one.
    // A file that cannot be read is written anew.
    if (auto have = readFileLimited(target, bytes.size() + 1); have && *have == bytes) continue;
    if (auto slash = target.rfind('/'); slash != std::string::npos)
      if (Error e = ensureDir(target.substr(0, slash), 0700); !e.ok()) return e;
    if (Error e = writeFileVia(target, ".bridge-", bytes, 0644); !e.ok()) return e;
    changed = true;
  }
  return Error();
}

}  // namespace

Result<MaterializedExtension> MaterializeExtension(const std::string& home,
                                                   std::span<const embed::EmbeddedFile> files) {
  if (files.empty()) files = builtInFiles();
  MaterializedExtension out{home + "/" + std::string(kExtensionDirName), false};
  if (Error e = ensureDir(out.directory, 0700); !e.ok()) return fail(wrap(e, "create browser bridge directory"));
  if (Error e = materializeFiles(out.directory, files, out.changed); !e.ok())
    return fail(wrap(e, "materialize browser bridge extension"));
  return out;
}

Result<std::string> extensionIDForKey(std::string_view key_base64) {
  auto der = decodeBase64(key_base64);
  if (!der) return fail(wrap(der.error(), "extension key"));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Each half byte becomes one letter: 0x3f gives "dp". Sixteen bytes make the 32 letters.
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

const std::string& shippedExtensionOrigin() {
  // Computed once, on the first call; a failure is kept as the empty string for the life of the
  // process.
  static const std::string origin = [] {
    auto manifest = embed::file("extension/manifest.json");
    if (!manifest) return std::string();
    auto j = parseJSONStrict(*manifest);
    if (!j || !j->is_object() || !j->contains("key") || !(*j)["key"].is_string()) return std::string();
    auto id = extensionIDForKey((*j)["key"].get<std::string>());
    return id ? "chrome-extension://" + *id : std::string();
  }();
  return origin;
}

}  // namespace tv::browser
