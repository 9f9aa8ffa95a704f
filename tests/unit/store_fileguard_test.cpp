#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "store/fileguard.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A closed store at `path` whose setting "who" is `who`.
void makeStoreNamed(const std::string& path, const std::string& who) {
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_OK(Settings(**s).SetSetting("who", who));
  ASSERT_OK((*s)->Close());
}

std::string settingOf(Store& s, const std::string& key) {
  auto v = Settings(s).Setting(key, "<none>");
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : "";
}

// The files of the directory whose names start with `prefix`.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  return out;
}

// What a daemon killed now leaves in its home: the database with its -wal
// and -shm, copied (as they stand) into `to`.
void copyAsKilled(const std::string& path, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::exists(path + suffix)) fs::copy_file(path + suffix, to + suffix);
}

// Another database put at the store's path while the store has it open:
// every write is refused from then on with the error that names the file
// and the way out; reads go on; neither a restart after an orderly close
// nor one after a kill replays the store's log onto the other file.
TEST(StoreFileGuard, ReplacedFileRefusesWritesAndKeepsItsLogOffTheNewFile) {
  const struct {
    std::string name;
    std::function<void(const std::string& path, const std::string& other)> replace;
    std::string what;
    bool log_set_aside;  // the store's -wal is moved aside (else emptied)
  } cases[] = {
      {"moved over", [](const std::string& p, const std::string& o) { fs::rename(o, p); },
       "another file now has its name", false},
      {"copied over",
       [](const std::string& p, const std::string& o) {
         // What cp does: the same file, truncated and written again.
         std::string bytes = test::readFile(o);
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       },
       "another program wrote over its content", true},
      {"removed", [](const std::string& p, const std::string&) { fs::remove(p); },
       "it cannot be found there any more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("tellvane.db"), other = dir.join("other.db");
    makeStoreNamed(other, "other");
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    Store& s = **opened;
    std::vector<std::string> told;
    s.onReplaced([&](const Error& refusal, const std::string& note) { told.push_back(refusal.message() + " | " + note); });
    ASSERT_OK(Settings(s).SetSetting("who", "ours"));
    ASSERT_OK(Settings(s).SetSetting("before", "1"));
    EXPECT_OK(s.replaced());

    c.replace(path, other);

    Error refused = Settings(s).SetSetting("after", "1");
    ASSERT_FALSE(refused.ok()) << "a write into a replaced file was acknowledged";
    EXPECT_TRUE(refused.is(ErrStoreReplaced)) << refused.message();
    const std::string expected = "database " + path + " was replaced while the daemon had it open (" + c.what;
    const auto* said = refused.as<StoreRefusal>();
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->text.starts_with(expected)) << said->text;
    EXPECT_TRUE(said->text.ends_with("): writes are refused, so that none is acknowledged and then lost; restart the "
                                     "daemon to work on the file now at that path, or put the daemon's own file back "
                                     "and restart it") ||
                c.name == "removed")
        << said->text;
    // Every later write, of any shape, meets the same refusal.
    EXPECT_TRUE(Settings(s).SetSetting("later", "1").is(ErrStoreReplaced));
    EXPECT_TRUE(s.writeTx([](Tx& tx) {
                  auto r = tx.exec("DELETE FROM settings");
                  return r ? Error() : r.error();
                }).is(ErrStoreReplaced));
    EXPECT_TRUE(s.replaced().is(ErrStoreReplaced));
    // Reads go on, on what the store had.
    EXPECT_EQ(settingOf(s, "before"), "1");
    EXPECT_EQ(settingOf(s, "after"), "<none>");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(expected)) << told[0];
    if (c.log_set_aside) {
      EXPECT_FALSE(fs::exists(path + "-wal"));
      auto aside = filesStarting(dir.path(), "tellvane.db-wal.replaced-");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(told[0].find("the daemon's log was set aside as " + dir.join(aside[0])), std::string::npos) << told[0];
    } else if (fs::exists(path + "-wal")) {
      EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
    }
    if (c.name == "removed") {
      EXPECT_OK(s.Close());
      continue;
    }

    // A daemon killed now: the next one finds the other file, sound.
    TempDir killed;
    copyAsKilled(path, killed.join("tellvane.db"));
    {
      auto after = Store::Open(killed.join("tellvane.db"));
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_EQ(settingOf(**after, "who"), "other");
      EXPECT_EQ(settingOf(**after, "before"), "<none>");
      EXPECT_OK((*after)->Close());
    }
    // An orderly close, then a restart: the same.
    EXPECT_OK(s.Close());
    auto again = Store::Open(path);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(settingOf(**again, "who"), "other");
    EXPECT_EQ(settingOf(**again, "after"), "<none>");
    EXPECT_OK((*again)->replaced());
    ASSERT_OK(Settings(**again).SetSetting("after restart", "1"));
    EXPECT_OK((*again)->Close());
  }
}

// The store's own writes to its file (the checkpoints that move the log
// into it), a change of the file's mode and readers of other connections
// never read as a replacement.
TEST(StoreFileGuard, CheckpointsOfItsOwnOrOfAnotherConnectionAndReadersAreNoReplacement) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  const auto size_before = fs::file_size(path);
  // Some 3,000 pages of 4 KiB: the log passes its checkpoint size twice over.
  for (int i = 0; i < 1500; ++i) ASSERT_OK(Settings(s).SetSetting(fmt::format("k{}", i), std::string(8000, 'v')));
  EXPECT_GT(fs::file_size(path), size_before + 4 * 1024 * 1024) << "no checkpoint wrote into the file";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    auto reader = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_OK(reader->execScript("SELECT count(*) FROM settings"));
    ASSERT_OK(reader->close());
  }
  // A command beside the daemon writes enough for its own connection to
  // checkpoint the log into the file, then checkpoints once more by hand.
  {
    auto other = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000;"));
    const auto size = fs::file_size(path);
    for (int i = 0; i < 1500; ++i)
      ASSERT_OK(other->execScript(fmt::format("INSERT OR REPLACE INTO settings(key, value, updated_at) "
                                              "VALUES('o{}', '{}', '2026-12-27T00:00:00Z')", i, std::string(8000, 'o'))));
    ASSERT_OK(other->execScript("PRAGMA wal_checkpoint(PASSIVE)"));
    EXPECT_GT(fs::file_size(path), size) << "the other connection's checkpoint wrote nothing into the file";
    ASSERT_OK(other->close());
  }
  ASSERT_OK(Settings(s).SetSetting("last", "1"));
  EXPECT_OK(s.replaced());
  EXPECT_OK(s.Close());
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(settingOf(**again, "last"), "1");
  EXPECT_EQ(settingOf(**again, "k1499"), std::string(8000, 'v'));
  EXPECT_EQ(settingOf(**again, "o1499"), std::string(8000, 'o'));
  EXPECT_OK((*again)->Close());
}

}  // namespace
}  // namespace tv::store
