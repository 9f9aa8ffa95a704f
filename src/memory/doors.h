// The texts the agents' memory doors answer with, and the small readers the
// memory routes share: ids in a path, the record query of a URL, and times
// shown to agents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "http/exchange.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/mem_topics.h"

namespace tv::memory {

// A decimal 64-bit integer making up the whole text.
std::optional<int64_t> decimalID(std::string_view text);

// `t` in the daemon's local time zone (TZ, else /etc/localtime) as
// dd/mm/yyyy hh:mm.
std::string agentTime(const Time& t);

// The record query of the parameters topic, find, limit (1..2000, else 200)
// and before (above 0, else 0), each its first value trimmed; project, flags
// and readable branches left for the caller.
store::MemQuery memQueryFromURL(const http::Exchange& ex);

// Entries listings stop adding records once their text holds this many bytes.
inline constexpr size_t kMemEntriesBound = 64 * 1024;

// "LUẬT ĐỌC" lines of the wanted branches, in tree order.
void writeMemReadRules(std::string& out, const std::vector<store::MemRecord>& records, const store::MemQuery& q,
                       const std::vector<store::MemTopic>& tree);
// The records listing an agent reads: scope, read rules, records newest
// first within the 64 KiB bound, and the notes that follow them.
std::string memEntriesText(const std::vector<store::MemRecord>& records, const store::MemQuery& q,
                           const std::vector<store::MemTopic>& tree);
// The SNAP block of the branches with snap_on and a summary.
std::string memSnapText(const std::map<std::string, store::MemSnap>& snaps, const store::MemQuery& q,
                        const std::vector<store::MemTopic>& tree);

}  // namespace tv::memory
