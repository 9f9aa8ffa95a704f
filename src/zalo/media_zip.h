// A ZIP archive held in memory, read from its central directory (libarchive,
// opened on first use), for the media format check and the Office text reader.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

namespace tv::zalo {

struct ZcaZipFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ZcaZip = std::unique_ptr<archive, ZcaZipFree>;

// A reader over `data`, which must outlive it; null when the bytes cannot be
// opened as a ZIP archive.
ZcaZip openZcaZip(std::string_view data);

}  // namespace tv::zalo
