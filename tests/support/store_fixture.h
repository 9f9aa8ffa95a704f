// A real store on a fresh file, with direct SQL for seeding rows of any table
// group and reading columns back; and the store's SQL fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/store.h"
#include "support/temp_dir.h"

namespace tv::test {

// Runs statements in one write transaction of the store.
Error execSQL(store::Store& st, std::string_view sql);

// tests/fixtures/store/<name>.
std::string readFixture(const std::string& name);

// Builds a database file from a fixture SQL script, as an older version would
// have left it.
void makeFixtureDb(const std::string& path, const std::string& fixture);

// store_ is open on dir_/tellvane.db from SetUp on.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Closes the store (when open) and opens the same file again, as a restarted daemon does.
  void reopen();
  // Runs `sql` in a write transaction; a failure fails the test.
  void exec(const std::string& sql);
  // The first column of the first row as text: "NULL" for NULL, "<no row>"
  // when there is no row; a failing query fails the test.
  std::string text(const std::string& sql);
  // The first column of the first row as a number (a count, mostly); -1
  // when the query fails, which fails the test.
  int64_t count(const std::string& sql);

  std::string dbPath() const { return dir_.join("tellvane.db"); }

  TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace tv::test
