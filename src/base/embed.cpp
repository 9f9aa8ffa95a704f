/*
 * Finds embedded files by scanning an index of full names; folders exist only as name prefixes, so
 * a Tree is the index plus one prefix.
 */
#include "base/embed.h"

namespace tv::embed {

const EmbeddedFile* entry(std::string_view name) {
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (name == kFiles[i].name) return &kFiles[i];
  return nullptr;
}

std::optional<std::string_view> file(std::string_view name) {
  const EmbeddedFile* e = entry(name);
  if (!e) return std::nullopt;
  return Tree::bytes(*e);
}

Result<Tree> Tree::sub(std::span<const EmbeddedFile> files, std::string_view folder) {
  // The trailing slash keeps folder "web" from matching a name such as "webfonts/a.css".
  std::string prefix = std::string(folder) + "/";
  for (const EmbeddedFile& f : files)
    if (f.name && std::string_view(f.name).starts_with(prefix)) return Tree(files, std::move(prefix));
  return fail(Error(fmt::format("open {}: no such folder in the embedded files", folder)));
}

Result<Tree> Tree::sub(std::string_view folder) {
  return sub(std::span<const EmbeddedFile>(kFiles, kFileCount), folder);
}

const EmbeddedFile* Tree::file(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    std::string_view name = f.name ? f.name : "";
    // Compares without building the joined name. The size test rules out extra characters between
    // the two: prefix "web/" and path "a.js" match only the 8-byte "web/a.js", not "web/lib/a.js".
    if (name.size() == prefix_.size() + path.size() && name.starts_with(prefix_) && name.ends_with(path)) return &f;
  }
  return nullptr;
}

bool Tree::isDir(std::string_view path) const {
  if (path.empty()) return true;
  std::string dir = prefix_ + std::string(path) + "/";
  for (const EmbeddedFile& f : files_)
    if (f.name && std::string_view(f.name).starts_with(dir)) return true;
  return false;
}

}  // namespace tv::embed
