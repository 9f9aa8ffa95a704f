/*
 * Answers lookups from a table that the first non-empty extension causes to be built and that then
 * stays for the life of the process; if the file cannot be opened, the table is empty.
 */
#include "platform/mimetypes.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/text.h"

namespace tv::platform {

namespace {

const std::unordered_map<std::string, std::string>& systemMediaTypes() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line "text/html html htm" gives two entries; emplace keeps the first type listed for an
      // extension.
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t->emplace(toLowerASCII(ext), type);
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::string systemMediaTypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  auto it = systemMediaTypes().find(toLowerASCII(ext));
  return it == systemMediaTypes().end() ? "" : it->second;
}

}  // namespace tv::platform
