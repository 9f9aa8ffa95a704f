// The browser extension the daemon carries as the embedded tree
// "extension/": written into the home folder for the operator to load, and
// the origin it dials from, derived from its manifest's public key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"

namespace tv::browser {

inline constexpr std::string_view kExtensionDirName = "browser-bridge-extension";

struct MaterializedExtension {
  std::string directory;
  bool changed = false;  // some file was written
};

// Writes every file of the tree under <home>/browser-bridge-extension
// (folders 0700), leaving files whose bytes already match and files not in
// the tree alone. `files` is the embedded index (the built-in one when
// empty).
Result<MaterializedExtension> MaterializeExtension(const std::string& home,
                                                   std::span<const embed::EmbeddedFile> files = {});

// Chromium's id for a manifest key (base64 of the public key's DER): the
// first 32 hex digits of its SHA-256, written with the letters a to p.
Result<std::string> extensionIDForKey(std::string_view key_base64);

// "chrome-extension://<id>" of the embedded manifest's key; empty when the
// manifest has none.
const std::string& shippedExtensionOrigin();

}  // namespace tv::browser
