/*
 * Stores Zalo messages with a processing state and serves the lists, counts and single reads over
 * them. New messages enter as pending through EnqueueZaloInboxMessage or as history through
 * RecordZaloInboxHistoryMessage; both normalise the message and insert it only if its account,
 * thread and message id are not stored yet. PendingZaloInboxMessages hands out waiting messages
 * without changing them, and MarkZaloInboxMessagesState moves them on. The conversation reads
 * share one newest-first order, which has to stay the same expression as in the indexes.
 */
#include "store/zalo_inbox.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::store {

// Fills its targets by position, so their order has to be that of kInboxColumns, which the queries
// select; a new column has to be added in both places. created_key is not read back, since it
// serves only for ordering.
Result<ZaloInboxMessage> scanZaloInboxMessage(const Row& row) {
  ZaloInboxMessage m;
  std::string created, updated;
  if (auto err = row.scan(m.id, m.account_id, m.thread_id, m.msg_id, m.cli_msg_id, m.from_uid, m.is_group, m.d_name,
                          m.group_name, m.text, m.media_url, m.media_kind, m.media_title, m.media_path, m.media_type,
                          m.media_size, m.state, created, updated); !err.ok()) {
    return fail(wrap(err, "scan Zalo inbox message"));
  }
  // An unreadable stamp becomes the zero time, so a single bad row does not fail a whole list.
  m.created_at = parseTimeOrZero(created);
  m.updated_at = parseTimeOrZero(updated);
  return m;
}

namespace {

// Newest first on the instant, then by id. created_at is in the short form,
// whose text order is not time order within a second; created_key is its
// fixed form (see the table's script), and a row without one falls back to
// its created_at. This is the expression of the indexes
// idx_zalo_inbox_newest_key and idx_zalo_inbox_thread_newest_key.
constexpr std::string_view kNewestFirst = "COALESCE(created_key, created_at) DESC, id DESC";

// The newest row `h` of every thread of the account bound first, in
// kNewestFirst's order: each thread's head is the first entry of its range in
// idx_zalo_inbox_thread_newest_key, so the store's rows are never sorted whole.
constexpr std::string_view kThreadHeads =
    "(SELECT DISTINCT thread_id FROM zalo_inbox_message WHERE account_id = ?1) t "
    "JOIN zalo_inbox_message h ON h.id = (SELECT i.id FROM zalo_inbox_message i WHERE i.account_id = ?1 AND "
    "i.thread_id = t.thread_id ORDER BY COALESCE(i.created_key, i.created_at) DESC, i.id DESC LIMIT 1) "
    "ORDER BY COALESCE(h.created_key, h.created_at) DESC, h.id DESC";

// kInboxColumns, each named as a column of `table`.
std::string prefixedColumns(std::string_view table) {
  // The columns need the prefix because the heads query joins a second source that also has a
  // thread_id. Splitting relies on exactly a comma and a space between plain names: with table h,
  // "id, state" becomes "h.id, h.state".
  std::string out;
  for (std::string_view col : split(kInboxColumns, ", ")) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", table, col);
  }
  return out;
}


// Takes the query's result unchecked, so callers can pass a failed query straight in and get its
// error back from here.
Result<std::vector<ZaloInboxMessage>> readInboxRows(Result<Stmt> st, std::string_view query_phrase,
                                                    std::string_view iter_phrase) {
  return collectRows<ZaloInboxMessage>(std::move(st), query_phrase, iter_phrase, scanZaloInboxMessage);
}

// A missing row becomes an empty optional and not an error. Other query errors are wrapped with
// `phrase`, or passed on bare if it is empty; a scan error already carries the scanner's own words
// and gets no second wrapping.
Result<std::optional<ZaloInboxMessage>> readInboxRow(Result<Stmt> st, std::string_view phrase) {
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::optional<ZaloInboxMessage>();
    if (phrase.empty()) return fail(st.error());
    return fail(wrap(st.error(), "{}", phrase));
  }
  auto m = scanZaloInboxMessage(st->row());
  if (!m) return fail(m.error());
  return std::optional<ZaloInboxMessage>(std::move(*m));
}

// Inserts a normalised message in `state` unless its key is present; true when written.
Result<bool> insertInboxMessage(Sql& db, const ZaloInboxMessage& m, std::string_view state) {
  std::string now = tsShort(Time::now());
  // The key is what fixed_ts gives for the stored text, so that it orders
  // exactly as fixed_ts(created_at) does.
  const std::string created = tsShort(m.created_at);
  // Text that has no fixed form serves as its own key, which matches the fallback to created_at in
  // kNewestFirst.
  const std::string key = fixedFormOf(created).value_or(created);
  auto r = db.exec(
      "INSERT OR IGNORE INTO zalo_inbox_message(account_id, thread_id, msg_id, cli_msg_id, from_uid, is_group, "
      "d_name, group_name, text, media_url, media_kind, media_title, media_path, media_type, media_size, state, "
      "created_at, updated_at, created_key) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.account_id, m.thread_id, m.msg_id, m.cli_msg_id, m.from_uid, m.is_group, m.d_name, m.group_name, m.text,
      m.media_url, m.media_kind, m.media_title, m.media_path, m.media_type, m.media_size, state, created, now, key);
  if (!r) return fail(r.error());
  // A key that is already present is a success with zero changes. False therefore means a
  // duplicate, whose stored row keeps its content and its state.
  return r->changes > 0;
}

}  // namespace

// Used by the inserts, the media update and the group naming, so that stored values and lookup
// keys are trimmed alike. When an id is blank it fails before changing `m`.
Error normalizeZaloInboxMessage(ZaloInboxMessage& m) {
  std::string account = trimmed(m.account_id), thread = trimmed(m.thread_id), msg = trimmed(m.msg_id);
  if (account.empty() || thread.empty() || msg.empty()) {
    return Error("Zalo inbox requires account, thread and message id");
  }
  // The three ids are trimmed but not cut to a length: two long ids cut short could become equal,
  // and the second message would then be dropped as a duplicate.
  m.account_id = std::move(account);
  m.thread_id = std::move(thread);
  m.msg_id = std::move(msg);
  m.from_uid = trimCut(m.from_uid, 200);
  m.d_name = trimCut(m.d_name, 300);
  m.group_name = trimCut(m.group_name, 300);
  m.text = trimCut(m.text, 16000);
  m.media_url = trimCut(m.media_url, 4000);
  m.media_kind = trimCut(m.media_kind, 200);
  m.media_title = trimCut(m.media_title, 600);
  m.media_path = trimCut(m.media_path, 4000);
  m.media_type = trimCut(m.media_type, 200);
  m.cli_msg_id = trimCut(m.cli_msg_id, 200);
  // A negative size is stored as 0, and a message without a time gets the current one, so that it
  // still has a place in the newest-first order.
  if (m.media_size < 0) m.media_size = 0;
  if (m.created_at.isZero()) m.created_at = Time::now().utc();
  return {};
}

// Returns two flags: whether the message was inserted, and whether a duplicate had already been
// dealt with.
Result<ZaloInboxEnqueued> ZaloInbox::EnqueueZaloInboxMessage(ZaloInboxMessage m) {
  if (auto err = normalizeZaloInboxMessage(m); !err.ok()) return fail(err);
  auto c = st_.lock();
  auto inserted = insertInboxMessage(c, m, kZaloInboxPending);
  if (!inserted) return fail(wrap(inserted.error(), "enqueue Zalo inbox message"));
  if (*inserted) return ZaloInboxEnqueued{true, false};
  // The insert was ignored, so the key is taken. The lock is still held, so the state read here is
  // that of the row that blocked the insert.
  auto st = c.queryRow("SELECT state FROM zalo_inbox_message WHERE account_id = ? AND thread_id = ? AND msg_id = ?",
                       m.account_id, m.thread_id, m.msg_id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "read duplicate Zalo inbox message"));
  }
  std::string state;
  if (auto err = st->scan(state); !err.ok()) return fail(wrap(err, "read duplicate Zalo inbox message"));
  // Done and human count as dealt with. A duplicate that is still pending gives false for both
  // flags, which lets the caller tell a waiting message from a finished one.
  return ZaloInboxEnqueued{false, state == kZaloInboxDone || state == kZaloInboxHuman};
}

// The history state keeps the message out of PendingZaloInboxMessages. Whichever insert comes
// first wins: a message already enqueued keeps its state and gives false here, and one recorded
// here stays history if it is enqueued later.
Result<bool> ZaloInbox::RecordZaloInboxHistoryMessage(ZaloInboxMessage m) {
  if (auto err = normalizeZaloInboxMessage(m); !err.ok()) return fail(err);
  auto c = st_.lock();
  auto inserted = insertInboxMessage(c, m, kZaloInboxHistory);
  if (!inserted) return fail(wrap(inserted.error(), "record Zalo inbox history message"));
  return *inserted;
}

Error ZaloInbox::UpdateZaloInboxMessageMedia(std::string_view account_id, std::string_view thread_id,
                                         std::string_view msg_id, const ZaloInboxMedia& media) {
  // A temporary message carries the arguments through the normaliser, so that they get the same
  // trimming and cuts as on insert. Only its ids and media fields are used afterwards.
  ZaloInboxMessage m;
  m.account_id = account_id;
  m.thread_id = thread_id;
  m.msg_id = msg_id;
  m.media_url = media.url;
  m.media_kind = media.kind;
  m.media_title = media.title;
  m.media_path = media.path;
  m.media_type = media.type;
  m.media_size = media.size;
  if (auto err = normalizeZaloInboxMessage(m); !err.ok()) return err;
  auto c = st_.lock();
  // All six media columns are overwritten together, so an empty field in `media` clears the stored
  // value. created_at and created_key stay, and the message keeps its place in the conversation.
  auto r = c.exec(
      "UPDATE zalo_inbox_message SET media_url = ?, media_kind = ?, media_title = ?, media_path = ?, media_type = ?, "
      "media_size = ?, updated_at = ? WHERE account_id = ? AND thread_id = ? AND msg_id = ?",
      m.media_url, m.media_kind, m.media_title, m.media_path, m.media_type, m.media_size, tsShort(Time::now()),
      m.account_id, m.thread_id, m.msg_id);
  if (!r) return wrap(r.error(), "update Zalo inbox media");
  if (r->changes == 0) return ErrNotFound;
  return {};
}

Result<int64_t> ZaloInbox::NameZaloInboxGroup(std::string_view account_id, std::string_view thread_id,
                                              std::string_view name) {
  ZaloInboxMessage m;
  m.account_id = account_id;
  m.thread_id = thread_id;
  // The normaliser insists on a message id. This placeholder satisfies it and is not used in the
  // statement below.
  m.msg_id = "-";
  m.group_name = name;
  // A blank account or thread names nothing and is reported as 0 rows, not as an error.
  if (auto err = normalizeZaloInboxMessage(m); !err.ok()) return int64_t{0};
  if (m.group_name.empty()) return int64_t{0};
  auto c = st_.lock();
  // Only group rows with an empty name are filled, so a name already stored is not replaced.
  // Calling again with another name changes just the unnamed rows that were added in between.
  // updated_at is left alone.
  auto r = c.exec(
      "UPDATE zalo_inbox_message SET group_name = ? WHERE account_id = ? AND thread_id = ? AND is_group = 1 "
      "AND group_name = ''",
      m.group_name, m.account_id, m.thread_id);
  if (!r) return fail(wrap(r.error(), "name Zalo inbox group"));
  return static_cast<int64_t>(r->changes);
}

Error ZaloInbox::MarkZaloInboxMessagesState(std::string_view account_id, std::string_view thread_id,
                                        const std::vector<std::string>& msg_ids, std::string_view state) {
  // Only a blank state is refused. Other text is stored as it is, so a misspelt state would be
  // missed by the queries that look for the right one.
  std::string st = trimmed(state);
  if (st.empty()) return Error("mark Zalo inbox: state rỗng");
  std::string account = trimmed(account_id), thread = trimmed(thread_id);
  // With nothing to mark the call succeeds without opening a transaction; the state has been
  // checked by then, so a blank one fails even for an empty list.
  if (account.empty() || thread.empty() || msg_ids.empty()) return {};
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin marking Zalo inbox");
  // Read once, so that all messages of the call carry the same updated_at.
  std::string now = tsShort(Time::now());
  for (const auto& raw : msg_ids) {
    std::string id = trimmed(raw);
    if (id.empty()) continue;
    // An id without a row changes nothing and raises no error, unlike in
    // UpdateZaloInboxMessageMedia. A failed update returns before the commit, so a list is not
    // left half marked.
    auto r = tx->exec(
        "UPDATE zalo_inbox_message SET state = ?, updated_at = ? WHERE account_id = ? AND thread_id = ? AND msg_id = ?",
        st, now, account, thread, id);
    if (!r) return wrap(r.error(), "mark Zalo inbox message {} as {}", id, st);
  }
  if (auto err = tx->commit(); !err.ok()) return wrap(err, "commit marked Zalo inbox messages");
  return {};
}

// Counts over all accounts. COUNT yields a row even when nothing matches, so an unused state gives
// 0 and not a missing-row error.
Result<int64_t> ZaloInbox::CountZaloInboxByState(std::string_view state) {
  auto c = st_.lock();
  auto st = c.queryRow("SELECT COUNT(*) FROM zalo_inbox_message WHERE state = ?", trimmed(state));
  if (!st) return fail(wrap(st.error(), "count Zalo inbox by state"));
  int64_t n = 0;
  if (auto err = st->scan(n); !err.ok()) return fail(wrap(err, "count Zalo inbox by state"));
  return n;
}

Result<std::vector<ZaloInboxMessage>> ZaloInbox::PendingZaloInboxMessages(std::string_view account_id, int64_t limit) {
  // A limit that is not positive asks for the default, and a large one is capped: 0 becomes 1000,
  // and 8000 becomes 5000.
  if (limit <= 0) limit = 1000;
  limit = std::min<int64_t>(limit, 5000);
  auto c = st_.lock();
  // Ordered by id, which follows insertion and not created_at, so a message stored late does not
  // jump ahead of those already waiting. The same rows come back on the next call until their
  // state is changed.
  return readInboxRows(c.query(fmt::format("SELECT {} FROM zalo_inbox_message WHERE account_id = ? AND state = ? "
                                           "ORDER BY id LIMIT ?",
                                           kInboxColumns),
                               trimmed(account_id), kZaloInboxPending, limit),
                       "list pending Zalo inbox", "iterate pending Zalo inbox");
}

Result<std::vector<ZaloInboxMessage>> ZaloInbox::RecentZaloInboxMessages(int64_t limit) {
  // A limit outside 1 to 50 becomes 50, so both 0 and 80 give 50 rows at most. The list spans all
  // accounts.
  if (limit < 1 || limit > 50) limit = 50;
  auto c = st_.lock();
  return readInboxRows(
      c.query(fmt::format("SELECT {} FROM zalo_inbox_message ORDER BY {} LIMIT ?", kInboxColumns, kNewestFirst), limit),
      "list recent Zalo inbox", "iterate recent Zalo inbox");
}

Result<std::vector<ZaloInboxMessage>> ZaloInbox::ZaloInboxConversationMessages(std::string_view account_id,
                                                                           std::string_view thread_id, int64_t limit) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id);
  // Unlike in PendingZaloInboxMessages, a limit that is not positive means no rows here, not a
  // default.
  if (account.empty() || thread.empty() || limit <= 0) return std::vector<ZaloInboxMessage>();
  limit = std::min<int64_t>(limit, 5000);
  auto c = st_.lock();
  auto rows = readInboxRows(c.query(fmt::format("SELECT {} FROM zalo_inbox_message WHERE account_id = ? AND "
                                                "thread_id = ? ORDER BY {} LIMIT ?",
                                                kInboxColumns, kNewestFirst),
                                    account, thread, limit),
                            "list Zalo inbox conversation", "iterate Zalo inbox conversation");
  // The query is newest first so that the limit drops the oldest messages; turning the rows round
  // gives reading order. With messages A, B, C in time order and a limit of 2, it reads C, B and
  // returns B, C.
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<ZaloInboxMessage>> ZaloInbox::ZaloInboxConversationHeadsForAccount(std::string_view account_id) {
  std::string account = trimmed(account_id);
  if (account.empty()) return std::vector<ZaloInboxMessage>();
  auto c = st_.lock();
  // kThreadHeads uses the numbered parameter ?1 in both of its places, so the account is bound
  // once. The prefix has to be h, the name that kThreadHeads gives to the head row.
  return readInboxRows(c.query(fmt::format("SELECT {} FROM {}", prefixedColumns("h"), kThreadHeads), account),
                       "list Zalo inbox conversation heads", "iterate Zalo inbox conversation heads");
}

// Gives the same threads in the same order as ZaloInboxConversationHeadsForAccount, but without
// the texts and media, and adds the time of the thread's newest history line.
Result<std::vector<ZaloInboxThreadHead>> ZaloInbox::ZaloInboxThreadHeadsForAccount(std::string_view account_id) {
  std::string account = trimmed(account_id);
  if (account.empty()) return std::vector<ZaloInboxThreadHead>();
  auto c = st_.lock();
  // The history line is the first of ZaloHistoryFor's order, one step into
  // idx_zalo_history_newest per thread.
  return collectRows<ZaloInboxThreadHead>(
      c.query(fmt::format("SELECT h.id, h.thread_id, h.msg_id, h.is_group, h.created_at, "
                          "COALESCE((SELECT z.created_at FROM zalo_history z WHERE z.account_id = h.account_id AND "
                          "z.thread_id = h.thread_id ORDER BY z.created_at DESC, z.id DESC LIMIT 1), '') FROM {}",
                          kThreadHeads),
              account),
      "list Zalo inbox thread heads", "iterate Zalo inbox thread heads", [](const Row& row) -> Result<ZaloInboxThreadHead> {
        ZaloInboxThreadHead h;
        std::string created, history;
        if (auto err = row.scan(h.id, h.thread_id, h.msg_id, h.is_group, created, history); !err.ok())
          return fail(wrap(err, "scan Zalo inbox thread head"));
        h.created_at = parseTimeOrZero(created);
        // A thread without history lines yields an empty text from COALESCE, which ends up as the
        // zero time. Callers can take zero as "no history".
        h.history_at = parseTimeOrZero(history);
        return h;
      });
}

Result<std::optional<ZaloInboxMessage>> ZaloInbox::LatestZaloInboxMessage(std::string_view account_id,
                                                                      std::string_view thread_id) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id);
  if (account.empty() || thread.empty()) return std::optional<ZaloInboxMessage>();
  auto c = st_.lock();
  // Uses the order of ZaloInboxConversationMessages, so the row found is the last one of that
  // method's list.
  return readInboxRow(c.queryRow(fmt::format("SELECT {} FROM zalo_inbox_message WHERE account_id = ? AND "
                                             "thread_id = ? ORDER BY {} LIMIT 1",
                                             kInboxColumns, kNewestFirst),
                                 account, thread),
                      "read latest Zalo inbox message");
}

Result<std::optional<ZaloInboxMessage>> ZaloInbox::ZaloInboxMessageFor(std::string_view account_id,
                                                                   std::string_view thread_id,
                                                                   std::string_view msg_id) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id), msg = trimmed(msg_id);
  if (account.empty() || thread.empty() || msg.empty()) return std::optional<ZaloInboxMessage>();
  auto c = st_.lock();
  // The three ids form the key on which the insert rejects duplicates, so at most one row matches
  // and no order is needed.
  return readInboxRow(c.queryRow(fmt::format("SELECT {} FROM zalo_inbox_message WHERE account_id = ? AND "
                                             "thread_id = ? AND msg_id = ?",
                                             kInboxColumns),
                                 account, thread, msg),
                      "read Zalo inbox message");
}

}  // namespace tv::store
