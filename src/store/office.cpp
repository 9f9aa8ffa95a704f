/*
 * Stores the office journal in SQLite as JSON payloads and reads it back in pages. Writers take
 * the store's connection, open a write transaction and pass their events to addOfficeEventsTx,
 * which checks, inserts and trims in one go, so the journal stays bounded after each commit.
 * Readers pass a seq cursor and get the newest rows above it, plus the bounds of what is left. The
 * epoch sits in a one-row table of its own, apart from the trimming.
 */
#include "store/office.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/settings.h"
#include "store/shortid.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::OfficeActor>() {
  using A = store::OfficeActor;
  static const RecordDesc d("OfficeActor", {field<&A::sid>("sid"), field<&A::created_at>("created_at"),
                                            field<&A::agent>("agent"), field<&A::project>("project"),
                                            field<&A::cwd>("cwd")});
  return d;
}

// These names are the keys inside the stored payloads, so renaming one also affects how rows
// already in the journal decode.
template <>
const RecordDesc& describe<store::OfficeEvent>() {
  using E = store::OfficeEvent;
  static const RecordDesc d("OfficeEvent",
                            {field<&E::speech>("speech", kOmitEmpty), field<&E::seq>("seq"), field<&E::key>("key"),
                             field<&E::kind>("kind"), field<&E::task_id>("task_id"), field<&E::revision>("revision"),
                             field<&E::attempt>("attempt"), object<&E::from>("from"), object<&E::to>("to"),
                             object<&E::subject>("subject"), field<&E::at>("at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// Both tables are also made here, so that a database whose create script
// predates them still works.
constexpr std::string_view kCreateEvents =
    "CREATE TABLE IF NOT EXISTS office_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_key TEXT NOT NULL UNIQUE, payload TEXT NOT NULL)";
// CHECK(id=1) on the primary key limits the table to a single row, which OfficeEventEpoch relies
// on.
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS office_event_meta (id INTEGER PRIMARY KEY CHECK(id=1), epoch TEXT NOT NULL)";

Error execNoArgs(Sql& db, std::string_view sql) {
  auto r = db.exec(sql);
  return r ? Error() : r.error();
}

}  // namespace

Error addOfficeEventsTx(Tx& tx, std::vector<OfficeEvent> events) {
  if (auto err = execNoArgs(tx, kCreateEvents); !err.ok()) return err;
  // A repeated key is skipped without an error. Only keys still in the table count, so a key whose
  // row was trimmed can be stored again.
  for (auto& ev : events) {
    if (ev.key.empty() || ev.key.size() > kOfficeKeyMax || ev.kind.empty() || ev.kind.size() > kOfficeKindMax) {
      return Error("invalid office event key or kind");
    }
    if (ev.at.isZero()) ev.at = Time::now().utc();
    // The row's seq is assigned by the insert below, so the payload carries 0 whatever the caller
    // passed.
    ev.seq = 0;
    std::string payload = ipc::encode(ev);
    if (payload.size() > kOfficePayloadMax) return Error("office event exceeds bound");
    auto r = tx.exec("INSERT INTO office_events(event_key, payload) VALUES(?, ?) ON CONFLICT(event_key) DO NOTHING",
                     ev.key, payload);
    if (!r) return r.error();
  }
  // Everything at or below the 1024th newest seq goes; nothing while fewer exist.
  auto r = tx.exec(
      "DELETE FROM office_events WHERE seq < "
      "(SELECT seq FROM office_events ORDER BY seq DESC LIMIT 1 OFFSET ?)",
      static_cast<int64_t>(kOfficeEventCap - 1));
  // With seqs 1 to 1030, offset 1023 picks seq 7, so 1 to 6 go and 1024 rows stay. With fewer than
  // 1024 rows the subquery is NULL, the comparison matches nothing, and no row is deleted.
  if (!r) return r.error();
  return {};
}

Error Office::AddOfficeEvent(OfficeEvent ev) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return tx.error();
  std::vector<OfficeEvent> one;
  one.push_back(std::move(ev));
  if (auto err = addOfficeEventsTx(*tx, std::move(one)); !err.ok()) return err;
  return tx->commit();
}

Error Office::SaveSettingWithOfficeEvents(std::string_view key, std::string_view value,
                                         std::vector<OfficeEvent> events) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return tx.error();
  // Setting and events share this transaction, so an event refused below also undoes the setting.
  if (auto err = SetSettingTx(*tx, key, value); !err.ok()) return err;
  if (auto err = addOfficeEventsTx(*tx, std::move(events)); !err.ok()) return err;
  return tx->commit();
}

Result<OfficeEventPage> Office::ListOfficeEvents(int64_t after, int64_t limit) {
  auto c = st_.lock();
  // Creating the table is a write, so it happens before the read transaction begins.
  if (auto err = execNoArgs(c, kCreateEvents); !err.ok()) return fail(err);
  // One read transaction covers both queries, so the bounds and the page describe the same state
  // of the journal.
  auto tx = c.beginRead();
  if (!tx) return fail(tx.error());
  OfficeEventPage page;
  {
    auto st = tx->queryRow("SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM office_events");
    if (!st) return fail(st.error());
    if (auto err = st->scan(page.min_seq, page.max_seq); !err.ok()) return fail(err);
  }
  // An out-of-range limit is replaced, not clamped: 0 and 1025 both become 64.
  if (limit < 1 || limit > static_cast<int64_t>(kOfficeEventCap)) limit = 64;
  {
    // The newest events after the cursor, not the oldest: a reader that fell
    // far behind sees the gap instead of replaying stale history.
    auto st = tx->query("SELECT seq, payload FROM office_events WHERE seq > ? ORDER BY seq DESC LIMIT ?", after,
                        limit);
    if (!st) return fail(st.error());
    auto events = st->all<OfficeEvent>([](const Row& row) -> Result<OfficeEvent> {
      int64_t seq = 0;
      std::string payload;
      if (auto e = row.scan(seq, payload); !e.ok()) return fail(e);
      OfficeEvent ev;
      if (auto e = ipc::decodeTextInto(payload, ev); !e.ok()) return fail(e);
      ev.seq = seq;
      return ev;
    });
    if (!events) return fail(events.error());
    page.events = std::move(*events);
  }
  if (auto err = tx->commit(); !err.ok()) return fail(err);
  // The query runs newest first. With seqs 1 to 200, after 0 and limit 64 it yields 200 down to
  // 137, turned here into 137 to 200.
  std::reverse(page.events.begin(), page.events.end());
  return page;
}

Result<std::string> Office::OfficeEventEpoch() {
  auto c = st_.lock();
  if (auto err = execNoArgs(c, kCreateMeta); !err.ok()) return fail(err);
  unsigned char raw[16];
  if (auto err = systemRandom(raw, sizeof raw); !err.ok()) return fail(err);
  std::string drawn = hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // A fresh value is drawn on each call, but only the first is kept: later inserts are ignored,
  // and the read below returns the stored one.
  auto r = c.exec("INSERT OR IGNORE INTO office_event_meta(id, epoch) VALUES(1, ?)", drawn);
  if (!r) return fail(r.error());
  auto st = c.queryRow("SELECT epoch FROM office_event_meta WHERE id = 1");
  if (!st) return fail(st.error());
  std::string epoch;
  if (auto err = st->scan(epoch); !err.ok()) return fail(err);
  return epoch;
}

}  // namespace tv::store
