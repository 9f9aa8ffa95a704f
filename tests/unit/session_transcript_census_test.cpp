// The home's transcripts against the sessions the store holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/transcript.h"
#include "store/timecol.h"
#include "support/store_fixture.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;

// Sets up both sides of the comparison by hand: files in a logs folder with chosen modification
// times, and session rows with a chosen updated_at, so a test decides exactly which file is newer
// than which row.
class TranscriptCensusTest : public test::StoreFixture {
 protected:
  std::string logs() const { return dir_.join("logs"); }
  // The time is set last, after the temporary stream has closed at the end of its own statement;
  // bytes written later would move it back to the present.
  void transcript(const std::string& name, const std::string& bytes, fs::file_time_type at) {
    fs::create_directories(logs());
    const std::string path = logs() + "/" + name;
    std::ofstream(path) << bytes;
    fs::last_write_time(path, at);
  }
  // The values are pasted into the SQL, so neither argument may hold a quote.
  void session(const std::string& id, const std::string& updated) {
    exec("INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, pid, log_path, created_at, "
         "updated_at) VALUES('" +
         id + "', '', 'claude-code', '/', '', 'exited', 0, '', '" + updated + "', '" + updated + "')");
  }
};

TEST_F(TranscriptCensusTest, CountsWhatTheStoreDoesNotKnowAndWhatIsNewerThanIt) {
  const auto now = fs::file_time_type::clock::now();
  // The latest session is one hour old: 1003, written now, is newer than it, and 1004, three hours
  // old, is not.
  const std::string hour_ago = store::ts(Time::now().add(-std::chrono::hours(1)));
  session("1001", hour_ago);
  session("1002", "2020-01-01T00:00:00.000000000Z");
  transcript("1001.log", "x", now);
  transcript("1003.log", "x", now);                                // unknown, newer
  transcript("1004.log", "x", now - std::chrono::hours(3));        // unknown, older (purged)
  transcript("1005.log", "", now);                                 // empty: no transcript
  transcript("notes.log", "x", now);                               // not a session id
  transcript("1006.txt", "x", now);                                // not a transcript
  fs::create_directories(logs() + "/1007.log");                    // a folder
  auto c = transcriptCensus(*store_, logs());
  ASSERT_TRUE(c) << c.error().message();
  // 1001, 1003 and 1004 count. Session 1002 has a row but no file, which raises the session count
  // and leaves the unknown count alone.
  EXPECT_EQ(c->transcripts, 3);
  EXPECT_EQ(c->sessions, 2);
  EXPECT_EQ(c->unknown, 2);
  EXPECT_EQ(c->unknown_newer, 1);
  EXPECT_EQ(countTranscripts(logs()), 3);
  const std::string w = lostSessionsWarning(*c, "/h/tellvane.db", logs());
  EXPECT_EQ(w, "database /h/tellvane.db: 2 of the 3 session transcripts in " + logs() +
                   " belong to no session of the store, 1 of them newer than its latest session: its sessions "
                   "table was emptied or an older copy of the database put in its place, and those 2 sessions are "
                   "gone from the daemon; to get them back stop the daemon and restore tellvane.db from its latest "
                   "backup, with its -wal and -shm files");

  // Nothing newer than the store: sessions removed with purge, no warning.
  fs::remove(logs() + "/1003.log");
  // 1001 and 1004 are left, and only 1004 lacks a row.
  c = transcriptCensus(*store_, logs());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->unknown, 1);
  EXPECT_EQ(c->unknown_newer, 0);
  EXPECT_EQ(lostSessionsWarning(*c, "/h/tellvane.db", logs()), "");

  // A store without sessions has lost every one, old or new.
  exec("DELETE FROM sessions");
  // With no row to compare against, age no longer matters: the old 1004 and the once known 1001
  // make the 2.
  c = transcriptCensus(*store_, logs());
  ASSERT_TRUE(c);
  EXPECT_NE(lostSessionsWarning(*c, "/h/tellvane.db", logs())
                .find("the store holds no session, yet " + logs() + " holds 2 session transcripts"),
            std::string::npos);

  // No logs folder at all: nothing to say.
  fs::remove_all(logs());
  // A missing folder is a successful census of zero, not an error.
  c = transcriptCensus(*store_, logs());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transcripts, 0);
  EXPECT_EQ(lostSessionsWarning(*c, "/h/tellvane.db", logs()), "");
}

}  // namespace
}  // namespace tv::session
