// Older copies of knowledge pages, kept in the home folder outside every
// vault: one folder per (vault root, page id), the 20 newest copies, named
// by their UTC time to the nanosecond and the start of their digest. Copies
// are written through a descriptor of the history folder, atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "kb/page.h"
#include "kb/vault.h"

namespace tv::kb {

inline constexpr size_t kKBHistoryKeep = 20;
inline constexpr std::string_view kKBHistoryNote =
    "20 bản cũ gần nhất; ngoài nguồn Bot đọc. Muốn khôi phục, dùng nội dung bản cũ trong Sửa rồi lưu — bản hiện "
    "tại sẽ được lưu lại.";

// The history folder of page `id` of `vault` below the home folder `home`
// (relative: "kb-history/<key>"); creates nothing.
std::string kbHistoryRel(std::string_view id, const KBVault& vault);
std::string kbHistoryDir(const std::string& home, std::string_view id, const KBVault& vault);
// The file name of a copy of `bytes` made at `t`.
std::string kbHistoryName(Time t, std::string_view bytes);

// Copies `bytes` (the page file as it is) into the page's history and prunes
// it to 20 copies; a failed removal is only logged.
Error backupKBBytes(const std::string& home, std::string_view id, const KBVault& vault, std::string_view bytes,
                    Logger& log, Time now = Time::now());
// Reads the page file at `path` (at most 270,336 bytes) and copies it.
Error backupKBNode(const std::string& home, std::string_view id, const std::string& path, const KBVault& vault,
                   Logger& log);

// The newest copies (at most 20), parsed with `id`; a missing folder is none.
Result<std::vector<KBNode>> kbHistoryVersions(const std::string& home, std::string_view id, const KBVault& vault);

}  // namespace tv::kb
