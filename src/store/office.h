// The office journal: a short append-only list of events that the office view
// replays by cursor, with an epoch that tells one database's journal from
// another's. Kinds and fields are the office view's; the store keeps the
// newest kOfficeEventCap events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

class Tx;

inline constexpr size_t kOfficeEventCap = 1024;
inline constexpr size_t kOfficeKeyMax = 512;
inline constexpr size_t kOfficeKindMax = 64;
inline constexpr size_t kOfficePayloadMax = 8192;

// A session as an actor of an event; an empty sid stands for nobody.
struct OfficeActor {
  std::string sid;
  Time created_at;  // the session's creation time
  std::string agent;
  std::string project;
  std::string cwd;
};

// One journal event, stored as its JSON form (with seq 0).
struct OfficeEvent {
  std::string speech;
  int64_t seq = 0;  // set from the row on reading
  std::string key;  // 1..512 bytes; a repeated key is not stored again
  std::string kind;  // 1..64 bytes
  std::string task_id;
  int64_t revision = 0;
  int64_t attempt = 0;
  OfficeActor from;
  OfficeActor to;
  OfficeActor subject;
  Time at;  // zero: the time of the write
};

// One page of the journal: events in ascending seq, and the smallest and
// largest seq present (both 0 for an empty journal).
struct OfficeEventPage {
  std::vector<OfficeEvent> events;
  int64_t min_seq = 0;
  int64_t max_seq = 0;
};

// Appends the events inside the caller's transaction, then trims the journal
// to its newest kOfficeEventCap rows. Refuses the whole list on the first bad
// key or kind ("invalid office event key or kind") or oversized payload
// ("office event exceeds bound"); the caller's rollback then keeps none.
Error addOfficeEventsTx(Tx& tx, std::vector<OfficeEvent> events);

// The table group of the office event journal: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::Office(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Office {
 public:
  explicit Office(Store& st) : st_(st) {}

  // Appends one event in its own transaction (see addOfficeEventsTx).
  Error AddOfficeEvent(struct OfficeEvent ev);
  // Writes the setting (as SetSettingTx) and appends the events in one
  // transaction: both land or neither does.
  Error SaveSettingWithOfficeEvents(std::string_view key, std::string_view value, std::vector<struct OfficeEvent> events);
  // The newest `limit` events with seq above `after` (limit outside 1..1024
  // means 64), in ascending seq, with the journal's smallest and largest seq.
  Result<struct OfficeEventPage> ListOfficeEvents(int64_t after, int64_t limit);
  // 32 lower-case hex digits, drawn once per database file.
  Result<std::string> OfficeEventEpoch();

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::OfficeActor>();
template <>
const RecordDesc& describe<store::OfficeEvent>();
}  // namespace tv::ipc
