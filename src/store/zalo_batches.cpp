/*
 * Moves a batch row through its states and reads batches back by id, by inbox message or by age.
 * The updates act on rows still 'open', so a closed batch keeps its sent count and its first
 * done_at. Queries that order or compare creation times pass them through fixed_ts, which the
 * connection must have registered.
 */
#include "store/zalo_batches.h"

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::store {

// The count decides what start-up settlement does with a batch left open: above zero, its inbox
// messages are marked done and its operation ends as "sent" instead of "no_reply".
Error ZaloBatches::MarkZaloBatchSent(std::string_view batch_id) {
  auto c = st_.lock();
  auto r = c.exec("UPDATE zalo_batch SET sent = sent + 1 WHERE id = ? AND state = 'open'", batch_id);
  if (!r) return wrap(r.error(), "mark zalo batch {} sent", batch_id);
  return {};
}

Error ZaloBatches::CloseZaloBatch(std::string_view batch_id) {
  auto c = st_.lock();
  auto r = c.exec("UPDATE zalo_batch SET state = 'done', done_at = ? WHERE id = ? AND state = 'open'",
                  tsShort(Time::now()), batch_id);
  if (!r) return wrap(r.error(), "close zalo batch {}", batch_id);
  return {};
}

// Strict reading: a creation time that does not parse, or a non-empty closing time that does not,
// fails the call. ZaloBatchForInboxMessage gives the zero time instead.
Result<ZaloBatch> ZaloBatches::ZaloBatch(std::string_view batch_id) {
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT id, sid, slot_id, account_id, thread_id, msg_ids, state, sent, created_at, done_at FROM zalo_batch "
      "WHERE id = ?",
      batch_id);
  if (!st) return fail(st.error());
  struct ZaloBatch b;
  std::string ids, created, done;
  if (auto err = st->scan(b.id, b.sid, b.slot_id, b.account_id, b.thread_id, ids, b.state, b.sent, created, done); !err.ok()) {
    return fail(err);
  }
  b.msg_ids = splitMsgIDs(ids);
  auto t = parseTime(created);
  if (!t) return fail(t.error());
  b.created_at = *t;
  // An open batch is stored with an empty done_at, which is no error and leaves the zero time.
  if (!done.empty()) {
    auto d = parseTime(done);
    if (!d) return fail(d.error());
    b.done_at = *d;
  }
  return b;
}

Result<std::optional<ZaloBatch>> ZaloBatches::ZaloBatchForInboxMessage(std::string_view account_id,
                                                                 std::string_view thread_id,
                                                                 std::string_view msg_id) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id), msg = trimmed(msg_id);
  if (account.empty() || thread.empty() || msg.empty()) return std::optional<struct ZaloBatch>();
  auto c = st_.lock();
  // The format call inserts only the constant match condition; the ids are bound, with the message
  // id third. For msg_ids "12,345" the condition searches ",12,345,", so 345 matches and 45 does
  // not. Plain text order would put "05:06:07.08Z" before "05:06:07Z", since "." sorts below "Z";
  // fixed_ts restores time order, and id settles ties.
  auto st = c.queryRow(fmt::format("SELECT id, sid, slot_id, account_id, thread_id, msg_ids, state, sent, created_at, "
                                   "done_at FROM zalo_batch WHERE account_id = ? AND thread_id = ? AND {} "
                                   "ORDER BY fixed_ts(created_at) DESC, id DESC LIMIT 1",
                                   kMsgIDElementMatch),
                       account, thread, msg);
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::optional<struct ZaloBatch>();
    return fail(wrap(st.error(), "find Zalo batch for inbox message"));
  }
  struct ZaloBatch b;
  std::string ids, created, done;
  if (auto err = st->scan(b.id, b.sid, b.slot_id, b.account_id, b.thread_id, ids, b.state, b.sent, created, done); !err.ok()) {
    return fail(wrap(err, "find Zalo batch for inbox message"));
  }
  b.msg_ids = splitMsgIDsClean(ids);
  b.created_at = parseTimeOrZero(created);
  b.done_at = parseTimeOrZero(done);
  return std::optional<struct ZaloBatch>(std::move(b));
}

Result<std::vector<ZaloBatch>> ZaloBatches::StaleOpenZaloBatches(const Time& opened_before) {
  auto c = st_.lock();
  // The bound is exclusive: a batch opened exactly at that instant is not returned. The creation
  // time is used for filtering and order but not selected, so created_at stays at its default in
  // the results.
  auto st = c.query(
      "SELECT id, sid, slot_id, account_id, thread_id, msg_ids, sent FROM zalo_batch "
      "WHERE state = 'open' AND fixed_ts(created_at) < ? ORDER BY fixed_ts(created_at), id",
      ts(opened_before));
  return collectRows<struct ZaloBatch>(
      std::move(st), "read stale zalo batches", "read stale zalo batches", [](const Row& row) -> Result<struct ZaloBatch> {
        struct ZaloBatch b;
        std::string ids;
        if (auto e = row.scan(b.id, b.sid, b.slot_id, b.account_id, b.thread_id, ids, b.sent); !e.ok()) {
          return fail(wrap(e, "scan stale zalo batch"));
        }
        b.msg_ids = splitMsgIDsClean(ids);
        b.state = "open";
        return b;
      });
}

}  // namespace tv::store
