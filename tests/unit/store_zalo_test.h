// The fixture of the Zalo table tests: a store on a fresh file with direct
// SQL access for seeding rows and reading columns back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/store.h"
#include "store_testutil.h"

namespace tv::store::testing {

class ZaloStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Closes the store (when open) and opens the same file again, as a restarted daemon does.
  void reopen() {
    store_.reset();
    auto s = Store::Open(dir_.file("tellvane.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void exec(const std::string& sql) {
    auto err = testing::execSQL(*store_, sql);
    ASSERT_TRUE(err.ok()) << err.message() << " in " << sql;
  }
  // The first column of the first row as text ("NULL" for NULL).
  std::string text(const std::string& sql) {
    std::string out;
    auto err = store_->readTx([&](Tx& tx) -> Error {
      auto st = tx.queryRow(sql);
      if (!st) return st.error();
      out = st->row().isNull(0) ? "NULL" : st->row().text(0);
      return {};
    });
    EXPECT_TRUE(err.ok()) << err.message() << " in " << sql;
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace tv::store::testing
