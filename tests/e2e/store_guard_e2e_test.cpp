// The real daemon on a home whose database is tampered with: one moved or
// copied over tellvane.db while the daemon runs, and a store that lost the
// sessions whose transcripts are still in logs/.
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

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

  void start(std::vector<std::string> env = {}) {
    test::DaemonOptions o;
    o.home = home.path();
    o.port = port;
    o.env = std::move(env);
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

// The files of the home whose names start with `prefix`.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

// The bodies of the project notes in the closed store at `path`.
std::set<std::string> noteBodiesIn(const std::string& path) {
  std::set<std::string> out;
  auto db = store::Db::open(store::sqliteFileName(path), true);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return out;
  auto st = db->prepare("SELECT body FROM project_note");
  EXPECT_TRUE(st) << st.error().message();
  if (st) {
    EXPECT_OK(st->each([&](const store::Row& r) {
      out.insert(r.text(0));
      return Error();
    }));
  }
  EXPECT_OK(db->close());
  return out;
}

// A session row put in by another connection while the daemon runs.
void addSessionRow(const std::string& db) {
  auto s = store::Db::open(store::sqliteFileName(db), true);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_OK(s->execScript(
      "PRAGMA busy_timeout=5000; INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, pid, "
      "log_path, created_at, updated_at) VALUES(1001, 'shop', 'claude-code', '/', '', 'exited', 0, '', "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"));
  ASSERT_OK(s->close());
}

size_t linesWith(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A note body of the most characters a note takes: some 12 KB.
std::string bigNote(int i) { return fmt::format("big {} ", i) + std::string(11900, 'n'); }

// Another database moved over the store, another store of the same size or
// an older copy of the store written over it while the daemon runs: not one
// write is acknowledged after it (each is refused, 503, with the text that
// names the file, where the acknowledged writes are and the way back; the
// session rename too), the log and the alert list say it; the next daemon,
// after an orderly stop or a kill, starts on the file now there, sound, says
// at start what was kept beside it, and takes writes again; the kept writes
// come back as the words say.
TEST_F(StoreGuardE2E, ReplacedDatabaseTakesNoWriteAndTheRestartSaysWhereTheWritesAre) {
  enum How { Moved, OtherCopied, OlderCopied };
  const std::string no_watch = "TELLVANE_TEST_INOTIFY_EXHAUSTED=1";
  const struct {
    std::string name;
    How how;
    bool kill;  // the daemon is killed; else stopped
    std::string where;  // what the refusal says of the acknowledged writes
    std::string notice;  // what the next start says of what was kept
    std::vector<std::string> env;
  } cases[] = {
      {"another store moved over, then stopped", Moved, false, "every write the daemon acknowledged is copied to ",
       " is a copy of the store that the daemon made when ", {}},
      {"another store of the same size copied over, then killed", OtherCopied, true, "the log is set aside as ",
       " is the daemon's log, set aside when ", {}},
      {"an older copy copied over after the daemon's checkpoint, then stopped", OlderCopied, false,
       "the log is set aside as ", " is the daemon's log, set aside when ", {}},
      // The user's inotify instances used up: every commit looks at the file.
      {"an older copy copied over without a file watch, then stopped", OlderCopied, false, "the log is set aside as ",
       " is the daemon's log, set aside when ", {no_watch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path());
    fs::create_directories(home.path());
    ::chmod(home.path().c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    ASSERT_EQ(daemon->call("POST", "/projects", json{{"name", "shop"}, {"path", home.path()}}.dump()).status, 201);
    ASSERT_EQ(addNote("before").status, 201);
    ASSERT_NO_FATAL_FAILURE(addSessionRow(db()));
    ASSERT_EQ(daemon->call("PATCH", "/sessions/1001", json{{"name", "one"}}.dump()).status, 200);
    const std::string other = home.join("other.db");
    ASSERT_NO_FATAL_FAILURE(makeOtherStore(other, home.path(), "from the other file"));
    std::string older;
    int64_t early = 0;  // a note written back into the file by the daemon's checkpoint
    if (c.how == OlderCopied) {
      // A backup of the file alone, taken after the start's checkpoint put
      // the project in it; then enough writes for the daemon's checkpoint.
      EXPECT_EQ(daemon->stop(), 0);
      ASSERT_NO_FATAL_FAILURE(start(c.env));
      older = test::readFile(db());
      for (int i = 0; i < 360; ++i) {
        auto r = addNote(bigNote(i));
        ASSERT_EQ(r.status, 201) << r.body;
        if (i == 5) early = json::parse(r.body).at("id").get<int64_t>();
      }
      // Read afresh after that checkpoint: the first note after the copy
      // reads the copy's pages before its commit.
      ASSERT_EQ(addNote("after the checkpoint").status, 201);
    }

    if (c.how == Moved) {
      fs::rename(other, db());
    } else {
      const std::string bytes = c.how == OtherCopied ? test::readFile(other) : older;
      if (c.how == OtherCopied) {
        ASSERT_EQ(bytes.size(), fs::file_size(db())) << "the case is a copy that keeps the size";
      }
      std::ofstream(db(), std::ios::binary | std::ios::trunc) << bytes;
      fs::remove(other);
    }

    int acknowledged = 0;
    std::string refusal;
    if (c.how == OlderCopied) {
      // The first write reads a page of the copy before its commit: SQLite
      // finds it malformed, and the guard's refusal is the answer.
      auto r = daemon->call("PATCH", fmt::format("/projects/shop/notes/{}", early), json{{"body", "edited"}}.dump());
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_NE(r.body.find("database " + db() + " was replaced while the daemon had it open (another program wrote "
                            "over its content: it now holds an older copy of it"),
                std::string::npos)
          << r.body;
    }
    for (int i = 0; i < 20; ++i) {
      auto r = addNote(fmt::format("after {}", i));
      if (r.status == 201) {
        ++acknowledged;
        continue;
      }
      EXPECT_EQ(r.status, 503) << r.body;
      refusal = r.body;
      EXPECT_NE(r.body.find("database " + db() + " was replaced while the daemon had it open ("), std::string::npos)
          << r.body;
      EXPECT_NE(r.body.find(c.where), std::string::npos) << r.body;
    }
    EXPECT_EQ(acknowledged, 0) << "writes into a replaced file were acknowledged";
    auto renamed = daemon->call("PATCH", "/sessions/1001", json{{"name", "two"}}.dump());
    EXPECT_EQ(renamed.status, 503) << renamed.body;
    EXPECT_NE(renamed.body.find("was replaced while the daemon had it open"), std::string::npos) << renamed.body;
    if (c.how == Moved) {
      EXPECT_NE(notes().find("before"), std::string::npos) << "reads stopped";
    }
    EXPECT_NE(daemon->log().find("msg=\"database replaced under the running daemon\""), std::string::npos)
        << daemon->log();
    EXPECT_NE(alerts().find(c.where), std::string::npos) << alerts();
    // Without a watch the log says so, once for each start of the daemon.
    const std::string log = daemon->log();
    const size_t said = linesWith(log, "msg=\"no file watch on the database: the store guard looks at the file at every "
                                     "commit\"");
    EXPECT_EQ(said, c.env.empty() ? 0 : linesWith(log, "msg=\"tellvane daemon listening\"")) << log;
    if (!c.env.empty()) {
      EXPECT_NE(log.find("inotify_init1"), std::string::npos) << log;
    }

    if (c.kill) {
      daemon->kill();
    } else {
      EXPECT_EQ(daemon->stop(), 0);
    }
    EXPECT_EQ(integrityOf(db()), "ok");
    const auto kept = filesStarting(home.path(), c.how == Moved ? "tellvane.db.rescued-" : "tellvane.db-wal.replaced-");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string now = notes();
    if (c.how == OlderCopied) {
      EXPECT_NE(now.find("before"), std::string::npos) << now;
      EXPECT_EQ(now.find("big "), std::string::npos) << now;
    } else {
      EXPECT_NE(now.find("from the other file"), std::string::npos) << now;
    }
    EXPECT_EQ(now.find("after "), std::string::npos) << now;
    EXPECT_EQ(addNote("after the restart").status, 201);
    EXPECT_EQ(alerts().find("was replaced while the daemon had it open"), std::string::npos) << alerts();
    EXPECT_NE(alerts().find(kept[0] + c.notice + db()), std::string::npos) << alerts();
    EXPECT_NE(daemon->log().find("msg=\"writes set aside beside the store\""), std::string::npos) << daemon->log();
    EXPECT_EQ(daemon->stop(), 0);
    if (c.how != Moved) continue;
    // The way back, as the refusal says it.
    EXPECT_NE(refusal.find("stop the daemon, delete " + db() + "-wal and " + db() + "-shm if they are there and move " +
                           kept[0] + " to " + db()),
              std::string::npos)
        << refusal;
    fs::remove(db() + "-wal");
    fs::remove(db() + "-shm");
    fs::rename(kept[0], db());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string back = notes();
    EXPECT_NE(back.find("before"), std::string::npos) << back;
    EXPECT_EQ(back.find("from the other file"), std::string::npos) << back;
    EXPECT_EQ(alerts().find("Cơ sở dữ liệu: còn dữ liệu để riêng"), std::string::npos) << alerts();
    EXPECT_EQ(daemon->stop(), 0);
  }
}

// The store's log removed (or renamed) beside the running daemon, alone or
// with its shared index: the note that finds it is answered only once what
// the log held is in the database file and the log has started over under
// its name; the log and the alert list say what was found and done; a kill
// after more notes loses none of them.
TEST_F(StoreGuardE2E, LogRemovedBesideTheDaemonLosesNoNoteAtAKill) {
  const struct {
    std::string name;
    std::vector<std::string> removed;
  } cases[] = {
      {"-wal removed", {"-wal"}},
      {"-wal and -shm removed", {"-wal", "-shm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path());
    fs::create_directories(home.path());
    ::chmod(home.path().c_str(), 0700);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(daemon->call("POST", "/projects", json{{"name", "shop"}, {"path", home.path()}}.dump()).status, 201);
    std::vector<std::string> acknowledged;
    for (int i = 0; i < 30; ++i) {
      const std::string body = fmt::format("before {}", i);
      ASSERT_EQ(addNote(body).status, 201);
      acknowledged.push_back(body);
    }
    for (const std::string& suffix : c.removed) ASSERT_TRUE(fs::remove(db() + suffix)) << suffix;
    for (int i = 0; i < 30; ++i) {
      const std::string body = fmt::format("after {}", i);
      auto r = addNote(body);
      ASSERT_EQ(r.status, 201) << r.body;
      acknowledged.push_back(body);
    }
    EXPECT_TRUE(fs::exists(db() + "-wal"));
    EXPECT_TRUE(fs::exists(db() + "-shm"));
    const std::string found = "database " + db() + ": its log " + db() + "-wal was removed";
    const std::string log = daemon->log();
    EXPECT_NE(log.find("level=WARN msg=\"database log lost its name beside the running daemon\""), std::string::npos)
        << log;
    EXPECT_NE(log.find(found), std::string::npos) << log;
    EXPECT_NE(log.find("every write the log held was written back into the database file and the log started over "
                       "as " + db() + "-wal"),
              std::string::npos)
        << log;
    const std::string listed = alerts();
    EXPECT_NE(listed.find("Cơ sở dữ liệu: nhật ký (-wal) mất tên khi daemon đang chạy"), std::string::npos) << listed;
    EXPECT_NE(listed.find(found), std::string::npos) << listed;
    daemon->kill();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(daemon->stop(), 0);
    const std::set<std::string> bodies = noteBodiesIn(db());
    for (const std::string& b : acknowledged) EXPECT_TRUE(bodies.contains(b)) << b;
    EXPECT_EQ(integrityOf(db()), "ok");
  }
}

// What never reads as a replacement: a touch and a change of mode of the
// store, and another connection checkpointing in a loop (PASSIVE, what the
// sqlite3 shell and backup tools run) while four clients add notes. No write
// is refused, and after a restart the store holds every acknowledged note.
TEST_F(StoreGuardE2E, SoundStoreKeepsEveryAcknowledgedWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(daemon->call("POST", "/projects", json{{"name", "shop"}, {"path", home.path()}}.dump()).status, 201);
  ASSERT_EQ(addNote("before").status, 201);
  ASSERT_EQ(::utimes(db().c_str(), nullptr), 0);
  ASSERT_EQ(addNote("after a touch").status, 201);
  ASSERT_EQ(::chmod(db().c_str(), 0640), 0);
  ASSERT_EQ(addNote("after a chmod").status, 201);

  std::atomic<bool> stop{false};
  std::atomic<int> checkpoints{0};
  std::thread checkpointer([&] {
    auto other = store::Db::open(store::sqliteFileName(db()), true);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_OK(other->execScript("PRAGMA busy_timeout=5000;"));
    while (!stop) {
      EXPECT_OK(other->execScript("PRAGMA wal_checkpoint(PASSIVE)"));
      ++checkpoints;
    }
    EXPECT_OK(other->close());
  });
  std::vector<std::vector<std::string>> acknowledged(4);
  std::vector<std::string> refused(4);
  std::vector<std::thread> writers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (size_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Every fifth note is large: the file grows, page 1 changes.
        std::string body = fmt::format("w{}-{} ", w, i) + std::string(i % 5 == 0 ? 6000 : 10, 'x');
        auto r = addNote(body);
        if (r.status != 201) {
          refused[w] = fmt::format("{} {}", r.status, r.body);
          return;
        }
        acknowledged[w].push_back(body);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  checkpointer.join();
  for (const auto& r : refused) EXPECT_EQ(r, "");
  EXPECT_GT(checkpoints.load(), 10);
  EXPECT_EQ(alerts().find("was replaced"), std::string::npos) << alerts();
  daemon->kill();
  // The restart opens and checks the store; the notes are counted in it
  // after the restart's orderly stop.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(addNote("after the restart").status, 201);
  EXPECT_EQ(daemon->stop(), 0);
  const std::set<std::string> bodies = noteBodiesIn(db());
  size_t total = 0;
  for (const auto& mine : acknowledged)
    for (const auto& b : mine) {
      ++total;
      EXPECT_TRUE(bodies.contains(b)) << b.substr(0, 20);
    }
  EXPECT_GT(total, 40u);
  for (const char* b : {"before", "after a touch", "after a chmod", "after the restart"})
    EXPECT_TRUE(bodies.contains(b)) << b;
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
