// Serving file content: one routine for bytes held in memory (the embedded
// portal tree) and, later, files read from disk. It answers conditional
// requests (If-None-Match against the ETag the caller set, If-Modified-Since
// against a modification time when one is given), one byte range (206; an
// unsatisfiable one 416; several ranges get the whole body), If-Range, and
// HEAD (Content-Length, no body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "http/request.h"

namespace tv::http {

// The content type of a file name by its extension, from the small table of
// the kinds the portal serves; "application/octet-stream" for the rest.
std::string_view contentTypeFor(std::string_view name);

// Writes `data` as the reply to `r`. Headers the caller set beforehand
// (ETag, Content-Type, Cache-Control) are kept; Content-Type, when unset, comes
// from `name`. `mod_time` (whole seconds count) sets Last-Modified.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                  std::optional<Time> mod_time = std::nullopt);

// Reads up to `n` bytes at `offset` of a content into `buf`; 0 before the
// end means the content shrank.
using ContentReader = std::function<Result<std::size_t>(uint64_t offset, char* buf, std::size_t n)>;

// The same for content of `size` bytes read piece by piece (a file streamed
// from its descriptor); only the bytes the reply carries are read.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, uint64_t size,
                  const ContentReader& read, std::optional<Time> mod_time = std::nullopt);

// The HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT") and its reader.
std::string httpDate(const Time& t);
std::optional<Time> parseHTTPDate(std::string_view s);

// One entry of a file tree: a file's bytes or a folder.
struct TreeEntry {
  bool dir = false;
  std::string_view data;               // a file's bytes, alive as long as the tree
  std::optional<Time> mod_time;
};

// A read-only file tree addressed by clean relative paths without a leading
// slash ("" is the root). open() fails with ErrNotExist for a missing path.
class FileTree {
 public:
  virtual ~FileTree() = default;
  virtual Result<TreeEntry> open(std::string_view path) const = 0;
};

// A static file server over `tree` for `path` (already stripped of the
// route's prefix). A folder is redirected to its slash form and served by its
// index.html; a missing path answers 404; the content goes out through
// serveContent.
void serveFileTree(ResponseWriter& w, const Request& r, const FileTree& tree, std::string_view path);

}  // namespace tv::http
