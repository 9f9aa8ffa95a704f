/*
 * Exercises the inbox of incoming Zalo messages, where a row is keyed by account, thread and
 * message id and moves between named states. Messages enter as live or history rows; later calls
 * mark their state, fill in media or name their group, and none of these may disturb the rest of
 * the row. The second half is about time order: reads must follow the instant a message was
 * created, whatever text form the time is stored in. That order rests on the created_key column,
 * so some tests write the file from a plain connection or rebuild an older table layout, then
 * reopen the store and compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// 2026-03-01T08:15:30Z and instants around it.
Time at(int64_t ms) { return Time::fromUnix(1772352930 + ms / 1000, (ms % 1000) * 1000000); }

class StoreZaloInbox : public test::StoreFixture {
 protected:
  static ZaloInboxMessage msg(std::string id, std::string thread = "t1", std::string account = "acc") {
    ZaloInboxMessage m;
    m.account_id = std::move(account);
    m.thread_id = std::move(thread);
    m.msg_id = std::move(id);
    m.text = "chào shop";
    m.from_uid = "u1";
    return m;
  }
  // The assertions leave only this helper, not the calling test. It insists on a new row, so use
  // it just for keys that are not stored yet.
  void enqueue(ZaloInboxMessage m) {
    auto r = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(std::move(m));
    ASSERT_OK(r);
    ASSERT_TRUE(r->inserted);
  }
  static std::vector<std::string> ids(const std::vector<ZaloInboxMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.msg_id);
    return out;
  }
};

TEST_F(StoreZaloInbox, EnqueueDeduplicatesByKeyAndReportsFinishedRows) {
  // The padded ids are stored trimmed, which is why the plain "m1" below meets the same row.
  auto first = msg(" m1 ", " t1 ", " acc ");
  first.d_name = "Lan";
  first.created_at = at(0);
  auto r = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(first);
  ASSERT_OK(r);
  EXPECT_TRUE(r->inserted);
  EXPECT_EQ(first.msg_id, " m1 ") << "the caller's record is copied";

  struct Case {
    std::string state_before;  // written directly before the second arrival
    bool finished;
  };
  // Only "done" and "human" count as finished. "sibling" and a state the store does not know are
  // reported as unfinished, though neither lets the message in a second time.
  const Case cases[] = {{"pending", false}, {"sibling", false}, {"done", true}, {"human", true}, {"odd", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state_before);
    // No WHERE is needed because the table holds a single row. Writing by SQL sets the state
    // without going through the store's own marking call.
    exec("UPDATE zalo_inbox_message SET state = '" + c.state_before + "'");
    auto again = msg("m1");
    again.d_name = "Other";
    again.text = "changed";
    auto r2 = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(again);
    ASSERT_OK(r2);
    EXPECT_FALSE(r2->inserted);
    EXPECT_EQ(r2->finished, c.finished);
  }
  // After five repeats with another name and text, the row still holds what the first arrival
  // brought.
  auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "m1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->d_name, "Lan");
  EXPECT_EQ((*row)->text, "chào shop");
  EXPECT_EQ((*row)->created_at, at(0));
  EXPECT_EQ(text("SELECT COUNT(*) FROM zalo_inbox_message"), "1");
  // A whole second is stored without a fraction, the short form that the ordering tests further
  // down have to cope with.
  EXPECT_EQ(text("SELECT created_at FROM zalo_inbox_message"), "2026-03-01T08:15:30Z");
}

TEST_F(StoreZaloInbox, HistoryRowsAreNeverTurnedLive) {
  auto h = msg("m1");
  h.created_at = at(-5000);
  // The result says whether a row was inserted: true the first time, false for the repeat.
  auto rec = store::ZaloInbox(*store_).RecordZaloInboxHistoryMessage(h);
  ASSERT_TRUE(rec && *rec);
  rec = store::ZaloInbox(*store_).RecordZaloInboxHistoryMessage(h);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(*rec);
  // The live arrival finds the history row, so it is neither inserted nor called finished, and the
  // row keeps its state and its time.
  auto live = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(msg("m1"));
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->inserted);
  EXPECT_FALSE(live->finished);
  auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "m1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "history");
  EXPECT_EQ((*row)->created_at, at(-5000));
}

TEST_F(StoreZaloInbox, NormalisingIdsTextsAndSizes) {
  for (auto blank : {"account", "thread", "msg"}) {
    SCOPED_TRACE(blank);
    auto m = msg("m1");
    if (std::string(blank) == "account") m.account_id = " \t";
    if (std::string(blank) == "thread") m.thread_id = "";
    // U+3000 is the ideographic space. It has to count as blank as well, so trimming cannot stop
    // at ASCII whitespace.
    if (std::string(blank) == "msg") m.msg_id = "\u3000";
    auto r = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Zalo inbox requires account, thread and message id");
    auto h = store::ZaloInbox(*store_).RecordZaloInboxHistoryMessage(m);
    ASSERT_FALSE(h);
    // The media update checks the ids itself and gives the same message, rather than reporting
    // that no such row was found.
    EXPECT_EQ(store::ZaloInbox(*store_).UpdateZaloInboxMessageMedia(m.account_id, m.thread_id, m.msg_id, {}).message(),
              "Zalo inbox requires account, thread and message id");
  }

  // 16000 characters is the longest text kept whole.
  std::string exact(16000, 'a');
  auto keep = msg("exact");
  keep.text = exact;
  enqueue(keep);
  auto cut = msg("long");
  // Trimming comes before cutting: without the spaces the text is 15999 + 2 = 16001 characters, so
  // only the final b goes. The limit counts characters and not bytes, or the multi-byte ớ would be
  // split or lost.
  cut.text = "  " + std::string(15999, 'a') + "ớb  ";
  // The name has 299 + 1 + 2 = 302 characters and is cut to 300, so the replacement character is
  // the last one kept.
  cut.d_name = std::string(299, 'x') + "\xff" + "yz";  // an invalid byte counts as one and shows as U+FFFD
  // A negative size is stored as 0.
  cut.media_size = -5;
  enqueue(cut);
  EXPECT_EQ(store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "exact").value()->text, exact);
  auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "long").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text, std::string(15999, 'a') + "ớ");
  EXPECT_EQ(row->d_name, std::string(299, 'x') + "\uFFFD");
  EXPECT_EQ(row->media_size, 0);
  EXPECT_EQ(row->state, "pending");
}

TEST_F(StoreZaloInbox, MediaUpdateKeepsStateAndReportsMissingRows) {
  enqueue(msg("m1"));
  // The row is moved to "done" first, so that a media update which reset the state would show up
  // below.
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc", "t1", {"m1"}, "done"));
  // The padded link is stored trimmed and the size of -1 becomes 0.
  ZaloInboxMedia media{" https://zalo/x.jpg ", "photo", "x.jpg", "/cache/x.jpg", "image/jpeg", -1};
  ASSERT_OK(store::ZaloInbox(*store_).UpdateZaloInboxMessageMedia(" acc", "t1 ", "m1", media));
  auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "m1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->media_url, "https://zalo/x.jpg");
  EXPECT_EQ(row->media_path, "/cache/x.jpg");
  EXPECT_EQ(row->media_type, "image/jpeg");
  EXPECT_EQ(row->media_size, 0);
  EXPECT_EQ(row->state, "done");
  // Updating a row that does not exist is an error here, unlike marking states, which passes over
  // unknown ids.
  auto err = store::ZaloInbox(*store_).UpdateZaloInboxMessageMedia("acc", "t1", "never", media);
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_EQ(err.message(), "not found");
}

// Rows stored before Zalo named their group get the name; named rows, other
// threads, other accounts and private messages keep theirs.
TEST_F(StoreZaloInbox, NamingAGroupNamesOnlyItsUnnamedRows) {
  auto group = [](std::string id, std::string thread, std::string name, std::string account = "acc") {
    ZaloInboxMessage m = msg(std::move(id), std::move(thread), std::move(account));
    m.is_group = true;
    m.group_name = std::move(name);
    return m;
  };
  enqueue(group("m1", "g7", ""));
  enqueue(group("m2", "g7", "Tên cũ"));
  enqueue(group("m3", "g8", ""));
  enqueue(group("m4", "g7", "", "other"));
  // This message shares the thread id g7 but is not flagged as a group message, so it must stay
  // unnamed.
  ZaloInboxMessage dm = msg("m5", "g7");
  enqueue(dm);
  auto named = store::ZaloInbox(*store_).NameZaloInboxGroup(" acc ", "g7", "  Nhóm mới vào ");
  ASSERT_OK(named);
  // Five rows exist and one changes: m2 already has a name, m3 is in another thread, m4 belongs to
  // another account and m5 is no group message.
  EXPECT_EQ(*named, 1);
  const struct {
    const char* account;
    const char* thread;
    const char* id;
    const char* name;
  } want[] = {{"acc", "g7", "m1", "Nhóm mới vào"}, {"acc", "g7", "m2", "Tên cũ"}, {"acc", "g8", "m3", ""},
              {"other", "g7", "m4", ""},           {"acc", "g7", "m5", ""}};
  for (const auto& w : want) {
    auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor(w.account, w.thread, w.id);
    ASSERT_OK(row);
    ASSERT_TRUE(*row) << w.id;
    EXPECT_EQ((*row)->group_name, w.name) << w.id;
  }
  // A blank name or thread names nothing.
  for (auto [thread, name] : {std::pair{"g8", " "}, std::pair{"", "Nhóm"}}) {
    auto none = store::ZaloInbox(*store_).NameZaloInboxGroup("acc", thread, name);
    ASSERT_OK(none);
    EXPECT_EQ(*none, 0);
  }
}

TEST_F(StoreZaloInbox, MarkingStates) {
  // Together with the m1 in t2 this makes four pending rows, the count that each do-nothing case
  // below must leave alone.
  for (auto id : {"m1", "m2", "m3"}) enqueue(msg(id));
  enqueue(msg("m1", "t2"));

  struct Case {
    std::string name, account, thread;
    std::vector<std::string> ids;
    std::string state;
    std::string err;
  };
  // The first case has both a blank state and an empty list. It must fail, which shows that the
  // state is checked before the list is found empty.
  const Case cases[] = {
      {"empty state fails first", "acc", "t1", {}, "  ", "mark Zalo inbox: state rỗng"},
      {"blank account does nothing", " ", "t1", {"m1"}, "done", ""},
      {"blank thread does nothing", "acc", "", {"m1"}, "done", ""},
      {"empty list does nothing", "acc", "t1", {}, "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = store::ZaloInbox(*store_).MarkZaloInboxMessagesState(c.account, c.thread, c.ids, c.state);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(store::ZaloInbox(*store_).CountZaloInboxByState("pending").value(), 4);
  }

  // Ids are trimmed, and empty or unknown ones are skipped without an error, so four entries mark
  // two rows.
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState(" acc ", " t1", {" m1 ", "", "missing", "m2"}, " done "));
  EXPECT_EQ(store::ZaloInbox(*store_).CountZaloInboxByState(" done").value(), 2);
  // The m1 of the other thread keeps its state, because a message id means something only within
  // its account and thread.
  EXPECT_EQ(store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t2", "m1").value()->state, "pending");
  // Any state may replace any other.
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc", "t1", {"m1"}, "pending"));
  EXPECT_EQ(store::ZaloInbox(*store_).CountZaloInboxByState("done").value(), 1);

  // One failing update undoes the whole list.
  exec("CREATE TRIGGER refuse_m3 BEFORE UPDATE ON zalo_inbox_message WHEN OLD.msg_id = 'm3' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // m1 comes first and could be updated by itself, so a count of 0 for "human" shows that its
  // change was undone when m3 was refused.
  auto err = store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc", "t1", {"m1", "m3"}, "human");
  EXPECT_TRUE(err.message().starts_with("mark Zalo inbox message m3 as human: ")) << err.message();
  EXPECT_EQ(store::ZaloInbox(*store_).CountZaloInboxByState("human").value(), 0);
}

TEST_F(StoreZaloInbox, ListLimits) {
  // 5001 pending rows of one account, written straight into the table.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
       "INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) "
       "SELECT 'acc', 't' || (i % 7), 'm' || i, 'pending', '2026-03-01T08:00:00Z', '2026-03-01T08:00:00Z' FROM n");
  enqueue(msg("other", "t1", "acc2"));

  struct Case {
    int64_t limit;
    size_t pending, recent;
  };
  // Zero and negative limits fall back to the defaults, 1000 pending and 50 recent. Larger ones
  // are capped at 5000 and 50: a limit of 51 passes for pending but gives 50 recent rows, and
  // 10000 gives 5000 of the 5001 pending rows.
  const Case cases[] = {{0, 1000, 50}, {-3, 1000, 50}, {7, 7, 7}, {51, 51, 50}, {10000, 5000, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto p = store::ZaloInbox(*store_).PendingZaloInboxMessages(" acc ", c.limit);
    ASSERT_OK(p);
    EXPECT_EQ(p->size(), c.pending);
    EXPECT_EQ(p->front().msg_id, "m1") << "ascending id";
    auto r = store::ZaloInbox(*store_).RecentZaloInboxMessages(c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.recent);
  }
  // The recent list spans accounts, so the row of acc2 can lead it, while the pending list is read
  // for one account.
  EXPECT_EQ(store::ZaloInbox(*store_).RecentZaloInboxMessages(1).value().front().msg_id, "other");
  EXPECT_EQ(store::ZaloInbox(*store_).PendingZaloInboxMessages("acc2", 0).value().size(), 1u);
  // The count has no cap and covers both accounts: 5001 + 1.
  EXPECT_EQ(store::ZaloInbox(*store_).CountZaloInboxByState("pending").value(), 5002);
}

TEST_F(StoreZaloInbox, ConversationReadsFollowTheInstant) {
  // Inserted out of time order, so neither the id nor the stored text gives
  // the right answer: "30.25Z" sorts after "30.251Z" as text, "31Z" after "31.5Z".
  struct Row {
    std::string id;
    int64_t ms;
  };
  // The offsets are milliseconds after 08:15:30Z, so 1500 is stored as 31.5 seconds and 251 as
  // 30.251.
  const Row rows[] = {{"c", 1500}, {"b", 251}, {"a", 250}, {"d", 1000}, {"e", 0}};
  for (const auto& r : rows) {
    auto m = msg(r.id);
    m.created_at = at(r.ms);
    enqueue(m);
  }
  // Time order: e(0) a(250) b(251) d(1000) c(1500).
  auto all = store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", "t1", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"e", "a", "b", "d", "c"}));
  // The limit picks the newest two, d at 1000 and c at 1500, and the result is still returned
  // oldest first.
  auto two = store::ZaloInbox(*store_).ZaloInboxConversationMessages(" acc", "t1 ", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"d", "c"}));
  // A limit of zero or less returns nothing here. It does not mean a default, as it does for the
  // pending and recent lists.
  for (int64_t bad : {0, -1}) EXPECT_TRUE(store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", "t1", bad).value().empty());
  EXPECT_TRUE(store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", " ", 5).value().empty());

  EXPECT_EQ(store::ZaloInbox(*store_).LatestZaloInboxMessage("acc", "t1").value()->msg_id, "c");
  // This list runs newest first, the reverse of a conversation read.
  EXPECT_EQ(ids(store::ZaloInbox(*store_).RecentZaloInboxMessages(3).value()), (std::vector<std::string>{"c", "d", "b"}));

  // Two messages 1 ms apart in the same second come back in time order.
  auto late = msg("late", "t2");
  late.created_at = at(2251);
  enqueue(late);
  auto early = msg("early", "t2");
  early.created_at = at(2250);
  enqueue(early);
  EXPECT_EQ(ids(store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", "t2", 10).value()),
            (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(store::ZaloInbox(*store_).LatestZaloInboxMessage("acc", "t2").value()->msg_id, "late");

  // Equal instants: the greater id is the newer.
  auto tie = msg("tie", "t2");
  tie.created_at = at(2251);
  enqueue(tie);
  EXPECT_EQ(store::ZaloInbox(*store_).LatestZaloInboxMessage("acc", "t2").value()->msg_id, "tie");

  // This is the newest row in the table but belongs to acc2, so it must not turn up among the
  // heads of acc.
  auto other = msg("x", "t3", "acc2");
  other.created_at = at(9000);
  enqueue(other);
  auto heads = store::ZaloInbox(*store_).ZaloInboxConversationHeadsForAccount(" acc ");
  ASSERT_OK(heads);
  // Each thread gives its newest message, and the heads themselves run newest first: tie at 2251,
  // then c at 1500.
  EXPECT_EQ(ids(*heads), (std::vector<std::string>{"tie", "c"}));
  EXPECT_EQ((*heads)[0].thread_id, "t2");
  EXPECT_TRUE(store::ZaloInbox(*store_).ZaloInboxConversationHeadsForAccount(" ").value().empty());

  // No match is a successful read with an empty result, not an error, and the same goes for blank
  // ids.
  EXPECT_FALSE(store::ZaloInbox(*store_).LatestZaloInboxMessage("acc", "none").value());
  EXPECT_FALSE(store::ZaloInbox(*store_).LatestZaloInboxMessage("", "t1").value());
  EXPECT_FALSE(store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "missing").value());
  EXPECT_FALSE(store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", " ").value());
}

// The newest-first order as fixed_ts gives it, over the whole table.
std::vector<std::string> newestByFixedTs(Store& s) {
  std::vector<std::string> out;
  // The query sorts by the function instead of the created_key column, so it serves as an
  // independent answer to compare the store's own reads with. It has to run on the store's
  // connection, because fixed_ts is not part of SQLite.
  EXPECT_OK(s.readTx([&](Tx& tx) -> Error {
    auto st = tx.query("SELECT msg_id FROM zalo_inbox_message ORDER BY fixed_ts(created_at) DESC, id DESC");
    if (!st) return st.error();
    return st->each([&](const Row& r) {
      out.push_back(r.text(0));
      return Error();
    });
  }));
  return out;
}

// A connection of another program: none of the store's own SQL functions.
void otherProgram(const std::string& path, const std::vector<std::string>& statements) {
  auto db = Db::open(path, false);
  ASSERT_OK(db);
  // The store still has the same file open, so the connection waits up to five seconds for a lock
  // instead of failing at once.
  ASSERT_OK(db->execScript("PRAGMA busy_timeout=5000;"));
  // A statement would fail here if an index or trigger it touches needed a function that only the
  // store's connections have.
  for (const auto& sql : statements) EXPECT_OK(db->exec(sql)) << sql;
  // The check reads the indexes against the table, so it also shows whether the foreign writes
  // left them consistent. A sound file gives the single row "ok".
  auto check = db->queryRow("PRAGMA integrity_check");
  ASSERT_OK(check);
  EXPECT_EQ(check->row().text(0), "ok");
  ASSERT_OK(db->close());
}

TEST_F(StoreZaloInbox, OtherProgramsWriteTheFileAndTheirRowsOrderByTheInstant) {
  for (int64_t ms : {0, 500}) {
    auto m = msg("m" + std::to_string(ms));
    m.created_at = at(ms);
    enqueue(m);
  }
  // Rows in the fixed form, as the sqlite3 program or a restore writes them,
  // next to the store's short form: .25 falls between the store's two rows.
  ASSERT_NO_FATAL_FAILURE(otherProgram(
      dbPath(), {"INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) "
                 "VALUES('acc', 't1', 'cli', 'done', '2026-03-01T08:15:30.250000000Z', '')",
                 "UPDATE zalo_inbox_message SET state = 'human' WHERE msg_id = 'm0'",
                 "INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) "
                 "VALUES('acc', 't1', 'gone', 'done', '2026-03-01T08:15:31.000000000Z', '')",
                 "DELETE FROM zalo_inbox_message WHERE msg_id = 'gone'"}));
  // The same order is expected twice: first while the foreign row has no key, then after a reopen
  // has filled it in. Reads must therefore cope with a missing key and not rely on the reopen.
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "after the open filled the key" : "without a key");
    EXPECT_EQ(text("SELECT created_key FROM zalo_inbox_message WHERE msg_id = 'cli'"),
              reopened ? "2026-03-01T08:15:30.250000000Z" : "NULL");
    // cli at 250 ms lies between 0 and 500. The state change on m0 does not move it, and the
    // deleted row is absent.
    EXPECT_EQ(ids(store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", "t1", 10).value()),
              (std::vector<std::string>{"m0", "cli", "m500"}));
    EXPECT_EQ(ids(store::ZaloInbox(*store_).RecentZaloInboxMessages(10).value()), newestByFixedTs(*store_));
    EXPECT_EQ(store::ZaloInbox(*store_).LatestZaloInboxMessage("acc", "t1").value()->msg_id, "m500");
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
}

TEST_F(StoreZaloInbox, AFileWithTheFunctionIndexesLosesThemAndEveryRowGetsItsKey) {
  // The file as a build with the inbox's time indexes on fixed_ts(created_at)
  // left it: no created_key, and indexes only a connection with fixed_ts can
  // maintain, over rows of every created_at form the table has seen.
  for (const char* sql : {
           "DROP INDEX IF EXISTS idx_zalo_inbox_newest_key",
           "DROP INDEX IF EXISTS idx_zalo_inbox_thread_newest_key",
           "DROP INDEX IF EXISTS idx_zalo_inbox_keyless",
           "ALTER TABLE zalo_inbox_message DROP COLUMN created_key",
           "INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) VALUES "
           "('acc', 't1', 'short', 'done', '2026-03-01T08:00:00Z', ''), "
           "('acc', 't1', 'fraction', 'done', '2026-03-01T08:00:00.5Z', ''), "
           "('acc', 't1', 'offset', 'done', '2026-03-01T15:00:00.25+07:00', ''), "
           "('acc', 't1', 'fixed', 'done', '2026-03-01T07:59:59.999999999Z', ''), "
           "('acc', 't1', 'junk', 'done', 'not a time', ''), "
           "('acc', 't2', 'other thread', 'done', '2026-03-01T07:00:00Z', '')",
           "CREATE INDEX idx_zalo_inbox_newest ON zalo_inbox_message(fixed_ts(created_at) DESC, id DESC)",
           "CREATE INDEX idx_zalo_inbox_thread_newest ON zalo_inbox_message(account_id, thread_id, "
           "fixed_ts(created_at) DESC, id DESC)",
       })
    exec(sql);
  // Opening the store on this older layout is what must bring created_key back, fill it for the
  // existing rows and drop the two function indexes.
  ASSERT_NO_FATAL_FAILURE(reopen());
  const std::string path = dbPath();

  // No schema object may mention the function any more, or a connection without it could not write
  // to the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%fixed_ts%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_zalo_inbox_newest', "
                  "'idx_zalo_inbox_thread_newest')"),
            0);
  struct Case {
    std::string msg, key;
  };
  // A key is the instant in UTC with nine fraction digits, so that sorting as text is sorting by
  // time. For "offset", 15:00:00.25 at +07:00 becomes 08:00:00.250000000Z. A time that cannot be
  // parsed is kept as it stands.
  const Case cases[] = {
      {"short", "2026-03-01T08:00:00.000000000Z"},    {"fraction", "2026-03-01T08:00:00.500000000Z"},
      {"offset", "2026-03-01T08:00:00.250000000Z"},   {"fixed", "2026-03-01T07:59:59.999999999Z"},
      {"junk", "not a time"},                         {"other thread", "2026-03-01T07:00:00.000000000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text("SELECT created_key FROM zalo_inbox_message WHERE msg_id = '" + c.msg + "'"),
              c.key)
        << c.msg;
  EXPECT_EQ(ids(store::ZaloInbox(*store_).RecentZaloInboxMessages(10).value()), newestByFixedTs(*store_));
  // "junk" leads the newest-first list because its key starts with a letter, which sorts above the
  // digits of a real time.
  EXPECT_EQ(ids(store::ZaloInbox(*store_).RecentZaloInboxMessages(10).value()),
            (std::vector<std::string>{"junk", "fraction", "offset", "short", "fixed", "other thread"}));

  // The new row at .4 has to fall between "offset" at .25 and "fraction" at .5, although it is the
  // last one inserted.
  ASSERT_NO_FATAL_FAILURE(otherProgram(
      path, {"INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) "
             "VALUES('acc', 't1', 'cli', 'done', '2026-03-01T08:00:00.400000000Z', '')"}));
  EXPECT_EQ(ids(store::ZaloInbox(*store_).ZaloInboxConversationMessages("acc", "t1", 10).value()),
            (std::vector<std::string>{"fixed", "short", "offset", "cli", "fraction", "junk"}));
}

TEST_F(StoreZaloInbox, UnparsableStoredTimeReadsAsZero) {
  exec("INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, state, created_at, updated_at) "
       "VALUES('acc', 't1', 'm1', 'pending', 'garbage', '2026-03-01T08:15:30.250000000Z')");
  // A bad time does not make the row unreadable: created_at comes back as the zero time, while
  // updated_at in the fixed nine-digit form is parsed as usual.
  auto row = store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "t1", "m1").value();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->created_at.isZero());
  EXPECT_EQ(row->updated_at, at(250));
}

}  // namespace
}  // namespace tv::store
