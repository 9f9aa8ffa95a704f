// The memory-records routes as the command line calls them.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/client.h"
#include "memory/wire.h"
#include "store/mem_records.h"

namespace tv::memory {

// /memory-records?… with the query keys in name order; `before` and `limit`
// only when positive, `find` and `topic` only when non-empty, `project` always.
std::string memoryRecordsPath(const std::string& project, const std::string& topic, const std::string& find,
                              int64_t before, int64_t limit);

// GET memoryRecordsPath(...)
Result<memory::MemRecordList> listMemoryRecords(const ipc::Client& c, const Ctx& ctx, const std::string& project,
                                             const std::string& topic, const std::string& find, int64_t before,
                                             int64_t limit);
// POST /memory-records
Result<memory::MemRecordResponse> addMemoryRecord(const ipc::Client& c, const Ctx& ctx, const store::MemRecord& rec);

}  // namespace tv::memory
