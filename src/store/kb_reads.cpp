/*
 * Keeps the evidence of knowledge-base lookups as JSON payloads in kb_read, with the operation,
 * session and time repeated as columns for SQL to use. The record descriptions at the top name the
 * JSON fields for the encoding on save and the decoding on read. A save validates and encodes
 * before it takes the connection, then writes and trims in one transaction. A read picks rows by
 * one column, decodes each payload and puts the row id into the record.
 */
#include "store/kb_reads.h"

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

using store::KBExcerpt;
using store::KBRead;

template <>
const RecordDesc& describe<KBExcerpt>() {
  using E = KBExcerpt;
  static const RecordDesc d("KBExcerpt", {field<&E::path>("path"), field<&E::text>("text"),
                                          field<&E::warning>("warning", kOmitEmpty), field<&E::sha256>("sha256"),
                                          field<&E::included>("included")});
  return d;
}

template <>
const RecordDesc& describe<KBRead>() {
  using R = KBRead;
  static const RecordDesc d(
      "KBRead",
      {field<&R::id>("id"), field<&R::operation_id>("operation_id", kOmitEmpty), field<&R::sid>("sid"),
       field<&R::project>("project", kOmitEmpty), field<&R::channel>("channel"), field<&R::outcome>("outcome"),
       field<&R::delivery>("delivery"), field<&R::reason>("reason"), field<&R::terms>("terms"),
       field<&R::roots>("roots"), field<&R::unreachable>("unreachable", kOmitEmpty),
       list<&R::excerpts>("excerpts"), field<&R::created_at>("created_at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

Error KbReads::SaveKBRead(store::KBRead record) {
  if (trimSpace(record.sid).empty() || record.excerpts.size() > kKBReadExcerptsMax) {
    return Error("invalid KB read snapshot");
  }
  // Filled before the encoding, so that the payload and the created_at column of a new row carry
  // the same time.
  if (record.created_at.isZero()) record.created_at = Time::now().utc();
  // The row id is not known yet and a caller's value would be misleading in the payload; KBReads
  // sets the id from the row.
  record.id = 0;
  std::string payload = ipc::encode(record);
  if (payload.size() > kKBReadPayloadMax) return errorf("KB read snapshot exceeds {} bytes", kKBReadPayloadMax);

  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return tx.error();
  // One statement decides between insert and replace, so two deliveries of
  // one operation racing each other leave the first one stored. Only a
  // "prepared" row is replaced, and only its payload.
  auto r = tx->exec(
      "INSERT INTO kb_read(operation_id, sid, payload, created_at) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(operation_id) WHERE operation_id <> '' DO UPDATE SET payload = excluded.payload "
      "WHERE json_extract(kb_read.payload, '$.delivery') = 'prepared'",
      record.operation_id, record.sid, payload, ts(record.created_at));
  if (!r) return r.error();
  // The subquery skips the newest 2000 ids and yields the next one, which goes together with
  // everything older. With 2000 rows or fewer it yields NULL, the comparison is never true and
  // nothing is deleted.
  r = tx->exec("DELETE FROM kb_read WHERE id <= (SELECT id FROM kb_read ORDER BY id DESC LIMIT 1 OFFSET ?)",
               kKBReadRowsKept);
  if (!r) return r.error();
  return tx->commit();
}

Result<std::vector<store::KBRead>> KbReads::KBReads(std::string_view sid, std::string_view operation_id) {
  // The two tests are equal when both scopes are given as well as when neither is, so one
  // comparison refuses both cases.
  if (sid.empty() == operation_id.empty()) return fail(Error("one KB history scope is required"));
  const bool by_session = !sid.empty();
  auto c = st_.lock();
  auto st = by_session ? c.query("SELECT id, payload FROM kb_read WHERE sid = ? ORDER BY id DESC LIMIT ?", sid,
                                 kKBReadsListed)
                       : c.query("SELECT id, payload FROM kb_read WHERE operation_id = ? ORDER BY id DESC LIMIT ?",
                                 operation_id, kKBReadsListed);
  if (!st) return fail(st.error());
  return st->all<store::KBRead>([](const Row& row) -> Result<store::KBRead> {
    int64_t id = 0;
    std::string payload;
    if (auto e = row.scan(id, payload); !e.ok()) return fail(e);
    store::KBRead rec;
    if (auto e = ipc::decodeTextInto(payload, rec); !e.ok()) return fail(e);
    rec.id = id;
    return rec;
  });
}

}  // namespace tv::store
