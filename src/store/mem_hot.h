// Hot memory notes (mem_hot): short notes pinned to a branch of a project's
// memory, unsaved until they are consolidated into memory records. Notes are
// keyed by the project's id and creation time (one life of the project), so
// a rename keeps them and a project made again under the same id starts
// empty. The record is also the JSON record of the routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/codec.h"

namespace tv::store {

class Sql;

// Unsaved notes per project life; adding beyond is refused.
inline constexpr int64_t kHotMemoryMaxUnsaved = 100;
// Saved notes kept per project life after each addition (newest by id).
inline constexpr int64_t kHotMemoryKeepSaved = 100;
// Notes one listing returns (covers every note a project can hold).
inline constexpr int64_t kHotMemoryListLimit = 200;
// Record ids HotMemoryRecordIDs returns at most.
inline constexpr int64_t kHotMemoryRecordMatches = 5;

struct HotMemoryNote {
  int64_t id = 0;
  std::string project_id;
  std::string project_created_at;
  std::string session_created_at;  // a session note's session creation time, else empty
  std::string topic_id;
  std::string topic;
  std::string sid;
  std::string scope;  // "project" or "session"
  std::string author;
  std::string body;
  std::string created_at;  // short form
  std::vector<int64_t> record_ids;  // empty while unsaved
};

// Creates mem_hot and its index when missing (for databases that predate it).
Error ensureHotMemory(Sql& db);

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::HotMemoryNote>();
}  // namespace tv::ipc
