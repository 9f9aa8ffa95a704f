// Which saved chat attachments the gateway agent may read as text.
#pragma once

#include <string_view>

namespace tv::zalo {

// On the type's part before any ";", trimmed and lower-cased: longer than
// four characters and beginning with "text/", or application/csv, json or
// ld+json.
bool zcaTextAttachmentMIME(std::string_view mime);
// The text types, and the Word (docx) and Excel (xlsx) documents.
bool zcaInspectableAttachmentMIME(std::string_view mime);

}  // namespace tv::zalo
