// Hot memory notes (mem_hot): short notes pinned to a branch of a project's
// memory, unsaved until they are consolidated into memory records. Notes are
// keyed by the project's id and creation time (one life of the project), so
// a rename keeps them and a project made again under the same id starts
// empty. The record is also the JSON record of the routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"
#include "store/mem_records.h"

namespace tv::store {

class Store;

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

// The table group of hot memory notes: a light view over a store's connection
// that holds only the store, made where it is used
// (`store::MemHot(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class MemHot {
 public:
  explicit MemHot(Store& st) : st_(st) {}

  // Record and caps in mem_hot.h. Notes are keyed by the project's id and
  // creation time, so one life of a project sees only its own notes.

  // Adds an unsaved note (refused at 100 unsaved) and trims the project's
  // saved notes to the newest 100, in one transaction.
  Result<struct HotMemoryNote> AddHotMemory(struct HotMemoryNote note);
  // The project's notes, newest first, at most 200.
  Result<std::vector<struct HotMemoryNote>> HotMemory(std::string_view project_id,
                                                      std::string_view project_created_at);
  // Marks an unsaved note as saved with the records it became; any other
  // state: "ghi nhớ đã thay đổi; đọc lại danh sách".
  Error AcceptHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at,
                        const std::vector<int64_t>& record_ids);
  // Ids (ascending, at most 5) of live records equal to `record` in project,
  // batch, topic, prompt, answer and sid.
  Result<std::vector<int64_t>> HotMemoryRecordIDs(const store::MemRecord& record);
  // Deletes the note, saved or not; ErrNotFound itself when it is not there.
  Error DeleteHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::HotMemoryNote>();
}  // namespace tv::ipc
