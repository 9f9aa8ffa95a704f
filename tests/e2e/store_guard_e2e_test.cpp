// The real daemon on a home whose database is tampered with: one moved or
// copied over tellvane.db while the daemon runs, and a store that lost the
// sessions whose transcripts are still in logs/.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/project_notes.h"
#include "store/projects.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct StoreGuardE2E : ::testing::Test {
  test::TempDir home;
  int port = test::freeTestPort();
  std::unique_ptr<test::Daemon> daemon;

  std::string db() const { return home.join("tellvane.db"); }

  void start() {
    test::DaemonOptions o;
    o.home = home.path();
    o.port = port;
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->output();
  }

  test::RawReply addNote(const std::string& body) const {
    return daemon->call("POST", "/projects/shop/notes", json{{"body", body}}.dump());
  }
  std::string notes() const { return daemon->call("GET", "/projects/shop/notes").body; }
  std::string alerts() const { return daemon->call("GET", "/operations/alerts").body; }
};

// A closed store at `path` with the project "shop" and one note, `note`.
void makeOtherStore(const std::string& path, const std::string& dir, const std::string& note) {
  auto s = store::Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  store::Project p;
  p.name = "shop";
  p.path = dir;
  p.created_at = Time::now().utc();
  ASSERT_OK(store::Projects(**s).AddProject(p));
  ASSERT_TRUE(store::CreateProjectNote(**s, "shop", note, Time::now()));
  ASSERT_OK((*s)->Close());
}

std::string integrityOf(const std::string& path) {
  auto db = store::Db::open(store::sqliteFileName(path), true);
  if (!db) return db.error().message();
  std::string out;
  auto st = db->prepare("PRAGMA integrity_check");
  if (!st) return st.error().message();
  (void)st->each([&](const store::Row& r) {
    out += r.text(0);
    return Error();
  });
  (void)db->close();
  return out;
}

// Another database moved or copied over the store while the daemon runs:
// not one write is acknowledged after it (each is refused with the text that
// names the file and the way out), the log and the alert list say it, and
// the next daemon, after an orderly stop or a kill, starts on the file now
// there, sound, and takes writes again.
TEST_F(StoreGuardE2E, ReplacedDatabaseTakesNoWriteAndTheRestartFindsItSound) {
  const struct {
    std::string name;
    bool copy;  // cp over the file (same inode); else mv
    bool kill;  // the daemon is killed; else stopped
  } cases[] = {{"moved over, then stopped", false, false}, {"copied over, then killed", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path());
    fs::create_directories(home.path());
    ::chmod(home.path().c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(daemon->call("POST", "/projects", json{{"name", "shop"}, {"path", home.path()}}.dump()).status, 201);
    ASSERT_EQ(addNote("before").status, 201);
    const std::string other = home.join("other.db");
    ASSERT_NO_FATAL_FAILURE(makeOtherStore(other, home.path(), "from the other file"));

    if (c.copy) {
      fs::copy_file(other, db(), fs::copy_options::overwrite_existing);
      fs::remove(other);
    } else {
      fs::rename(other, db());
    }

    int acknowledged = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = addNote(fmt::format("after {}", i));
      if (r.status == 201) {
        ++acknowledged;
        continue;
      }
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("database " + db() + " was replaced while the daemon had it open ("), std::string::npos)
          << r.body;
      EXPECT_NE(r.body.find("restart the daemon"), std::string::npos) << r.body;
    }
    EXPECT_EQ(acknowledged, 0) << "writes into a replaced file were acknowledged";
    if (!c.copy) {
      EXPECT_NE(notes().find("before"), std::string::npos) << "reads stopped";
    }
    EXPECT_NE(daemon->log().find("msg=\"database replaced under the running daemon\""), std::string::npos)
        << daemon->log();
    EXPECT_NE(alerts().find("was replaced while the daemon had it open"), std::string::npos) << alerts();

    if (c.kill) {
      daemon->kill();
    } else {
      EXPECT_EQ(daemon->stop(), 0);
    }
    EXPECT_EQ(integrityOf(db()), "ok");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string now = notes();
    EXPECT_NE(now.find("from the other file"), std::string::npos) << now;
    EXPECT_EQ(now.find("after "), std::string::npos) << now;
    EXPECT_EQ(addNote("after the restart").status, 201);
    EXPECT_EQ(alerts().find("was replaced"), std::string::npos) << alerts();
    EXPECT_EQ(daemon->stop(), 0);
  }
}

// A store that lost sessions whose transcripts are in logs/ (its sessions
// table emptied, an older backup put in place) is said at start, in the log
// and in the alert list, with the number and the way back; sessions removed
// with purge (their transcripts stay, older than what the store holds) are
// no loss.
TEST_F(StoreGuardE2E, SessionsTheStoreLostAreSaidAtStart) {
  const struct {
    std::string name;
    int rows;             // the first n of the 8 sessions have rows
    bool old_transcripts;  // the transcripts without a row are older than every row
    std::string said;     // what the warning says of them; "" for none
  } cases[] = {
      {"every session known", 8, false, ""},
      {"sessions table emptied", 0, false, "the store holds no session, yet " + home.join("logs") +
                                               " holds 8 session transcripts"},
      {"an older backup", 3, false, "5 of the 8 session transcripts in " + home.join("logs") +
                                        " belong to no session of the store, 5 of them newer than its latest session"},
      {"sessions purged", 6, true, ""},
  };
  fs::create_directories(home.join("logs"));
  for (int i = 1; i <= 8; ++i) std::ofstream(home.join(fmt::format("logs/{}.log", 1000 + i))) << "$ claude\r\n";
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(daemon->stop(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = store::Db::open(store::sqliteFileName(db()), true);
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_OK(s->execScript(fmt::format(
          "DELETE FROM sessions;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, pid, log_path, created_at, "
          "updated_at) SELECT 1000 + i, '', 'claude-code', '/', '', 'exited', 0, '', strftime('%Y-%m-%dT%H:%M:%fZ', "
          "'now', '-1 hour'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour') FROM n WHERE {} > 0",
          std::max(c.rows, 1), c.rows)));
      ASSERT_OK(s->close());
    }
    const auto when = c.old_transcripts ? fs::file_time_type::clock::now() - std::chrono::hours(2)
                                        : fs::file_time_type::clock::now();
    for (int i = c.rows + 1; i <= 8; ++i) fs::last_write_time(home.join(fmt::format("logs/{}.log", 1000 + i)), when);
    fs::remove(daemon->logPath());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string log = daemon->log();
    const std::string listed = alerts();
    if (c.said.empty()) {
      EXPECT_EQ(log.find("sessions missing from the store"), std::string::npos) << log;
      EXPECT_EQ(listed.find("Cơ sở dữ liệu: thiếu phiên"), std::string::npos) << listed;
    } else {
      EXPECT_NE(log.find("level=WARN msg=\"sessions missing from the store\""), std::string::npos) << log;
      EXPECT_NE(log.find(c.said), std::string::npos) << log;
      const std::string way_back = "to get them back stop the daemon and restore tellvane.db from its latest backup";
      EXPECT_NE(log.find(way_back), std::string::npos) << log;
      EXPECT_NE(listed.find("Cơ sở dữ liệu: thiếu phiên"), std::string::npos) << listed;
      EXPECT_NE(listed.find(c.said), std::string::npos) << listed;
    }
    EXPECT_EQ(daemon->stop(), 0);
  }
}

}  // namespace
}  // namespace tv
