// Shared helpers of the store tests: a temporary folder and fixture loading.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace tv::store::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tv-store-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs statements in one write transaction of the store (tests seed rows of
// other groups this way).
inline Error execSQL(Store& st, std::string_view sql) {
  return st.writeTx([&](Tx& tx) -> Error {
    auto r = tx.exec(sql);
    return r ? Error() : r.error();
  });
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TV_SOURCE_DIR) + "/tests/fixtures/store/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a database file from a fixture SQL script, as an older version would
// have left it.
inline void makeFixtureDb(const std::string& path, const std::string& fixture) {
  auto db = Db::open(path, false);
  ASSERT_TRUE(db) << db.error().message();
  auto err = db->execScript(readFixture(fixture));
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(db->close().ok());
}

}  // namespace tv::store::testing
