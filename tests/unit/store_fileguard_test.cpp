#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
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

// A closed store at `path` whose settings "who" and "before" are `who` and "1".
void makeStoreNamed(const std::string& path, const std::string& who) {
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_OK(Settings(**s).SetSetting("who", who));
  ASSERT_OK(Settings(**s).SetSetting("before", "1"));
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

// What cp does over an existing file: the same file, truncated and written again.
void writeOver(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Enough pages for the store's own checkpoint, the file growing past them.
void writeCheckpointsWorth(Store& s, const std::string& prefix) {
  for (int i = 0; i < 600; ++i)
    ASSERT_OK(Settings(s).SetSetting(fmt::format("{}{}", prefix, i), std::string(8000, 'v')));
}

Error insertBy(Db& other, const std::string& key) {
  return other.execScript(fmt::format(
      "INSERT OR REPLACE INTO settings(key, value, updated_at) VALUES('{}', 'x', '2026-12-27T00:00:00Z')", key));
}

// Another database put at the store's path while the store has it open, or
// other content written over it: the first write after it is refused with
// the error that names the file, where the acknowledged writes are and the
// way back; so is every later one; reads go on; the acknowledged writes can
// be brought back as the refusal says; neither a restart after an orderly
// close nor one after a kill replays the store's log onto the other content.
TEST(StoreFileGuard, ReplacedFileRefusesWritesAndKeepsTheAcknowledgedOnes) {
  enum Kept { Rescued, LogAside };
  const struct {
    std::string name;
    // Replaces the file at `p`; `older` is the store's file as it was after
    // the open, `other` another closed store.
    std::function<void(const std::string& p, const std::string& other, const std::string& older)> replace;
    std::string what;
    Kept kept;
    std::string after_restart;  // "who" of the file found at the next start; "" for none
  } cases[] = {
      {"another store moved over", [](const std::string& p, const std::string& o, const std::string&) { fs::rename(o, p); },
       "another file now has its name", Rescued, "other"},
      {"removed", [](const std::string& p, const std::string&, const std::string&) { fs::remove(p); },
       "it cannot be found there any more", Rescued, ""},
      {"another store of the same size copied over",
       [](const std::string& p, const std::string& o, const std::string&) {
         ASSERT_EQ(fs::file_size(p), fs::file_size(o)) << "the case is a copy that keeps the size";
         writeOver(p, test::readFile(o));
       },
       "another program wrote over its content: it now holds another database", LogAside, "other"},
      {"an older copy of the store copied over after its checkpoint",
       [](const std::string& p, const std::string&, const std::string& older) { writeOver(p, older); },
       "another program wrote over its content: it now holds an older copy of it", LogAside, "ours"},
      {"garbage written over", [](const std::string& p, const std::string&, const std::string&) {
         writeOver(p, std::string(fs::file_size(p), 'x'));
       },
       "another program wrote over its content: what is there now is not an SQLite database of its kind", LogAside, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("tellvane.db"), other = dir.join("other.db");
    makeStoreNamed(other, "other");
    makeStoreNamed(path, "ours");
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    Store& s = **opened;
    // A backup of the file alone, taken while the store runs.
    const std::string older = test::readFile(path);
    std::vector<std::string> told;
    s.onReplaced([&](const Error& refusal, const std::string& note) { told.push_back(refusal.message() + " | " + note); });
    if (c.name.starts_with("an older copy")) {
      ASSERT_NO_FATAL_FAILURE(writeCheckpointsWorth(s, "k"));
    }
    ASSERT_OK(Settings(s).SetSetting("acknowledged", "1"));
    EXPECT_OK(s.replaced());

    ASSERT_NO_FATAL_FAILURE(c.replace(path, other, older));

    Error refused = Settings(s).SetSetting("after", "1");
    ASSERT_FALSE(refused.ok()) << "a write into a replaced file was acknowledged";
    EXPECT_TRUE(refused.is(ErrStoreReplaced)) << refused.message();
    const std::string expected = "database " + path + " was replaced while the daemon had it open (" + c.what;
    const auto* said = refused.as<StoreRefusal>();
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->text.starts_with(expected)) << said->text;
    // Every later write, of any shape, meets the same refusal.
    EXPECT_TRUE(Settings(s).SetSetting("later", "1").is(ErrStoreReplaced));
    Error bulk = s.writeTx([](Tx& tx) {
      auto r = tx.exec("DELETE FROM settings");
      return r ? Error() : r.error();
    });
    EXPECT_TRUE(bulk.is(ErrStoreReplaced)) << bulk.message();
    EXPECT_TRUE(s.replaced().is(ErrStoreReplaced));
    EXPECT_EQ(s.replaced().message(), said->text);
    if (c.kept == Rescued) {
      EXPECT_EQ(settingOf(s, "acknowledged"), "1") << "reads stopped";
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(expected)) << told[0];

    std::string kept;
    if (c.kept == Rescued) {
      auto rescued = filesStarting(dir.path(), "tellvane.db.rescued-");
      ASSERT_EQ(rescued.size(), 1u);
      kept = dir.join(rescued[0]);
      EXPECT_TRUE(said->text.ends_with(
          "writes are refused, so that none is acknowledged and then lost; every write the daemon acknowledged is "
          "copied to " + kept + ": to go on with them, stop the daemon, delete " + path + "-wal and " + path +
          "-shm if they are there and move " + kept + " to " + path +
          "; restarted without that, the daemon works on the file now at that path"))
          << said->text;
      EXPECT_NE(told[0].find("every acknowledged write was copied to " + kept), std::string::npos) << told[0];
      if (fs::exists(path + "-wal")) {
        EXPECT_EQ(fs::file_size(path + "-wal"), 0u);
      }
    } else {
      EXPECT_FALSE(fs::exists(path + "-wal"));
      auto aside = filesStarting(dir.path(), "tellvane.db-wal.replaced-");
      ASSERT_EQ(aside.size(), 1u);
      kept = dir.join(aside[0]);
      EXPECT_NE(said->text.find("the log is set aside as " + kept + ", which fits only a copy of " + path +
                                " as it stood before it was overwritten"),
                std::string::npos)
          << said->text;
      EXPECT_NE(told[0].find("the daemon's log was set aside as " + kept), std::string::npos) << told[0];
    }
    // The next start is told where they are.
    auto notices = setAsideNotices(path);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with(kept + " is ")) << notices[0];

    if (!c.after_restart.empty()) {
      // A daemon killed now: the next one finds the file put there, sound.
      TempDir killed;
      copyAsKilled(path, killed.join("tellvane.db"));
      auto after = Store::Open(killed.join("tellvane.db"));
      ASSERT_TRUE(after) << after.error().message();
      EXPECT_EQ(settingOf(**after, "who"), c.after_restart);
      EXPECT_EQ(settingOf(**after, "after"), "<none>");
      EXPECT_OK((*after)->Close());
    }
    // An orderly close, then a restart: the same.
    EXPECT_OK(s.Close());
    if (!c.after_restart.empty()) {
      auto again = Store::Open(path);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(settingOf(**again, "who"), c.after_restart);
      EXPECT_EQ(settingOf(**again, "after"), "<none>");
      EXPECT_OK((*again)->replaced());
      ASSERT_OK(Settings(**again).SetSetting("after restart", "1"));
      EXPECT_OK((*again)->Close());
    }
    if (c.kept == Rescued) {
      // The way back, as the refusal says it.
      fs::remove(path + "-wal");
      fs::remove(path + "-shm");
      fs::rename(kept, path);
      auto back = Store::Open(path);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(settingOf(**back, "who"), "ours");
      EXPECT_EQ(settingOf(**back, "acknowledged"), "1");
      EXPECT_OK((*back)->Close());
    }
  }
}

// Another connection's full checkpoint puts the store's last writes into
// the file and starts the log over: a copy of the file from before it, put
// over the file, would lose them. The store makes a new floor after it, so
// that copy is caught.
TEST(StoreFileGuard, CopyFromBeforeAnotherConnectionsCheckpointIsCaught) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  makeStoreNamed(path, "ours");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  const std::string older = test::readFile(path);
  ASSERT_OK(Settings(s).SetSetting("only in the file", "1"));
  {
    auto other = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000; PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_OK(other->close());
  }
  // The store sees the checkpoint at its next commit.
  ASSERT_OK(Settings(s).SetSetting("seen", "1"));
  writeOver(path, older);
  Error refused = Settings(s).SetSetting("after", "1");
  EXPECT_TRUE(refused.is(ErrStoreReplaced)) << refused.message();
  EXPECT_NE(refused.message().find("it now holds an older copy of it"), std::string::npos) << refused.message();
  EXPECT_OK(s.Close());
}

// What never reads as a replacement, each followed by a restart that finds
// every acknowledged write: a touch, a change of mode, readers, a backup
// through SQLite, another connection's writes, checkpoints of every mode
// and VACUUM, and the store's own checkpoints.
TEST(StoreFileGuard, SoundStoreIsNeverRefused) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  int n = 0;
  auto write = [&] { ASSERT_OK(Settings(s).SetSetting(fmt::format("n{}", n++), "1")); };
  auto other = Db::open(sqliteFileName(path), true);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000;"));
  const struct {
    std::string name;
    std::function<void()> act;
  } acts[] = {
      {"touch", [&] { ASSERT_EQ(::utimes(path.c_str(), nullptr), 0); }},
      {"chmod", [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }},
      {"a reader", [&] { ASSERT_OK(other->execScript("SELECT count(*) FROM settings")); }},
      {"a copy read", [&] { (void)test::readFile(path); }},
      {"a backup", [&] { ASSERT_OK(other->execScript("VACUUM INTO '" + dir.join("backup.db") + "'")); }},
      {"the store's own checkpoint", [&] { ASSERT_NO_FATAL_FAILURE(writeCheckpointsWorth(s, "big")); }},
      {"another connection's writes", [&] { ASSERT_OK(insertBy(*other, "o1")); }},
      {"PASSIVE", [&] { ASSERT_OK(other->execScript("PRAGMA wal_checkpoint(PASSIVE)")); }},
      {"FULL", [&] { ASSERT_OK(other->execScript("PRAGMA wal_checkpoint(FULL)")); }},
      {"writes, then RESTART", [&] { ASSERT_OK(insertBy(*other, "o2")); ASSERT_OK(other->execScript("PRAGMA wal_checkpoint(RESTART)")); }},
      {"TRUNCATE, then writes", [&] { ASSERT_OK(other->execScript("PRAGMA wal_checkpoint(TRUNCATE)")); ASSERT_OK(insertBy(*other, "o3")); }},
      {"VACUUM, then PASSIVE", [&] { ASSERT_OK(other->execScript("VACUUM; PRAGMA wal_checkpoint(PASSIVE)")); }},
      {"VACUUM, then TRUNCATE", [&] { ASSERT_OK(other->execScript("VACUUM; PRAGMA wal_checkpoint(TRUNCATE)")); }},
  };
  for (const auto& a : acts) {
    SCOPED_TRACE(a.name);
    ASSERT_NO_FATAL_FAILURE(write());
    ASSERT_NO_FATAL_FAILURE(a.act());
    ASSERT_NO_FATAL_FAILURE(write());
    ASSERT_NO_FATAL_FAILURE(write());
    ASSERT_OK(s.replaced());
  }
  ASSERT_OK(other->close());
  EXPECT_OK(s.Close());
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  for (int i = 0; i < n; ++i) EXPECT_EQ(settingOf(**again, fmt::format("n{}", i)), "1") << i;
  for (const char* k : {"o1", "o2", "o3"}) EXPECT_EQ(settingOf(**again, k), "x") << k;
  EXPECT_EQ(settingOf(**again, "big599"), std::string(8000, 'v'));
  EXPECT_TRUE(setAsideNotices(path).empty());
  EXPECT_OK((*again)->Close());
}

// Another connection checkpointing in a loop (PASSIVE, what the sqlite3
// shell and backup tools run) while four writers commit: no write is
// refused, and a restart finds every acknowledged one.
TEST(StoreFileGuard, PassiveCheckpointLoopRacingFourWritersRefusesNothing) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  std::atomic<bool> stop{false};
  std::atomic<int> checkpoints{0};
  std::thread checkpointer([&] {
    auto other = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000;"));
    while (!stop) {
      EXPECT_OK(other->execScript("PRAGMA wal_checkpoint(PASSIVE)"));
      ++checkpoints;
    }
    EXPECT_OK(other->close());
  });
  std::vector<std::vector<std::string>> acknowledged(4);
  std::vector<std::string> refused;
  std::mutex refused_mu;
  std::vector<std::thread> writers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::string key = fmt::format("w{}-{}", w, i);
        // Some rows grow the file (page 1 changes), some only replace.
        Error e = Settings(s).SetSetting(i % 3 == 0 ? key : fmt::format("w{}-same", w), std::string(i % 7 * 600, 'v'));
        if (e.ok()) {
          if (i % 3 == 0) acknowledged[static_cast<size_t>(w)].push_back(key);
          continue;
        }
        std::lock_guard g(refused_mu);
        refused.push_back(e.message());
        return;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  checkpointer.join();
  ASSERT_TRUE(refused.empty()) << refused[0];
  EXPECT_GT(checkpoints.load(), 10);
  EXPECT_OK(s.replaced());
  EXPECT_OK(s.Close());
  auto again = Store::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  size_t total = 0;
  for (const auto& keys : acknowledged)
    for (const auto& k : keys) {
      ++total;
      EXPECT_NE(settingOf(**again, k), "<none>") << k;
    }
  EXPECT_GT(total, 100u);
  EXPECT_OK((*again)->Close());
}

}  // namespace
}  // namespace tv::store
