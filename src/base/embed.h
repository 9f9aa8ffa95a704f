// Files embedded into the binary at build time (see cmake/Embed.cmake).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::embed {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  const char* sha256;  // lower-case hex digest of the content
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

// The content of an embedded file by its name, or nullopt.
std::optional<std::string_view> file(std::string_view name);
// The whole entry (for the digest), or nullptr.
const EmbeddedFile* entry(std::string_view name);

// The files under one folder of an index, addressed relative to it without a
// leading slash ("index.html", "vendor/xterm.js"). Folders are implied by the
// files' names. Borrows the index, which outlives it (the built-in one is
// static).
class Tree {
 public:
  // The sub-tree under `folder` of `files`; fails when no file lies beneath.
  static Result<Tree> sub(std::span<const EmbeddedFile> files, std::string_view folder);
  // The built-in index's sub-tree.
  static Result<Tree> sub(std::string_view folder);

  // The file at `path`, or nullptr (a folder is no file).
  const EmbeddedFile* file(std::string_view path) const;
  // True for the root ("") and every folder some file lies under.
  bool isDir(std::string_view path) const;
  // Bytes of a file entry.
  static std::string_view bytes(const EmbeddedFile& f) { return {reinterpret_cast<const char*>(f.data), f.size}; }

 private:
  Tree(std::span<const EmbeddedFile> files, std::string prefix) : files_(files), prefix_(std::move(prefix)) {}
  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "folder/"
};

}  // namespace tv::embed
