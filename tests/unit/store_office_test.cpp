/*
 * Exercises the journal of office events on the database of the store fixture. Events go in singly
 * through AddOfficeEvent, or as a batch bound to a setting through SaveSettingWithOfficeEvents,
 * and come back through ListOfficeEvents, which takes a cursor and a limit and also reports the
 * lowest and highest seq of the journal. Where a test has to see the stored payload, count rows,
 * or plant a state the store calls do not produce, it runs SQL on the same store_. The last test
 * reopens the database file to show that the epoch outlives the Store object.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/office.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreOffice : public test::StoreFixture {
 protected:
  // Hands ownership to the caller. A failed open is recorded as a test failure and gives a null
  // pointer.
  static std::unique_ptr<Store> open(const std::string& path) {
    auto s = Store::Open(path);
    EXPECT_OK(s);
    return s ? std::move(*s) : nullptr;
  }

  // Leaves the time unset, so an event built here gets the current time when it is added.
  static OfficeEvent event(std::string key, std::string kind = "message") {
    OfficeEvent ev;
    ev.key = std::move(key);
    ev.kind = std::move(kind);
    return ev;
  }
};

TEST_F(StoreOffice, EventRoundTripsWithItsRowSeq) {
  OfficeEvent ev = event("k1", "review");
  ev.speech = "Xin chào";
  ev.task_id = "C-1";
  ev.revision = 3;
  ev.attempt = 2;
  ev.seq = 99;  // never stored
  ev.from.sid = "1234";
  // The offset is deliberately not UTC: the payload must keep +07:00 and the short fraction .08 as
  // given, not a converted instant.
  ev.from.created_at = parseRFC3339("2025-03-04T05:06:07.08+07:00").value();
  ev.from.agent = "codex";
  ev.to.sid = "5678";
  ev.at = parseRFC3339("2025-03-04T05:06:07.5Z").value();
  ASSERT_OK(store::Office(*store_).AddOfficeEvent(ev));

  // Errors from the query are returned through the transaction and stop the test at the assertion
  // after it, while a wrong payload field is recorded on the spot.
  auto payload = store_->readTx([&](Tx& tx) -> Error {
    auto st = tx.queryRow("SELECT payload FROM office_events");
    if (!st) return st.error();
    std::string p;
    if (auto err = st->scan(p); !err.ok()) return err;
    auto j = nlohmann::ordered_json::parse(p);
    // The 99 set by the caller is replaced by 0 in the payload; the listing below reports 1, the
    // number of the row.
    EXPECT_EQ(j["seq"], 0);
    // An ordered_json keeps the keys in the order of the text, so this checks which field is
    // written first. The plain json type would sort them and hide that.
    EXPECT_EQ(j.begin().key(), "speech");
    EXPECT_EQ(j["from"]["created_at"], "2025-03-04T05:06:07.08+07:00");
    EXPECT_EQ(j["subject"]["created_at"], "0001-01-01T00:00:00Z");  // zero instant
    EXPECT_EQ(j["at"], "2025-03-04T05:06:07.5Z");
    return {};
  });
  ASSERT_OK(payload);

  auto page = store::Office(*store_).ListOfficeEvents(0, 0);
  ASSERT_OK(page);
  ASSERT_EQ(page->events.size(), 1u);
  const auto& got = page->events[0];
  EXPECT_EQ(got.seq, 1);
  EXPECT_EQ(got.speech, "Xin chào");
  EXPECT_EQ(got.task_id, "C-1");
  EXPECT_EQ(got.revision, 3);
  EXPECT_EQ(got.from.agent, "codex");
  EXPECT_EQ(got.from.created_at, ev.from.created_at);
  EXPECT_EQ(got.at, ev.at);
  EXPECT_EQ(page->min_seq, 1);
  EXPECT_EQ(page->max_seq, 1);
}

TEST_F(StoreOffice, ZeroTimeBecomesNowAndRepeatedKeyKeepsTheFirst) {
  Time before = Time::now();
  ASSERT_OK(store::Office(*store_).AddOfficeEvent(event("same", "first")));
  // A repeated key is reported as success, so adding the same event again is harmless, but the new
  // content is dropped.
  ASSERT_OK(store::Office(*store_).AddOfficeEvent(event("same", "second")));
  auto page = store::Office(*store_).ListOfficeEvents(0, 64);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].kind, "first");
  EXPECT_GE(page->events[0].at, before);
  EXPECT_EQ(page->events[0].at.offset(), 0);
}

TEST_F(StoreOffice, KeyKindAndSizeBounds) {
  // The accepted lengths are 1 to 512 bytes for a key and 1 to 64 for a kind. In the last case the
  // speech alone takes 8192 bytes, so the JSON around it carries the payload over the bound.
  struct Case {
    const char* name;
    std::string key, kind, speech;
    const char* error;  // nullptr: stored
  } cases[] = {
      {"key of 512 bytes", std::string(512, 'k'), "m", "", nullptr},
      {"key of 513 bytes", std::string(513, 'k'), "m", "", "invalid office event key or kind"},
      // 171 three-byte letters: 513 bytes though far fewer characters.
      {"key counted in bytes", [] { std::string s; for (int i = 0; i < 171; ++i) s += "ệ"; return s; }(), "m", "",
       "invalid office event key or kind"},
      {"empty key", "", "m", "", "invalid office event key or kind"},
      {"kind of 64 bytes", "k64", std::string(64, 'x'), "", nullptr},
      {"kind of 65 bytes", "k65", std::string(65, 'x'), "", "invalid office event key or kind"},
      {"empty kind", "k0", "", "", "invalid office event key or kind"},
      {"payload over 8192 bytes", "big", "m", std::string(8192, 's'), "office event exceeds bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfficeEvent ev = event(c.key, c.kind);
    ev.speech = c.speech;
    Error err = store::Office(*store_).AddOfficeEvent(ev);
    if (c.error == nullptr) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  // The two stored rows are the key of 512 bytes and the kind of 64 bytes; the refused cases left
  // nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM office_events"), 2);
}

TEST_F(StoreOffice, BatchWithOneBadEventStoresNothingNotEvenTheSetting) {
  ASSERT_OK(store::Settings(*store_).SetSetting("coordinators.v1", "old"));
  // The bad event sits in the middle, so a valid one comes before it and must not remain in the
  // journal.
  std::vector<OfficeEvent> batch = {event("a"), event("b", ""), event("c")};
  Error err = store::Office(*store_).SaveSettingWithOfficeEvents("coordinators.v1", "new", batch);
  EXPECT_EQ(err.message(), "invalid office event key or kind");
  EXPECT_EQ(store::Settings(*store_).Setting("coordinators.v1", "").value(), "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM office_events"), 0);

  // A refused setting key keeps the events out as well.
  err = store::Office(*store_).SaveSettingWithOfficeEvents("", "v", {event("a")});
  EXPECT_EQ(err.message(), "setting key rỗng");
  EXPECT_EQ(count("SELECT COUNT(*) FROM office_events"), 0);

  ASSERT_OK(store::Office(*store_).SaveSettingWithOfficeEvents("coordinators.v1", "new", {event("a"), event("c")}));
  EXPECT_EQ(store::Settings(*store_).Setting("coordinators.v1", "").value(), "new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM office_events"), 2);
}

TEST_F(StoreOffice, JournalKeepsTheNewest1024AndSeqNeverRepeats) {
  std::vector<OfficeEvent> batch;
  for (int i = 1; i <= 1030; ++i) batch.push_back(event("e" + std::to_string(i)));
  ASSERT_OK(store::Office(*store_).SaveSettingWithOfficeEvents("k", "v", batch));
  auto page = store::Office(*store_).ListOfficeEvents(0, 1024);
  ASSERT_TRUE(page);
  // 1030 events with 1024 kept means the first six are gone: 1030 - 1024 + 1 = 7.
  EXPECT_EQ(page->min_seq, 7);
  EXPECT_EQ(page->max_seq, 1030);
  ASSERT_EQ(page->events.size(), 1024u);
  EXPECT_EQ(page->events.front().seq, 7);
  EXPECT_EQ(page->events.front().key, "e7");
  EXPECT_EQ(page->events.back().seq, 1030);

  // A trimmed key may come back; it gets a new, higher seq.
  ASSERT_OK(store::Office(*store_).AddOfficeEvent(event("e1")));
  page = store::Office(*store_).ListOfficeEvents(1030, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].seq, 1031);
  // Adding seq 1031 pushed out seq 7. The page holds just the new event, so min_seq describes the
  // journal and not the page.
  EXPECT_EQ(page->min_seq, 8);
}

TEST_F(StoreOffice, ReadingByCursorGivesTheNewestAfterItInAscendingOrder) {
  std::vector<OfficeEvent> batch;
  for (int i = 1; i <= 150; ++i) batch.push_back(event("e" + std::to_string(i)));
  ASSERT_OK(store::Office(*store_).SaveSettingWithOfficeEvents("k", "v", batch));

  // A limit of 0, -3 or 2000 gives the same 64 events, while 1024 is accepted as it is. With 150
  // events and 64 returned, the first seq is 150 - 64 + 1 = 87, so a reader far behind skips the
  // older ones. A cursor at or past the end gives an empty page.
  struct Case {
    int64_t after, limit;
    size_t n;
    int64_t first;
  } cases[] = {
      {50, 64, 64, 87},  // 100 after the cursor: the newest 64, first 37 above it
      {50, 0, 64, 87},    {50, -3, 64, 87}, {50, 2000, 64, 87},
      {0, 1024, 150, 1},  {148, 64, 2, 149}, {150, 64, 0, 0}, {900, 64, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "after " << c.after << " limit " << c.limit);
    auto page = store::Office(*store_).ListOfficeEvents(c.after, c.limit);
    ASSERT_OK(page);
    ASSERT_EQ(page->events.size(), c.n);
    EXPECT_EQ(page->min_seq, 1);
    EXPECT_EQ(page->max_seq, 150);
    // Calling front() or back() on an empty vector is undefined, so empty pages stop here.
    if (c.n == 0) continue;
    EXPECT_EQ(page->events.front().seq, c.first);
    for (size_t i = 1; i < page->events.size(); ++i) EXPECT_EQ(page->events[i].seq, page->events[i - 1].seq + 1);
    EXPECT_EQ(page->events.back().seq, 150);
  }
}

TEST_F(StoreOffice, EmptyJournalAndUndecodablePayload) {
  auto page = store::Office(*store_).ListOfficeEvents(0, 64);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->min_seq, 0);
  EXPECT_EQ(page->max_seq, 0);

  // The row is inserted by SQL because AddOfficeEvent encodes the payload itself.
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    auto r = tx.exec("INSERT INTO office_events(event_key, payload) VALUES('bad', 'not json')");
    return r ? Error() : r.error();
  }).ok());
  // One bad row fails the whole listing instead of being skipped.
  EXPECT_FALSE(store::Office(*store_).ListOfficeEvents(0, 64));
}

TEST_F(StoreOffice, TablesAreMadeWhenMissing) {
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    auto r = tx.exec("DROP TABLE office_events");
    if (!r) return r.error();
    r = tx.exec("DROP TABLE office_event_meta");
    return r ? Error() : r.error();
  }).ok());
  // The listing comes first, so it is a read that meets the missing tables.
  auto page = store::Office(*store_).ListOfficeEvents(0, 64);
  ASSERT_OK(page);
  ASSERT_OK(store::Office(*store_).AddOfficeEvent(event("x")));
  auto epoch = store::Office(*store_).OfficeEventEpoch();
  ASSERT_OK(epoch);
}

TEST_F(StoreOffice, EpochIsDrawnOncePerDatabase) {
  auto a = store::Office(*store_).OfficeEventEpoch();
  auto b = store::Office(*store_).OfficeEventEpoch();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // 32 hex digits stand for 16 bytes.
  ASSERT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);

  // The first Store is destroyed before the file is opened again, so the equal epoch must come
  // from the file and not from memory. The path has to be that of the fixture's database, or a new
  // epoch would be drawn.
  store_.reset();
  store_ = open(dir_.join("tellvane.db"));
  EXPECT_EQ(store::Office(*store_).OfficeEventEpoch().value(), *a);

  auto other = open(dir_.join("other.db"));
  auto c = store::Office(*other).OfficeEventEpoch();
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
}

}  // namespace
}  // namespace tv::store
