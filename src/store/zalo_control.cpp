/*
 * Switches Zalo threads between bot and operator, keeps a ledger of message deletions, and looks
 * up which session or threads a message id belongs to. A deletion goes through the ledger in
 * steps: ReserveZaloDeletion checks the guard and the limits, writes a pending row and returns its
 * id; AttachZaloDeletionEvidence can fill in the evidence by that id; FinishZaloDeletion then
 * settles the state. The state left in the row decides whether the same message may be reserved
 * again. Takeover state lives in one row per thread with an event log beside it, and a switch also
 * changes the thread's pending inbox messages.
 */
#include "store/zalo_control.h"

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::ZaloControl>() {
  using R = store::ZaloControl;
  // Built on the first call and kept, because the returned reference has to outlive the call. The
  // strings are the names on the wire, so renaming a member leaves the record format alone while
  // changing a string does not.
  static const RecordDesc d("ZaloControl", {field<&R::human>("human"), field<&R::changed_at>("changed_at"),
                                            field<&R::taken_at>("taken_at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

const Error ErrZaloDeletionDone = Error::sentinel("tin này đã được xoá trước đó");
// Covers both pending and unknown rows, where the message may or may not be gone. Settling the row
// as failed through FinishZaloDeletion opens the message for a new reservation.
const Error ErrZaloDeletionUnsettled = Error::sentinel("tin này đang có một lượt xoá chưa rõ kết quả; người trực cần đối soát sổ xoá");

namespace {

// Works on the caller's connection and takes no lock itself, so that SetZaloControl can read and
// then write under a single lock. A thread without a row is no error and gives the zero value.
Result<ZaloControl> readControl(Sql& db, std::string_view account_id, std::string_view thread_id) {
  auto st = db.queryRow("SELECT human, changed_at, taken_at FROM zalo_control WHERE account_id = ? AND thread_id = ?",
                        account_id, thread_id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return ZaloControl{};
    return fail(st.error());
  }
  ZaloControl z;
  std::string changed, taken;
  if (auto err = st->scan(z.human, changed, taken); !err.ok()) return fail(err);
  // A stored time that does not parse fails the whole read, unlike in the inbox and history
  // readers, which turn it into the zero time.
  auto c = parseTime(changed);
  if (!c) return fail(c.error());
  auto t = parseTime(taken);
  if (!t) return fail(t.error());
  z.changed_at = *c;
  z.taken_at = *t;
  return z;
}

// Fails with the limit error when the scope already holds `max` rows inside the window.
Error checkDeletionLimit(Tx& tx, const ZaloDeletion& d, const ZaloDeletionLimit& limit, const Time& now) {
  // A max or window that is not positive switches the limit off. A max of 0 therefore lets every
  // reservation through and does not forbid deleting.
  if (limit.max <= 0 || limit.window.count() <= 0) return {};
  // The bound is written by ts, as created_at is, so comparing the texts compares the times. The
  // comparison is strict: a row created exactly one window ago no longer counts.
  std::string since = ts(now.add(-limit.window));
  // Every row of the scope inside the window, failed attempts included.
  auto inWindow = [&](std::string_view select, std::string_view tail, auto... extra) {
    // The two branches differ only in the thread condition. Extra arguments are bound after
    // `since`, so placeholders in `tail` have to come last in the statement.
    return limit.per_thread
               ? tx.queryRow(fmt::format("SELECT {} FROM zalo_deletion WHERE account_id = ? AND thread_id = ? AND "
                                         "created_at > ?{}",
                                         select, tail),
                             d.account_id, d.thread_id, since, extra...)
               : tx.queryRow(fmt::format("SELECT {} FROM zalo_deletion WHERE account_id = ? AND created_at > ?{}",
                                         select, tail),
                             d.account_id, since, extra...);
  };
  auto st = inWindow("COUNT(*)", "");
  int64_t count = 0;
  Error err = st ? st->scan(count) : st.error();
  if (!err.ok()) return wrap(err, "đếm lượt xoá");
  // The count is taken before the new row is inserted, so reaching max already refuses. With max
  // 3, a count of 2 passes and becomes 3, and a count of 3 is refused.
  if (count < limit.max) return {};

  // Once the row at position count-max has left the window, the count is below max.
  Time retry = now.add(limit.window).utc();
  // Rows run oldest first and OFFSET starts at 0. With max 3 and 5 rows the offset is 2, the third
  // oldest row; once it leaves the window 2 rows remain and one more fits. If this row or its time
  // cannot be read, the retry time stays a full window from now.
  auto row = inWindow("created_at", " ORDER BY created_at, id LIMIT 1 OFFSET ?", count - limit.max);
  if (row) {
    if (auto t = parseTime(row->row().text(0))) retry = t->add(limit.window).utc();
  }
  ZaloDeletionLimitError le{limit, count, retry};
  return Error::withPayload(le.message(), le);
}

}  // namespace


// Prints the count before the max, so 5/3 means five rows against a limit of three. The count can
// exceed max, because the limits come with each call and earlier rows may have been reserved under
// others.
std::string ZaloDeletionLimitError::message() const {
  return fmt::format("đã chạm trần xoá của {}: {}/{} lượt trong {}; thử lại sau {}",
                     limit.per_thread ? "hội thoại" : "tài khoản", count, limit.max, goDuration(limit.window),
                     formatRFC3339(retry_at.utc()));
}

Result<ZaloControl> ZaloControls::ZaloControl(std::string_view account_id, std::string_view thread_id) {
  auto c = st_.lock();
  return readControl(c, account_id, thread_id);
}

// The pending messages are handed to the operator on a switch in either direction, so giving the
// thread back to the bot does not leave it the messages that were waiting before.
Result<ZaloControl> ZaloControls::SetZaloControl(std::string_view account_id, std::string_view thread_id, bool human) {
  auto c = st_.lock();
  auto cur = readControl(c, account_id, thread_id);
  if (!cur) return cur;
  // Asking for the current state writes nothing, so changed_at and the event log record real
  // switches only. Setting false on a thread without a row also ends here and creates no row.
  if (cur->human == human) return cur;
  Time now = Time::now().utc();
  // taken_at moves only on a takeover and survives the handback. Taken over at 10:00 and given
  // back at 10:30, the thread has changed_at 10:30 and taken_at 10:00.
  struct ZaloControl next {human, now, human ? now : cur->taken_at};
  std::string at = ts(now);
  auto tx = c.beginWrite();
  if (!tx) return fail(tx.error());
  // This row holds only the latest state and is overwritten by the next switch; the sequence of
  // switches is kept by the event insert below.
  auto r = tx->exec(
      "INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(account_id, thread_id) DO UPDATE SET human = excluded.human, changed_at = excluded.changed_at, "
      "taken_at = excluded.taken_at",
      account_id, thread_id, human, at, ts(next.taken_at));
  if (!r) return fail(r.error());
  r = tx->exec("INSERT INTO zalo_control_event(account_id, thread_id, human, created_at) VALUES(?, ?, ?, ?)",
               account_id, thread_id, human, at);
  if (!r) return fail(r.error());
  // Messages still waiting when the thread changes hands belong to the
  // operator. The inbox stamps are short-form text: compare on the instant.
  r = tx->exec(
      "UPDATE zalo_inbox_message SET state = 'human', updated_at = ? WHERE account_id = ? AND thread_id = ? AND "
      "state = 'pending' AND fixed_ts(created_at) <= ?",
      at, account_id, thread_id, at);
  if (!r) return fail(r.error());
  if (auto err = tx->commit(); !err.ok()) return fail(err);
  return next;
}

// Only the ids and the reason of `d` are trimmed; the other texts are stored as given. Its id,
// state, error, created_at and updated_at are ignored, since a new row starts as pending with an
// empty error and both stamps at `now`. The limit windows are measured from the same `now`.
Result<int64_t> ZaloControls::ReserveZaloDeletion(ZaloDeletion d, const std::vector<ZaloDeletionLimit>& limits,
                                           const Time& now) {
  // Trimming comes before the checks and the guard because the guard matches ids exactly: " 12"
  // and "12" must meet the same row.
  d.account_id = trimmed(d.account_id);
  d.thread_id = trimmed(d.thread_id);
  d.msg_id = trimmed(d.msg_id);
  d.reason = trimmed(d.reason);
  if (d.account_id.empty() || d.thread_id.empty() || d.msg_id.empty()) {
    return fail(Error("sổ xoá cần đủ tài khoản, hội thoại và mã tin"));
  }
  if (d.reason.empty()) return fail(Error("sổ xoá cần lý do"));

  // The lock is held from the guard to the commit, so two reservations of one message through this
  // store cannot both pass the guard.
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin zalo deletion"));
  // A failed row is not in the list, so a failed deletion can be tried again, though it still
  // counts towards the limits. Among blocking rows the newest decides which error is returned.
  auto guard = tx->queryRow(
      "SELECT state FROM zalo_deletion WHERE account_id = ? AND thread_id = ? AND msg_id = ? AND "
      "state IN ('deleted', 'pending', 'unknown') ORDER BY id DESC LIMIT 1",
      d.account_id, d.thread_id, d.msg_id);
  if (guard) {
    std::string state = guard->row().text(0);
    return fail(state == kZaloDeletionDeleted ? ErrZaloDeletionDone : ErrZaloDeletionUnsettled);
  }
  // No matching row is the case that may go on. Any other error has to stop here, since continuing
  // would reserve without the guard.
  if (!guard.error().is(ErrNoRows)) {
    return fail(wrap(guard.error(), "đọc sổ xoá của tin {}", d.msg_id));
  }
  // The first limit reached ends the loop, so the retry time in its error says nothing about
  // limits later in the list.
  for (const auto& limit : limits) {
    if (auto err = checkDeletionLimit(*tx, d, limit, now); !err.ok()) return fail(err);
  }
  std::string at = ts(now);
  // An unknown message time is stored as empty text rather than as a zero time.
  auto r = tx->exec(
      "INSERT INTO zalo_deletion(account_id, slot_id, thread_id, msg_id, cli_msg_id, from_uid, from_name, group_name, "
      "batch_id, sid, reason, text, media_url, media_kind, media_title, media_path, media_type, media_size, "
      "evidence_path, evidence_sha256, message_at, state, error, created_at, updated_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', '', ?, ?)",
      d.account_id, d.slot_id, d.thread_id, d.msg_id, d.cli_msg_id, d.from_uid, d.from_name, d.group_name, d.batch_id,
      d.sid, d.reason, d.text, d.media_url, d.media_kind, d.media_title, d.media_path, d.media_type, d.media_size,
      d.evidence_path, d.evidence_sha256, d.message_at.isZero() ? std::string() : ts(d.message_at), at, at);
  if (!r) return fail(wrap(r.error(), "ghi sổ xoá tin {}", d.msg_id));
  int64_t id = r->last_insert_id;
  // The caller gets the id only after the commit, so holding an id means the ledger row exists.
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "chốt sổ xoá tin {}", d.msg_id));
  return id;
}

// Overwrites both evidence columns whatever the row's state is, so blank arguments clear them.
Error ZaloControls::AttachZaloDeletionEvidence(int64_t id, std::string_view path, std::string_view sha256,
                                        const Time& now) {
  auto c = st_.lock();
  auto r = c.exec("UPDATE zalo_deletion SET evidence_path = ?, evidence_sha256 = ?, updated_at = ? WHERE id = ?",
                  trimmed(path), trimmed(sha256), ts(now), id);
  if (!r) return wrap(r.error(), "gắn bằng chứng vào hàng sổ xoá {}", id);
  // An UPDATE that matches no row succeeds in SQL, so a missing id shows only in the change count.
  if (r->changes == 0) return ErrNotFound;
  return {};
}

// Pending is refused as an end state, since only a reservation sets it. The row's current state is
// not checked, so an unknown outcome can later be settled as deleted or failed by a second call.
Error ZaloControls::FinishZaloDeletion(int64_t id, std::string_view state, std::string_view error, const Time& now) {
  if (state != kZaloDeletionDeleted && state != kZaloDeletionFailed && state != kZaloDeletionUnknown) {
    return errorf("trạng thái kết thúc sổ xoá không hợp lệ: {}", quote(state));
  }
  auto c = st_.lock();
  auto r = c.exec("UPDATE zalo_deletion SET state = ?, error = ?, updated_at = ? WHERE id = ?", state,
                  trimCut(error, 2000), ts(now), id);
  if (!r) return wrap(r.error(), "chốt hàng sổ xoá {}", id);
  if (r->changes == 0) return ErrNotFound;
  return {};
}

Result<bool> ZaloControls::ZaloMessageDeliveredToSession(std::string_view account_id, std::string_view thread_id,
                                                  std::string_view sid, std::string_view msg_id, const Time& since) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id), session = trimmed(sid),
              msg = trimmed(msg_id);
  // A blank id is answered with false before the connection is taken, and is not reported as an
  // error.
  if (account.empty() || thread.empty() || session.empty() || msg.empty()) return false;
  // The empty bound lets every stored time pass; batch stamps are short-form
  // text, so the comparison is made on the instant.
  std::string bound = since.isZero() ? std::string() : ts(since);
  auto c = st_.lock();
  // kMsgIDElementMatch brings the fifth placeholder, so `msg` has to stay the last argument.
  auto st = c.queryRow(fmt::format("SELECT EXISTS(SELECT 1 FROM zalo_batch WHERE account_id = ? AND thread_id = ? AND "
                                   "sid = ? AND fixed_ts(created_at) >= ? AND {})",
                                   kMsgIDElementMatch),
                       account, thread, session, bound, msg);
  bool found = false;
  // EXISTS yields a row whether or not a batch matches, so an error here is a real failure and
  // never means "not delivered".
  Error err = st ? st->scan(found) : st.error();
  if (!err.ok()) return fail(wrap(err, "tra lô đã giao tin {}", msg));
  return found;
}

Result<std::vector<std::string>> ZaloControls::ZaloInboxThreadsOfMessage(std::string_view account_id,
                                                                  std::string_view msg_id) {
  std::string account = trimmed(account_id), msg = trimmed(msg_id);
  // Blank ids give an empty list, the same answer as a message that is in no thread.
  if (account.empty() || msg.empty()) return std::vector<std::string>();
  auto c = st_.lock();
  return collectRows<std::string>(
      c.query("SELECT DISTINCT thread_id FROM zalo_inbox_message WHERE account_id = ? AND msg_id = ? "
              "ORDER BY thread_id LIMIT 10",
              account, msg),
      fmt::format("tra hội thoại của tin {}", msg), fmt::format("duyệt hội thoại của tin {}", msg),
      [&msg](const Row& row) -> Result<std::string> {
        std::string thread;
        if (auto e = row.scan(thread); !e.ok()) return fail(wrap(e, "đọc hội thoại của tin {}", msg));
        return thread;
      });
}

}  // namespace tv::store
