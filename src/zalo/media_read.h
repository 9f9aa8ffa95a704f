// The built-in agent's reading of a Zalo batch's cached media: the text of a
// claimed attachment and the images behind a claimed vision ticket. Both
// re-check that the file is still the one the daemon downloaded into that
// conversation's folder (the folder chain without links, an owned name
// directly in the folder, a regular file of the recorded size) and read
// within fixed limits. What they give is untrusted chat content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zalo/turn_book.h"
#include "zalo/wire.h"

namespace tv::zalo {

inline constexpr int64_t kZcaReadFileMax = 8 << 20;       // a document, as recorded at download
inline constexpr size_t kZcaTextMax = 256 << 10;          // text returned, one Office part
inline constexpr int64_t kZcaImageMax = 8 << 20;          // one image
inline constexpr int64_t kZcaImagesTotalMax = 8 << 20;    // all images of one ticket
inline constexpr size_t kZcaImagesPerTicket = 3;

// image/gif, image/png, image/jpeg or image/webp (trimmed, any case).
bool zcaVisionMIME(std::string_view mime);

// media root / account key / thread key, or "thư mục media Zalo không an
// toàn" when that would leave the media root.
Result<std::string> zcaVisionMediaDir(const std::string& project, std::string_view account_id,
                                      std::string_view thread_id);
// The project's ".tellvane", the media root, the account folder and `dir`,
// each a real folder (no link).
Error zcaVisionMediaDirIsSafe(const std::string& project, const std::string& dir);

struct ZcaAttachmentText {
  std::string kind;  // "text"
  std::string text;
};
Result<ZcaAttachmentText> readZcaAttachment(const std::string& project, std::string_view account_id,
                                            std::string_view thread_id, const ZcaMessage& m);
Result<std::string> extractZcaAttachmentText(std::string_view mime, std::string_view data);
// The text of the chosen entries of an Office (ZIP) file, in name order.
Result<std::string> extractZcaZipXML(std::string_view data, const std::function<bool(std::string_view)>& choose);
// The character data of one XML document, each piece trimmed, joined by one
// space; no DTD entities, nothing external.
Result<std::string> zcaXMLText(std::string_view xml);

struct ZcaVisionImage {
  std::string mime;  // lower case
  std::string data;
  int64_t size = 0;
};
Result<ZcaVisionImage> readZcaVisionImage(const std::string& dir, const ZcaMessage& m);
// The images of a claimed batch (at most 3, 8 MiB together) for the project
// at `project` (absolute); any refusal gives no image at all.
Result<std::vector<ZcaVisionImage>> zcaVisionImagesOfBatch(const std::string& project, const ZcaTurn& batch);

}  // namespace tv::zalo
