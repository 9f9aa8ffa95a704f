/*
 * Turns memory-record lookups and additions into calls on the caller's ipc::Client. The list call
 * takes its path from the query builder, while the add call posts the record itself as the body.
 * Both hand back the client's Result unchanged, failures included.
 */
#include "memory/client.h"

#include <vector>

#include "memory/wire.h"
#include "store/mem_records.h"

namespace tv::memory {

// Project "a" with limit 5 and nothing else gives /memory-records?limit=5&project=a. Text values
// are escaped so that a "&" inside find cannot start a new key.
std::string memoryRecordsPath(const std::string& project, const std::string& topic, const std::string& find,
                              int64_t before, int64_t limit) {
  std::vector<std::string> q;
  if (before > 0) q.push_back("before=" + std::to_string(before));
  if (!find.empty()) q.push_back("find=" + ipc::escapeQuery(find));
  if (limit > 0) q.push_back("limit=" + std::to_string(limit));
  q.push_back("project=" + ipc::escapeQuery(project));
  if (!topic.empty()) q.push_back("topic=" + ipc::escapeQuery(topic));
  std::string out = "/memory-records?";
  for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "") + q[i];
  return out;
}

Result<memory::MemRecordList> listMemoryRecords(const ipc::Client& c, const Ctx& ctx, const std::string& project,
                                             const std::string& topic, const std::string& find, int64_t before,
                                             int64_t limit) {
  return c.call<memory::MemRecordList>(ctx, "GET", memoryRecordsPath(project, topic, find, before, limit));
}

Result<memory::MemRecordResponse> addMemoryRecord(const ipc::Client& c, const Ctx& ctx, const store::MemRecord& rec) {
  return c.call<memory::MemRecordResponse>(ctx, "POST", "/memory-records", &rec);
}

}  // namespace tv::memory
