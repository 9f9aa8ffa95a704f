// Evidence copies of chat media before a moderation delete: the message's
// cached file is copied into the home folder's "zalo-deleted/<account
// key>/<thread key>/" under "<ledger row id>-<evidence name>", with its
// SHA-256, complete and flushed or not at all. The daemon never removes them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "store/zalo_inbox.h"

namespace tv::zalo {

struct ZcaEvidence {
  std::string path;    // empty: no evidence (no media, or the file is gone)
  std::string sha256;  // 64 lowercase hex digits
};

// "<stem>.<extension>" from the message id and the media path.
std::string zcaEvidenceName(std::string_view msg_id, std::string_view media_path);

// The evidence of the inbox row `target` for ledger row `row_id`, copied
// under `home` within `max_bytes`.
Result<ZcaEvidence> saveZcaDeleteEvidence(const std::string& home, Logger& log, int64_t row_id,
                                          const store::ZaloInboxMessage& target, int64_t max_bytes);
// Copies `source`, which must still be the file `examined` describes (taken
// without following links), to `dest` through a temporary file.
Result<ZcaEvidence> copyZcaEvidence(const std::string& source, const struct stat& examined, const std::string& dest,
                                    int64_t limit);

}  // namespace tv::zalo
