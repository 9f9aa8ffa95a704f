/*
 * Checks how KB reads are saved and listed again. A save encodes the record into a payload column
 * beside its sid, operation id and time, and a listing decodes the payloads for either one session
 * or one operation. The tests cover the replacement rule for repeated saves of an operation, the
 * refusals, the filled-in time, and the limits on list and table size. Several of them look at the
 * table directly through rows() to see what a save really left behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/kb_reads.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreKBReads : public test::StoreFixture {
 protected:
  // The channel follows from the operation id: without one the record is a "query_hook" read, with
  // one a "zalo_batch" read. created_at stays unset, which leaves the time to the save.
  static store::KBRead record(std::string sid, std::string op = "", std::string delivery = "returned") {
    store::KBRead r;
    r.sid = std::move(sid);
    r.operation_id = std::move(op);
    r.channel = r.operation_id.empty() ? "query_hook" : "zalo_batch";
    r.outcome = "served";
    r.delivery = std::move(delivery);
    r.reason = "Tìm thấy đoạn phù hợp";
    r.terms = std::vector<std::string>{"giá"};
    r.roots = std::vector<std::string>{"/vault"};
    return r;
  }

  // Every row as (id, operation_id, sid, delivery inside the payload, created_at column).
  struct Stored {
    int64_t id;
    std::string op, sid, delivery, created_at;
  };
  // Reads the table with plain SQL instead of KBReads, so columns and payload can be checked
  // separately. Ordering by id puts the oldest row in front and the latest save at the back.
  std::vector<Stored> rows() {
    std::vector<Stored> out;
    auto err = store_->readTx([&](Tx& tx) -> Error {
      auto st = tx.query(
          "SELECT id, operation_id, sid, json_extract(payload, '$.delivery'), created_at FROM kb_read ORDER BY id");
      if (!st) return st.error();
      return st->each([&](const Row& r) {
        out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4)});
        return Error();
      });
    });
    EXPECT_OK(err);
    return out;
  }
};

// Saves under one operation id share a single row. "prepared" may still be replaced, but once
// "delivered" is stored, the later "not_delivered" and "unknown" saves succeed without changing
// it. The third step also passes another sid, to show that the delivery is updated while the sid
// stays.
TEST_F(StoreKBReads, AnOperationKeepsItsFirstDeliveryResult) {
  struct Step {
    const char* delivery;
    const char* sid;
    const char* stored;  // delivery in the one row afterwards
  } steps[] = {
      {"prepared", "1234", "prepared"},
      {"prepared", "1234", "prepared"},  // replaced by itself
      {"delivered", "9999", "delivered"},
      {"not_delivered", "1234", "delivered"},
      {"unknown", "1234", "delivered"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.delivery);
    ASSERT_OK(store::KbReads(*store_).SaveKBRead(record(s.sid, "zalo_batch:b1", s.delivery)));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].delivery, s.stored);
    EXPECT_EQ(all[0].sid, "1234");  // the row's sid is never replaced
  }
  auto got = store::KbReads(*store_).KBReads("", "zalo_batch:b1");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].delivery, "delivered");
  EXPECT_EQ((*got)[0].id, rows()[0].id);
}

TEST_F(StoreKBReads, Refusals) {
  struct Case {
    const char* name;
    std::function<store::KBRead()> make;
    std::string error;
  };
  // Builds a record whose encoded form has exactly payload_size bytes: it measures the record with
  // an empty reason and pads the difference with 'x', each of which adds one byte. The time is set
  // beforehand because a save would otherwise fill it in and change the size.
  auto with_reason = [](size_t payload_size) {
    auto r = record("1");
    r.created_at = parseRFC3339("2025-01-01T00:00:00Z").value();
    r.reason.clear();
    size_t base = ipc::encode(r).size();
    r.reason = std::string(payload_size - base, 'x');
    EXPECT_EQ(ipc::encode(r).size(), payload_size);
    return r;
  };
  Case cases[] = {
      {"blank sid", [] { return record(" \t"); }, "invalid KB read snapshot"},
      {"nine excerpts",
       [] {
         auto r = record("1");
         r.excerpts.resize(9);
         return r;
       },
       "invalid KB read snapshot"},
      {"eight excerpts",
       [] {
         auto r = record("1");
         r.excerpts.resize(8);
         return r;
       },
       ""},
      {"payload one byte over", [&] { return with_reason(24577); }, "KB read snapshot exceeds 24576 bytes"},
      {"payload exactly at the cap", [&] { return with_reason(24576); }, ""},
  };
  // Counts the accepted saves. These records have no operation id, so each accepted one adds a
  // row, and a refused one must leave the table as it was.
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = store::KbReads(*store_).SaveKBRead(c.make());
    EXPECT_EQ(err.message(), c.error);
    if (err.ok()) ++stored;
    EXPECT_EQ(rows().size(), stored);
  }
}

TEST_F(StoreKBReads, RecordWithoutTimeGetsNowInPayloadAndColumn) {
  // Taken before the save, so the filled-in time can only be equal or later.
  Time before = Time::now();
  ASSERT_OK(store::KbReads(*store_).SaveKBRead(record("1")));
  auto got = store::KbReads(*store_).KBReads("1", "").value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].created_at, before);
  auto all = rows();
  EXPECT_EQ(all[0].created_at, ts(got[0].created_at));
  // 30 characters is the length of a UTC timestamp with nine fraction digits and a final Z.
  EXPECT_EQ(all[0].created_at.size(), 30u);
}

// Session 7777 gets 26 rows, of which the newest 20 are listed. The operation's row was saved last
// and comes first, followed by r24; the later row of session 8888 must not appear.
TEST_F(StoreKBReads, ListingBySessionAndScope) {
  for (int i = 0; i < 25; ++i) {
    auto r = record("7777");
    r.reason = "r" + std::to_string(i);
    ASSERT_OK(store::KbReads(*store_).SaveKBRead(r));
  }
  ASSERT_OK(store::KbReads(*store_).SaveKBRead(record("7777", "zalo_batch:x", "prepared")));
  ASSERT_OK(store::KbReads(*store_).SaveKBRead(record("8888")));

  auto got = store::KbReads(*store_).KBReads("7777", "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 20u);
  EXPECT_EQ((*got)[0].operation_id, "zalo_batch:x");  // all channels, newest first
  EXPECT_EQ((*got)[1].reason, "r24");
  EXPECT_GT((*got)[1].id, (*got)[2].id);
  EXPECT_NE((*got)[1].id, 0);

  EXPECT_TRUE(store::KbReads(*store_).KBReads("none", "").value().empty());
  // Exactly one of sid and operation id must be given: neither and both are refused with the same
  // message.
  for (auto [sid, op] : {std::pair{"", ""}, std::pair{"7777", "zalo_batch:x"}}) {
    auto r = store::KbReads(*store_).KBReads(sid, op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "one KB history scope is required");
  }
}

// Direct inserts can fill the table to 2000 without any trimming, so the removal seen afterwards
// comes from the one save. That save makes 2001 rows and drops id 1, although it belongs to
// another session than the new row: the limit is for the whole table.
TEST_F(StoreKBReads, TableKeepsTheNewest2000) {
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    // 2000 rows made directly, oldest first, then one save on top.
    for (int i = 0; i < 2000; ++i) {
      auto r = tx.exec("INSERT INTO kb_read(sid, payload, created_at) VALUES(?, '{}', '')", i == 0 ? "old" : "s");
      if (!r) return r.error();
    }
    return {};
  }).ok());
  EXPECT_EQ(rows().size(), 2000u);
  ASSERT_OK(store::KbReads(*store_).SaveKBRead(record("new")));
  auto all = rows();
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().id, 2);  // the oldest went, whatever its session
  EXPECT_EQ(all.back().sid, "new");
}

// The session also holds a valid record, yet the list fails as a whole instead of skipping the bad
// row.
TEST_F(StoreKBReads, UndecodablePayloadFailsTheList) {
  ASSERT_OK(store::KbReads(*store_).SaveKBRead(record("1")));
  ASSERT_TRUE(store_->writeTx([](Tx& tx) -> Error {
    auto r = tx.exec("INSERT INTO kb_read(sid, payload, created_at) VALUES('1', 'oops', '')");
    return r ? Error() : r.error();
  }).ok());
  EXPECT_FALSE(store::KbReads(*store_).KBReads("1", ""));
}

}  // namespace
}  // namespace tv::store
