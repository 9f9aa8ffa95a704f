// The store's connection and another connection of the same file never run
// a checkpoint beside a write of the other (see store/shm_fence.h): SQLite
// 3.40's log restart races another connection's checkpoint and loses
// committed pages. The other connection here opens the file through SQLite's
// plain unix VFS, as the sqlite3 shell or a backup tool does; the fence's
// locks refuse it inside this process as they do another process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::store {
namespace {

using test::TempDir;

struct Other {
  sqlite3* db = nullptr;
  explicit Other(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
    // A connection opens the log at its first read: before it, a checkpoint
    // has nothing to do.
    EXPECT_EQ(exec("SELECT count(*) FROM sqlite_master"), SQLITE_OK);
  }
  ~Other() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  int checkpoint(int mode) { return sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr); }
};

int checkpointOf(Store& s, int mode) {
  auto c = s.lock();
  return sqlite3_wal_checkpoint_v2(c.db().handle(), nullptr, mode, nullptr, nullptr);
}

std::string settingOf(Store& s, const std::string& key) {
  auto v = Settings(s).Setting(key, "(none)");
  return v ? *v : "(" + v.error().message() + ")";
}

// Another connection's checkpoint, of every mode, is refused while the store
// holds its write transaction, and runs once it committed.
TEST(StoreShmFence, AnotherConnectionsCheckpointWaitsForTheStoresWrite) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  Other other(path);
  ASSERT_OK(Settings(**s).SetSetting("before", "1"));
  for (int mode : {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_FULL, SQLITE_CHECKPOINT_TRUNCATE}) {
    SCOPED_TRACE(mode);
    int during = -1;
    ASSERT_OK((*s)->writeTx([&](Tx& tx) {
      if (Error e = SetSettingTx(tx, "k", std::to_string(mode)); !e.ok()) return e;
      during = other.checkpoint(mode);
      return Error();
    }));
    EXPECT_EQ(during, SQLITE_BUSY);
    EXPECT_EQ(other.checkpoint(mode), SQLITE_OK);
  }
  EXPECT_EQ(settingOf(**s, "k"), std::to_string(SQLITE_CHECKPOINT_TRUNCATE));
  ASSERT_OK((*s)->Close());
}

// The store's checkpoint is refused while another connection holds its
// write transaction, and runs once that one committed; the store's own
// writes and checkpoints of every mode are never refused by its own fence.
TEST(StoreShmFence, TheStoresCheckpointWaitsForAnotherConnectionsWrite) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_OK(Settings(**s).SetSetting("before", "1"));
  {
    Other other(path);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO settings(key, value, updated_at) VALUES('theirs', '1', '')"), SQLITE_OK);
    EXPECT_EQ(checkpointOf(**s, SQLITE_CHECKPOINT_PASSIVE), SQLITE_BUSY);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(checkpointOf(**s, SQLITE_CHECKPOINT_PASSIVE), SQLITE_OK);
  }
  for (int mode : {SQLITE_CHECKPOINT_PASSIVE, SQLITE_CHECKPOINT_FULL, SQLITE_CHECKPOINT_RESTART,
                   SQLITE_CHECKPOINT_TRUNCATE}) {
    SCOPED_TRACE(mode);
    ASSERT_OK(Settings(**s).SetSetting("mine", std::to_string(mode)));
    EXPECT_EQ(checkpointOf(**s, mode), SQLITE_OK);
  }
  EXPECT_EQ(settingOf(**s, "theirs"), "1");
  ASSERT_OK((*s)->Close());
  // Nothing of the fence outlives the store: another connection checkpoints
  // and writes at once.
  Other other(path);
  EXPECT_EQ(other.exec("PRAGMA busy_timeout=0; INSERT INTO settings(key, value, updated_at) VALUES('after', '1', '')"), SQLITE_OK);
  EXPECT_EQ(other.checkpoint(SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK);
}

}  // namespace
}  // namespace tv::store
