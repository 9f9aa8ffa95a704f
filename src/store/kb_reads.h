// Evidence of knowledge-base lookups made for chat sessions (kb_read): one
// JSON document (store::KBRead) per lookup, at most one per operation. A row of
// an operation is written "prepared" and replaced once by its delivery
// result; later records for it are dropped. The table keeps its newest rows.
#pragma once

#include <cstddef>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"

namespace tv::store {

// One passage found by a lookup.
struct KBExcerpt {
  std::string path;
  std::string text;
  std::string warning;
  std::string sha256;  // of the text, 64 lower-case hex digits
  bool included = false;  // whether it occurs in what the agent received
};

// The evidence of one knowledge-base lookup for a chat session.
struct KBRead {
  int64_t id = 0;  // 0 in the stored payload; the row id on reading
  std::string operation_id;
  std::string sid;
  std::string project;
  std::string channel;   // "zalo_batch", "query_hook" or "check"
  std::string outcome;   // "served", "dry", "noterms", "novault", "unreachable"
  std::string delivery;  // "prepared", "delivered", "unknown", "not_delivered", "returned", "preview"
  std::string reason;
  ipc::StringList terms;  // null when empty
  ipc::StringList roots;  // null when empty
  std::vector<std::string> unreachable;
  std::vector<KBExcerpt> excerpts;  // at most 8, in retrieval order
  Time created_at;
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::KBExcerpt>();
template <>
const RecordDesc& describe<store::KBRead>();

}  // namespace tv::ipc

namespace tv::store {

class Store;

inline constexpr size_t kKBReadExcerptsMax = 8;
inline constexpr size_t kKBReadPayloadMax = 24576;
inline constexpr int64_t kKBReadRowsKept = 2000;
inline constexpr int64_t kKBReadsListed = 20;

// The table group of the knowledge-base read evidence (kb_read): a light view
// over a store's connection that holds only the store, made where it is used
// (`store::KbReads(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class KbReads {
 public:
  explicit KbReads(Store& st) : st_(st) {}

  // (failures come back without a wrapping phrase)

  // Validates ("invalid KB read snapshot": blank sid, more than 8 excerpts),
  // fills a zero time and stores the record; for an operation that already
  // has a row it replaces only a "prepared" one. Keeps the newest 2000 rows.
  Error SaveKBRead(store::KBRead record);
  // The newest 20 records of one session or of one operation (exactly one of
  // the two non-empty, else "one KB history scope is required"), newest first.
  Result<std::vector<store::KBRead>> KBReads(std::string_view sid, std::string_view operation_id);

 private:
  Store& st_;
};

}  // namespace tv::store
