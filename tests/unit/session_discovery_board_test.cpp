// The one discovery thread for every waiting session: looks skipped while
// the finder's stamp and the claimed ids stay put, a found id or an ended
// agent ending the entry, and rounds shared by hundreds of entries; and the
// stamps themselves, over an OpenCode database in WAL mode and Codex's day
// folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>

#include "session/discovery.h"
#include "session/discovery_board.h"
#include "store/sqlite.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves a file's times `ago` into the past, as if it had been quiet since.
void age(const std::string& path, std::chrono::seconds ago = 10s) {
  struct utimbuf t {};
  t.actime = t.modtime = ::time(nullptr) - static_cast<time_t>(ago.count());
  ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
}

struct Probe {
  std::atomic<int> looks{0};
  std::atomic<bool> found{false}, ended{false};
  std::string stamp = "s1";
  std::mutex mu;  // guards stamp
};

class BoardTest : public ::testing::Test {
 protected:
  DiscoveryEntry entry(const std::string& sid, Probe& p, bool stamped = true) {
    DiscoveryEntry e;
    e.sid = sid;
    e.look = [&p] {
      ++p.looks;
      return p.found.load();
    };
    e.ended = [&p] { return p.ended.load(); };
    if (stamped) {
      e.stamp_key = "k";
      e.stamp = [&p] {
        std::lock_guard<std::mutex> g(p.mu);
        return p.stamp;
      };
    }
    return e;
  }
  std::atomic<uint64_t> claims_{1};
  DiscoveryBoard board_{background(), [this] { return claims_.load(); }};
};

TEST_F(BoardTest, AnUnchangedStampSkipsTheLookUntilItOrTheClaimsChange) {
  Probe p;
  ASSERT_OK(board_.add(entry("s", p)));
  ASSERT_TRUE(test::eventually([&] { return p.looks == 1; }));
  ASSERT_TRUE(test::eventually([&] { return board_.counts().skipped >= 2; }, 10s));
  EXPECT_EQ(p.looks, 1) << "nothing the finder reads changed";

  claims_ = 2;
  ASSERT_TRUE(test::eventually([&] { return p.looks == 2; }, 10s));
  {
    std::lock_guard<std::mutex> g(p.mu);
    p.stamp = "s2";
  }
  ASSERT_TRUE(test::eventually([&] { return p.looks == 3; }, 10s));

  // An untrusted stamp looks every round.
  {
    std::lock_guard<std::mutex> g(p.mu);
    p.stamp = "";
  }
  ASSERT_TRUE(test::eventually([&] { return p.looks >= 5; }, 10s));

  p.found = true;
  ASSERT_TRUE(test::eventually([&] { return board_.waiting() == 0; }, 10s));
  const int at_found = p.looks;
  // Rounds go on for another entry: none of them looks at the found one.
  Probe other;
  ASSERT_OK(board_.add(entry("t", other, false)));
  ASSERT_TRUE(test::eventually([&] { return other.looks >= 3; }, 10s));
  EXPECT_EQ(p.looks, at_found) << "a found id ends the entry";
}

TEST_F(BoardTest, AnEndedAgentIsLookedAtAtItsPokeAndThenLeaves) {
  Probe p, other;
  ASSERT_OK(board_.add(entry("ends", p)));
  ASSERT_OK(board_.add(entry("stays", other)));
  ASSERT_TRUE(test::eventually([&] { return p.looks == 1 && other.looks == 1; }));
  p.ended = true;
  board_.poke("ends");
  ASSERT_TRUE(test::eventually([&] { return p.looks == 2; }, 5s)) << "the poke looks at once";
  // Three more rounds a second apart, then it leaves.
  ASSERT_TRUE(test::eventually([&] { return board_.waiting() == 1; }, 15s));
  EXPECT_EQ(other.looks, 1) << "the other entry's stamp did not change";
}

TEST_F(BoardTest, HundredsOfEntriesAddedApartShareTheirRounds) {
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 300; ++i) {
    probes.push_back(std::make_unique<Probe>());
    ASSERT_OK(board_.add(entry("s" + std::to_string(i), *probes.back(), false)));
    if (i % 50 == 0) std::this_thread::sleep_for(100ms);
  }
  // The board counts a round's looks when the round ends, after the probes
  // have seen them.
  auto everyEntryLooked = [&](int times, uint64_t total) {
    return test::eventually([&] {
      for (auto& p : probes)
        if (p->looks < times) return false;
      return board_.counts().looks >= total;
    }, 30s);
  };
  // A new entry is looked at when it comes, so the first looks take a round
  // each on a busy machine; from then on they share the second's grid.
  ASSERT_TRUE(everyEntryLooked(1, 300));
  const auto first = board_.counts();
  ASSERT_TRUE(everyEntryLooked(4, first.looks + 900));
  const auto c = board_.counts();
  const uint64_t rounds = c.rounds - first.rounds, looks = c.looks - first.looks;
  // One look a second per entry, in rounds the entries share: far fewer
  // rounds than looks.
  EXPECT_LT(rounds * 20, looks) << rounds << " rounds for " << looks << " looks";
}

TEST(DiscoveryStamps, OpenCodeDatabaseAndItsLog) {
  test::TempDir tmp;
  const std::string path = tmp.join("opencode.db");
  EXPECT_NE(openCodeStamp(path), "") << "a missing database is a stable answer";
  EXPECT_EQ(openCodeStamp(path), openCodeStamp(path));
  EXPECT_EQ(openCodeStamp(""), "");

  auto db = store::Db::open(path, false);
  ASSERT_OK(db);
  ASSERT_OK(db->execScript("PRAGMA journal_mode=WAL; CREATE TABLE session (id TEXT PRIMARY KEY)"));
  EXPECT_EQ(openCodeStamp(path), "") << "a file changed just now is not trusted";
  age(path);
  age(path + "-wal");
  const std::string quiet = openCodeStamp(path);
  ASSERT_NE(quiet, "");
  EXPECT_EQ(openCodeStamp(path), quiet);

  ASSERT_OK(db->exec("INSERT INTO session VALUES ('ses_a')"));
  EXPECT_EQ(openCodeStamp(path), "");
  age(path);
  age(path + "-wal");
  const std::string after = openCodeStamp(path);
  EXPECT_NE(after, "");
  EXPECT_NE(after, quiet) << "the commit grew the log";
}

TEST(DiscoveryStamps, CodexDayFolders) {
  test::TempDir tmp;
  const std::string root = tmp.join("sessions");
  const Time since = Time::now();
  EXPECT_EQ(codexStamp(root, since), "absent");

  auto c = since.utc().civil();
  const std::string day = fmt::format("{}/{:04}/{:02}/{:02}", root, c.year, c.month, c.day);
  const std::string a = day + "/rollout-a.jsonl";
  test::writeFile(a, "{}\n");
  EXPECT_EQ(codexStamp(root, since), "") << "a rollout written just now";
  age(a);
  for (std::string p = day; p.size() >= root.size(); p = fs::path(p).parent_path().string()) age(p);
  const std::string one = codexStamp(root, since);
  ASSERT_NE(one, "");
  EXPECT_EQ(codexStamp(root, since), one);

  // A second rollout, or the first one's line written later, changes it.
  const std::string b = day + "/rollout-b.jsonl";
  test::writeFile(b, "");
  age(b);
  age(day);
  const std::string two = codexStamp(root, since);
  EXPECT_NE(two, one);
  test::writeFile(b, "{\"type\":\"session_meta\"}\n");
  age(b);
  EXPECT_NE(codexStamp(root, since), two);

  // Day folders older than the walk are not read.
  const std::string old = root + "/2020/01/01/rollout-old.jsonl";
  const std::string before = codexStamp(root, since);
  test::writeFile(old, "{}\n");
  age(old);
  age(root + "/2020/01/01");
  age(root + "/2020/01");
  age(root + "/2020");
  age(root);
  EXPECT_EQ(codexStamp(root, since), before);
}

}  // namespace
}  // namespace tv::session
