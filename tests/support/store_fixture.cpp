/*
 * Runs a test's SQL inside the store's read and write transactions, and builds database files from
 * fixture scripts. The reads carry one column out through a captured local that starts at a marker
 * value, which stays when the query yields nothing.
 */
#include "support/store_fixture.h"

#include <fstream>
#include <sstream>

#include "store/sqlite.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"

namespace tv::test {

Error execSQL(store::Store& st, std::string_view sql) {
  return st.writeTx([&](store::Tx& tx) -> Error {
    auto r = tx.exec(sql);
    return r ? Error() : r.error();
  });
}

std::string readFixture(const std::string& name) { return readTestFixture("store/" + name); }

void makeFixtureDb(const std::string& path, const std::string& fixture) {
  auto db = store::Db::open(path, false);
  ASSERT_OK(db);
  ASSERT_OK(db->execScript(readFixture(fixture)));
  ASSERT_OK(db->close());
}

void StoreFixture::reopen() {
  // The old store goes first so that this fixture does not hold the file open twice; on the first
  // call there is nothing to reset.
  store_.reset();
  auto s = store::Store::Open(dbPath());
  ASSERT_OK(s);
  store_ = std::move(*s);
}

void StoreFixture::exec(const std::string& sql) { ASSERT_OK(execSQL(*store_, sql)) << " in " << sql; }

std::string StoreFixture::text(const std::string& sql) {
  std::string out = "<no row>";
  auto err = store_->readTx([&](store::Tx& tx) -> Error {
    auto st = tx.queryRow(sql);
    // No row is an ordinary result here, so the marker stays; count treats it as an error.
    if (!st) return st.error().is(store::ErrNoRows) ? Error() : st.error();
    out = st->row().isNull(0) ? "NULL" : st->row().text(0);
    return {};
  });
  EXPECT_OK(err) << " in " << sql;
  return out;
}

int64_t StoreFixture::count(const std::string& sql) {
  int64_t n = -1;
  auto err = store_->readTx([&](store::Tx& tx) -> Error {
    auto st = tx.queryRow(sql);
    if (!st) return st.error();
    n = st->row().int64(0);
    return {};
  });
  EXPECT_OK(err) << " in " << sql;
  return n;
}

}  // namespace tv::test
