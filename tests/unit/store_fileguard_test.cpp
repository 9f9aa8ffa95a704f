#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The store "ours" (makeStoreNamed) opened at `path`; `older` gets its file
// as it stands right after the open (a backup of the file alone).
std::unique_ptr<Store> openOurs(const std::string& path, std::string& older) {
  makeStoreNamed(path, "ours");
  auto opened = Store::Open(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return nullptr;
  }
  older = test::readFile(path);
  return std::move(*opened);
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

// The settings `keys` as a daemon killed now leaves the store at `path`
// (its files copied as they stand, then opened): each one's value, or
// "<none>".
std::map<std::string, std::string> settingsAfterKill(const std::string& path, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  TempDir killed;
  copyAsKilled(path, killed.join("tellvane.db"));
  auto after = Store::Open(killed.join("tellvane.db"));
  if (!after) {
    ADD_FAILURE() << after.error().message();
    return out;
  }
  for (const std::string& k : keys) out[k] = settingOf(**after, k);
  EXPECT_OK((*after)->Close());
  return out;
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

// The change counter in the header of the database file at `path`.
uint32_t changeCounter(const std::string& path) {
  const std::string h = test::readFile(path).substr(24, 4);
  uint32_t v = 0;
  for (unsigned char c : h) v = v << 8 | c;
  return v;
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
         // Only the mark tells it apart: its change counter is above the
         // store's (and "version valid for", offset 92, says the same).
         std::string bytes = test::readFile(o);
         const uint32_t counter = changeCounter(p) + 1;
         for (size_t at : {24, 92})
           for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(counter >> (24 - 8 * i));
         writeOver(p, bytes);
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
    {
      // Refused as it is prepared: not one row under the name is read by a
      // write (RETURNING would hand them out before the commit).
      auto c = s.lock();
      auto st = c.db().prepare("DELETE FROM settings RETURNING key");
      ASSERT_FALSE(st) << "a write was prepared on the replaced file";
      EXPECT_TRUE(st.error().is(ErrStoreReplaced)) << st.error().message();
    }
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

// The store's log or shared index removed or renamed beside it while it is
// open: the write that finds it is acknowledged only once what the log held
// is in the database file and the log has started over under its name, said
// once; a kill after later writes loses none of them, and another
// connection that opens the store then shares the store's index and locks.
TEST(StoreFileGuard, LogThatLostItsNameIsWrittenBackAndStartedOver) {
  const struct {
    std::string name;
    std::function<void(const std::string& p)> act;
    std::string found;  // after "database <p>: "
  } cases[] = {
      {"-wal removed", [](const std::string& p) { fs::remove(p + "-wal"); }, "its log {}-wal was removed"},
      {"-wal renamed", [](const std::string& p) { fs::rename(p + "-wal", p + "-wal.old"); }, "its log {}-wal was removed"},
      {"-wal replaced by a file of another",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "";
         fs::rename(p + ".new", p + "-wal");
       },
       "its log {}-wal was replaced by another file"},
      {"-shm removed", [](const std::string& p) { fs::remove(p + "-shm"); }, "its shared index {}-shm was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("tellvane.db");
    auto opened = Store::Open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    Store& s = **opened;
    std::vector<std::pair<std::string, bool>> told;
    s.onLogLost([&](const std::string& note, bool kept) { told.emplace_back(note, kept); });
    for (int i = 0; i < 20; ++i) ASSERT_OK(Settings(s).SetSetting(fmt::format("before{}", i), "1"));

    ASSERT_NO_FATAL_FAILURE(c.act(path));
    ASSERT_OK(Settings(s).SetSetting("after", "1"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].second);
    const std::string expected =
        fmt::format("database {}: {} while the daemon had it open: every write the log held was written back into "
                    "the database file and the log started over as {}-wal",
                    path, fmt::format(fmt::runtime(c.found), path), path);
    EXPECT_EQ(told[0].first, expected);
    EXPECT_EQ(s.logLost(), expected);
    EXPECT_OK(s.replaced());
    EXPECT_TRUE(fs::exists(path + "-wal"));
    EXPECT_TRUE(fs::exists(path + "-shm"));

    // Another connection opens the store now and writes beside it.
    auto other = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000;"));
    ASSERT_OK(insertBy(*other, "other"));
    ASSERT_OK(Settings(s).SetSetting("later", "1"));
    ASSERT_OK(other->close());
    EXPECT_EQ(told.size(), 1u) << "said once";

    // A daemon killed now.
    std::vector<std::string> keys = {"after", "later", "other"};
    for (int i = 0; i < 20; ++i) keys.push_back(fmt::format("before{}", i));
    for (const auto& [k, v] : settingsAfterKill(path, keys)) EXPECT_EQ(v, k == "other" ? "x" : "1") << k;
    EXPECT_OK(s.Close());
  }
}

// The log removed beside a store that writes nothing: the store's watch
// sees it, and what the log held is in the database file before any write
// comes, so a kill then loses none of it.
TEST(StoreFileGuard, LogRemovedBesideAnIdleStoreIsWrittenBackAtOnce) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::string> told;
  s.onLogLost([&](const std::string& note, bool) {
    std::lock_guard g(mu);
    told.push_back(note);
    seen.notify_all();
  });
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(fmt::format("before{}", i));
    ASSERT_OK(Settings(s).SetSetting(keys.back(), "1"));
  }
  fs::remove(path + "-wal");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(seen.wait_for(l, std::chrono::seconds(30), [&] { return !told.empty(); }))
        << "the removed log was not seen without a write";
  }
  for (const auto& [k, v] : settingsAfterKill(path, keys)) EXPECT_EQ(v, "1") << k;
  EXPECT_TRUE(fs::exists(path + "-wal"));
  EXPECT_OK(s.Close());
}

// While another program has the store open the log cannot be started over:
// what the log held is written back, every later write is refused with the
// words that say why and what to do, and the first operation after that
// program closed the store starts the log over and writes again.
TEST(StoreFileGuard, LogThatCannotStartOverRefusesWritesUntilItCan) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  std::mutex mu;
  std::condition_variable seen;
  std::vector<std::pair<std::string, bool>> told;
  s.onLogLost([&](const std::string& note, bool kept) {
    std::lock_guard g(mu);
    told.emplace_back(note, kept);
    seen.notify_all();
  });
  auto notes = [&] {
    std::lock_guard g(mu);
    return told;
  };
  ASSERT_OK(Settings(s).SetSetting("before", "1"));
  auto other = Db::open(sqliteFileName(path), true);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_OK(other->execScript("PRAGMA busy_timeout=5000; SELECT count(*) FROM settings;"));

  fs::remove(path + "-wal");
  // Seen by the store's watch, or by this write's commit (which the log
  // without a name then takes, and the operation writes back).
  Error found = Settings(s).SetSetting("found", "1");
  EXPECT_TRUE(found.ok() || found.is(ErrStoreLogLost)) << found.message();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(seen.wait_for(l, std::chrono::seconds(30), [&] { return !told.empty(); }));
  }
  const std::string in_file = found.ok() ? "1" : "<none>";
  auto first = notes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].second);
  const std::string refusal = "database " + path + ": its log " + path +
                              "-wal was removed while the daemon had it open, and writing what the log held back into "
                              "the database file and starting the log over failed: writes are refused until that is "
                              "done, so that none is acknowledged into a log that a crash would lose; close every "
                              "other program that has " + path + " open";
  EXPECT_TRUE(first[0].first.starts_with(refusal)) << first[0].first;
  for (int i = 0; i < 2; ++i) {
    Error refused = Settings(s).SetSetting("refused", "1");
    ASSERT_TRUE(refused.is(ErrStoreLogLost)) << refused.message();
    const auto* said = refused.as<StoreRefusal>();
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->text, refusal);
  }
  EXPECT_EQ(settingOf(s, "before"), "1") << "reads stopped";
  EXPECT_EQ(notes().size(), 1u) << "a failed try again is not said again";
  // What the log held is in the file already.
  using Kept = std::map<std::string, std::string>;
  EXPECT_EQ(settingsAfterKill(path, {"before", "found"}), (Kept{{"before", "1"}, {"found", in_file}}));

  ASSERT_OK(other->close());
  ASSERT_OK(Settings(s).SetSetting("again", "1"));
  auto all = notes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].second);
  EXPECT_TRUE(all[1].first.ends_with("every write the log held was written back into the database file and the log "
                                     "started over as " + path + "-wal"))
      << all[1].first;
  EXPECT_EQ(settingsAfterKill(path, {"again", "refused"}), (Kept{{"again", "1"}, {"refused", "<none>"}}));
  EXPECT_OK(s.Close());
}

// An older copy put over the file after the store's checkpoint emptied
// the connection's cache: the first write reads pages of the copy before
// its commit, and SQLite finds them malformed. The guard looks at the file
// then: that write, every later one and a read that meets the copy's pages
// get the refusal that names the file and the way back, never SQLite's
// "malformed"; the log is set aside as at a commit.
TEST(StoreFileGuard, FaultMetBeforeTheCommitGetsTheRefusal) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  std::string older;
  auto opened = openOurs(path, older);
  ASSERT_TRUE(opened);
  Store& s = *opened;
  std::vector<std::string> told;
  s.onReplaced([&](const Error& refusal, const std::string&) { told.push_back(refusal.message()); });
  ASSERT_NO_FATAL_FAILURE(writeCheckpointsWorth(s, "k"));
  ASSERT_OK(Settings(s).SetSetting("zz", "1"));
  writeOver(path, older);

  const std::string expected = "database " + path + " was replaced while the daemon had it open (another program "
                               "wrote over its content: it now holds an older copy of it";
  for (const char* key : {"after", "k300", "later"}) {
    SCOPED_TRACE(key);
    Error refused = Settings(s).SetSetting(key, "1");
    EXPECT_TRUE(refused.is(ErrStoreReplaced)) << refused.message();
    const auto* said = refused.as<StoreRefusal>();
    ASSERT_NE(said, nullptr) << refused.message();
    EXPECT_TRUE(said->text.starts_with(expected)) << said->text;
  }
  auto read = Settings(s).Setting("k5", "<none>");
  if (!read) {
    EXPECT_TRUE(read.error().is(ErrStoreReplaced)) << read.error().message();
  }
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(filesStarting(dir.path(), "tellvane.db-wal.replaced-").size(), 1u);
  EXPECT_OK(s.Close());
}

// The user's inotify instances used up: the store says why it has no
// watch, and every commit looks at the file itself, so a log removed beside
// it and an older copy put over it are still caught.
TEST(StoreFileGuard, WithoutAWatchEveryCommitLooks) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  {
    auto watched = Store::Open(dir.join("watched.db"));
    ASSERT_TRUE(watched) << watched.error().message();
    EXPECT_OK((*watched)->fileWatchError());
    EXPECT_OK((*watched)->Close());
  }
  ASSERT_EQ(::setenv("TELLVANE_TEST_INOTIFY_EXHAUSTED", "1", 1), 0);
  auto opened = Store::Open(path);
  ::unsetenv("TELLVANE_TEST_INOTIFY_EXHAUSTED");
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  const Error why = s.fileWatchError();
  EXPECT_FALSE(why.ok());
  EXPECT_NE(why.message().find("inotify_init1"), std::string::npos) << why.message();
  const std::string older = test::readFile(path);
  std::vector<std::string> told;
  s.onLogLost([&](const std::string& note, bool) { told.push_back(note); });
  ASSERT_OK(Settings(s).SetSetting("before", "1"));
  fs::remove(path + "-wal");
  ASSERT_OK(Settings(s).SetSetting("after", "1"));
  EXPECT_EQ(told.size(), 1u);
  using Kept = std::map<std::string, std::string>;
  EXPECT_EQ(settingsAfterKill(path, {"before", "after"}), (Kept{{"before", "1"}, {"after", "1"}}));
  writeOver(path, older);
  Error refused = Settings(s).SetSetting("later", "1");
  EXPECT_TRUE(refused.is(ErrStoreReplaced)) << refused.message();
  EXPECT_OK(s.Close());
}

// Another connection's full checkpoint puts the store's last writes into
// the file and starts the log over: a copy of the file from before it, put
// over the file, would lose them. The store makes a new floor after it, so
// that copy is caught.
TEST(StoreFileGuard, CopyFromBeforeAnotherConnectionsCheckpointIsCaught) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  std::string older;
  auto opened = openOurs(path, older);
  ASSERT_TRUE(opened);
  Store& s = *opened;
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
