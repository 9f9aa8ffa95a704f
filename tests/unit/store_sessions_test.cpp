/*
 * Runs the session operations of the store against a database opened by the fixture. Tests seed
 * rows with the add and get helpers, call an operation on store::Sessions, then read the row back
 * as a Session or as raw SQL text. Seeded rows carry the fixed past time kSessionT0, so a later
 * updated_at proves that an operation wrote the row. Live statuses can be changed, while final
 * ones hold until a revival. The deletion tests add scheduler and first-prompt rows to see what is
 * paused or removed with a session; the rest cover reopening, the kept listing and the name
 * lookup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/first_prompts.h"
#include "store/sessions.h"
#include "store/shortid.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// The fraction is 80000000 nanoseconds, stored as .080000000. Because the text form has a fixed
// width with the largest unit first, comparing two stored times as strings gives their time order,
// which several tests below rely on.
const Time kSessionT0 = Time::fromUnix(1741064767, 80000000);  // 2025-03-04T05:06:07.08Z

// The id must start with decimal digits, because std::stoi throws otherwise. The pid is derived
// from it: "1234" gives 4000 + 1234 % 1000 = 4234. With minutes at 0 both created_at and
// updated_at are kSessionT0; other values move the row in the listing order.
store::Session makeSession(const std::string& id, const std::string& status, int64_t minutes = 0) {
  store::Session s = test::sessionRow(id, "alpha", status, kSessionT0.add(std::chrono::minutes(minutes)));
  s.agent = "claude";
  s.cwd = "/work/alpha";
  s.claude_session_id = "conv-" + id;
  s.pid = 4000 + std::stoi(id) % 1000;
  s.log_path = "/home/logs/" + id + ".log";
  s.name = "session " + id;
  return s;
}

// The helpers build a new Sessions over the shared store_ for each call, so what a test reads back
// does not come from the object that made the write.
class StoreSessions : public test::StoreFixture {
 protected:
  // A fatal assertion needs a void function and leaves only that function, so after a failed
  // insert the calling test is marked failed but still runs on.
  void add(const store::Session& s) {
    auto err = store::Sessions(*store_).AddSession(s);
    ASSERT_OK(err);
  }

  // Sets the code whatever the status is, also on a live row. Tests use this to see whether a
  // later operation keeps, replaces or clears a code that was there before; nullopt stores none.
  void add(const std::string& id, const std::string& status, std::optional<int64_t> exit_code) {
    auto s = makeSession(id, status);
    s.exit_code = exit_code;
    add(s);
  }

  // Returns a default Session when the read fails. The failure is recorded with a non-fatal check,
  // since the fatal ones cannot be used in a function that returns a value, and the result must
  // not be dereferenced without a row in it.
  store::Session get(const std::string& id) {
    auto s = store::Sessions(*store_).Session(id);
    EXPECT_OK(s);
    return s ? *s : store::Session{};
  }
};

// Writes one row with stored and live-only fields both set, then expects the stored ones to come
// back and the live-only ones to come back at their defaults.
TEST_F(StoreSessions, AddAndReadBack) {
  auto s = makeSession("1234", "running");
  s.safe = true;
  // The values follow the member order: prefix, its switch, suffix, its switch, remind_every,
  // smart_remind. One switch is on and the other off, so a mix-up of the two columns would show
  // below.
  s.tuning = {"before", true, "after", false, 5, true};
  // Live-only fields are never stored.
  s.branch = "main";
  s.git_root = "/work/alpha";
  s.worktree = true;
  s.rss = 1024;
  s.credential_failure = true;
  s.credential_note = "expired";
  add(s);

  auto got = get("1234");
  EXPECT_EQ(got.id, "1234");
  EXPECT_EQ(got.project, "alpha");
  EXPECT_EQ(got.agent, "claude");
  EXPECT_EQ(got.cwd, "/work/alpha");
  EXPECT_EQ(got.claude_session_id, "conv-1234");
  EXPECT_EQ(got.status, "running");
  EXPECT_EQ(got.pid, s.pid);
  EXPECT_FALSE(got.exit_code.has_value());
  EXPECT_EQ(got.log_path, s.log_path);
  EXPECT_EQ(got.created_at, kSessionT0);
  EXPECT_EQ(got.updated_at, kSessionT0);
  EXPECT_EQ(got.name, "session 1234");
  EXPECT_TRUE(got.safe);
  EXPECT_EQ(got.tuning.prompt_prefix, "before");
  EXPECT_TRUE(got.tuning.prompt_prefix_on);
  EXPECT_EQ(got.tuning.prompt_suffix, "after");
  EXPECT_FALSE(got.tuning.prompt_suffix_on);
  EXPECT_EQ(got.tuning.remind_every, 5);
  EXPECT_TRUE(got.tuning.smart_remind);
  EXPECT_EQ(got.branch, "");
  EXPECT_EQ(got.git_root, "");
  EXPECT_FALSE(got.worktree);
  EXPECT_EQ(got.rss, 0);
  EXPECT_FALSE(got.credential_failure);
  EXPECT_EQ(got.credential_note, "");
  // Reads the columns directly, because a Session cannot show their form on disk: a missing exit
  // code is NULL rather than 0, and 80 ms is written out to nine digits.
  EXPECT_EQ(text("SELECT exit_code FROM sessions WHERE id = '1234'"), "NULL");
  EXPECT_EQ(text("SELECT created_at FROM sessions WHERE id = '1234'"), "2025-03-04T05:06:07.080000000Z");

  auto failed = makeSession("1235", "failed");
  failed.exit_code = 2;
  add(failed);
  EXPECT_EQ(get("1235").exit_code, std::optional<int64_t>(2));

  // The id is the same but the status differs, so a repeated id alone is enough for the refusal.
  // The existing row is not replaced, and the error can be told apart from ErrNotFound.
  auto dup = store::Sessions(*store_).AddSession(makeSession("1234", "idle"));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.message().starts_with("insert session 1234: ")) << dup.message();
  EXPECT_TRUE(isUniqueViolation(dup));
  EXPECT_FALSE(dup.is(ErrNotFound));

  auto missing = store::Sessions(*store_).Session("9999");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "session 9999: not found");
}

// Rows go in at 30, 10 and 20 minutes and must come out at 10, 20 and 30, so insertion order does
// not pass. A single row with an unreadable time fails the whole listing instead of being dropped
// from it.
TEST_F(StoreSessions, ListsOldestFirstAndFailsOnBadTime) {
  auto empty = store::Sessions(*store_).List();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  add(makeSession("3000", "idle", 30));
  add(makeSession("1000", "idle", 10));
  add(makeSession("2000", "idle", 20));
  auto all = store::Sessions(*store_).List();
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1000", "2000", "3000"}));

  exec("UPDATE sessions SET updated_at = 'yesterday' WHERE id = '2000'");
  auto bad = store::Sessions(*store_).List();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("scan session: parse updated_at: ")) << bad.error().message();
}

// A status update never leaves "exited", "failed" or "orphaned": the row keeps
// its status, exit code and updated_at, and the call still succeeds.
TEST_F(StoreSessions, StatusUpdateNeverLeavesAFinalStatus) {
  struct Case {
    std::string from;
    std::string to;
    std::optional<int64_t> code;
  };
  // The pairs go from a final status to a live one and to another final one, with and without a
  // code. A code of 0 is a code that was given, unlike nullopt, and must be ignored here just like
  // 7 or 3.
  const std::vector<Case> cases = {
      {"exited", "idle", std::nullopt}, {"exited", "running", 7},  {"failed", "waiting-input", std::nullopt},
      {"failed", "exited", 0},          {"orphaned", "idle", 3},   {"orphaned", "exited", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Each case gets a row of its own, 5000 up to 5005, so no case sees what an earlier one left
    // behind. The rows start with exit code 1, which none of the cases passes, so a code that
    // slipped through would be noticed.
    const auto id = std::to_string(5000 + n++);
    add(id, c.from, 1);
    const std::string where = " FROM sessions WHERE id = '" + id + "'";
    const auto before = text("SELECT updated_at" + where);

    auto err = store::Sessions(*store_).SetSessionStatus(id, c.to, c.code);
    ASSERT_OK(err);
    auto got = get(id);
    EXPECT_EQ(got.status, c.from);
    EXPECT_EQ(got.exit_code, std::optional<int64_t>(1));
    EXPECT_EQ(text("SELECT updated_at" + where), before);
  }
}

// A live row accepts a live or a final target, and the change moves updated_at past kSessionT0.
// The exit code is optional: when given it is stored, and when left out the column stays as it
// was.
TEST_F(StoreSessions, StatusUpdateOnLiveRows) {
  add(makeSession("1111", "running"));
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1111", "idle"));
  auto got = get("1111");
  EXPECT_EQ(got.status, "idle");
  EXPECT_GT(got.updated_at, kSessionT0);

  // Ending without a code keeps the stored one (none here).
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1111", "exited"));
  got = get("1111");
  EXPECT_EQ(got.status, "exited");
  EXPECT_FALSE(got.exit_code.has_value());

  add(makeSession("2222", "waiting-input"));
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("2222", "exited", 137));
  EXPECT_EQ(get("2222").exit_code, std::optional<int64_t>(137));

  // A code stored earlier survives a later update that gives none.
  add("3333", "running", 9);
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("3333", "failed"));
  got = get("3333");
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.exit_code, std::optional<int64_t>(9));

  auto missing = store::Sessions(*store_).SetSessionStatus("4444", "idle");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.is(ErrNotFound));
  EXPECT_EQ(missing.message(), "session 4444: not found");

  // Row 1111 is already "exited", where a known status would be ignored with success. An unknown
  // one is still an error, so the value is judged even when the row could not change. It is not
  // ErrNotFound, because the row exists.
  auto unknown = store::Sessions(*store_).SetSessionStatus("1111", "sleeping");
  ASSERT_FALSE(unknown.ok());
  EXPECT_FALSE(unknown.is(ErrNotFound));
  // The empty status is tried on a live row, where nothing but the check of the value stands
  // between it and the column.
  add(makeSession("5555", "idle"));
  EXPECT_FALSE(store::Sessions(*store_).SetSessionStatus("5555", "").ok());
  EXPECT_EQ(get("5555").status, "idle");
}

// The result is the number of rows changed. Four of the seven rows are live, so the first call
// gives 4; those are then orphaned, which is not live, so a second call gives 0. An empty table
// also gives 0 and no error.
TEST_F(StoreSessions, MarkOrphansChangesLiveRowsOnly) {
  auto none = store::Sessions(*store_).MarkOrphans();
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1001", "starting"}, {"1002", "running"}, {"1003", "idle"},    {"1004", "waiting-input"},
      {"1005", "exited"},   {"1006", "failed"},  {"1007", "orphaned"},
  };
  // All rows carry exit code 4 to show that marking orphans keeps a stored code. SuspendSession
  // differs here: it also ends in "orphaned" but clears the code.
  for (const auto& [id, status] : rows) add(id, status, 4);
  auto n = store::Sessions(*store_).MarkOrphans();
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4);
  for (const auto& [id, status] : rows) {
    SCOPED_TRACE(id);
    auto got = get(id);
    EXPECT_EQ(got.status, isLiveSessionStatus(status) ? "orphaned" : status);
    EXPECT_EQ(got.exit_code, std::optional<int64_t>(4));
    if (isLiveSessionStatus(status)) EXPECT_GT(got.updated_at, kSessionT0);
    else EXPECT_EQ(got.updated_at, kSessionT0);
  }
  n = store::Sessions(*store_).MarkOrphans();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// Suspending a live row makes it "orphaned" and drops its exit code. Since that status is final, a
// late report of the agent's exit can no longer change the row. A row that is already final keeps
// its status, code and updated_at.
TEST_F(StoreSessions, SuspendSessionOnlyFromLive) {
  add("1001", "idle", 5);
  add("1002", "exited", 5);

  ASSERT_OK(store::Sessions(*store_).SuspendSession("1001"));
  auto got = get("1001");
  EXPECT_EQ(got.status, "orphaned");
  EXPECT_FALSE(got.exit_code.has_value());
  // The agent's end, reported after the suspension, does not replace it.
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1001", "exited", 1));
  got = get("1001");
  EXPECT_EQ(got.status, "orphaned");
  EXPECT_FALSE(got.exit_code.has_value());

  ASSERT_OK(store::Sessions(*store_).SuspendSession("1002"));
  got = get("1002");
  EXPECT_EQ(got.status, "exited");
  EXPECT_EQ(got.exit_code, std::optional<int64_t>(5));
  EXPECT_EQ(got.updated_at, kSessionT0);

  // An unknown id is no error here, unlike in SetSessionStatus and ReviveSession, so success does
  // not tell the caller that a row was changed.
  EXPECT_OK(store::Sessions(*store_).SuspendSession("9999"));
}

// ReviveSession receives a whole Session but takes only some of it: status, pid, conversation id,
// log path and updated_at. The exit code is cleared, and the stored identity, safe flag and tuning
// stay, even though the passed value holds other or default ones.
TEST_F(StoreSessions, ReviveClearsExitCodeAndKeepsIdentity) {
  auto s = makeSession("1234", "orphaned");
  s.exit_code = 1;
  s.safe = true;
  s.tuning = {"pre", true, "post", true, 3, false};
  add(s);

  store::Session again;
  again.id = "1234";
  again.status = "running";
  again.pid = 777;
  again.claude_session_id = "conv-new";
  again.log_path = "/home/logs/1234.log.2";
  // The time comes from the caller and is stored as given, two hours after kSessionT0, rather than
  // being taken from the clock.
  again.updated_at = kSessionT0.add(std::chrono::hours(2));
  // Fields a revival must not touch.
  again.project = "beta";
  again.agent = "codex";
  again.cwd = "/elsewhere";
  again.name = "renamed";
  again.created_at = kSessionT0.add(std::chrono::hours(5));
  ASSERT_OK(store::Sessions(*store_).ReviveSession(again));

  auto got = get("1234");
  EXPECT_EQ(got.status, "running");
  EXPECT_EQ(got.pid, 777);
  EXPECT_EQ(got.claude_session_id, "conv-new");
  EXPECT_EQ(got.log_path, "/home/logs/1234.log.2");
  EXPECT_EQ(got.updated_at, again.updated_at);
  EXPECT_FALSE(got.exit_code.has_value());
  EXPECT_EQ(text("SELECT exit_code FROM sessions WHERE id = '1234'"), "NULL");
  EXPECT_EQ(got.project, "alpha");
  EXPECT_EQ(got.agent, "claude");
  EXPECT_EQ(got.cwd, "/work/alpha");
  EXPECT_EQ(got.name, "session 1234");
  EXPECT_EQ(got.created_at, kSessionT0);
  EXPECT_TRUE(got.safe);
  EXPECT_EQ(got.tuning.prompt_prefix, "pre");
  EXPECT_EQ(got.tuning.remind_every, 3);
  EXPECT_FALSE(got.tuning.smart_remind);

  // Live again, so status updates apply; exiting without a code keeps none.
  ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1234", "exited"));
  got = get("1234");
  EXPECT_EQ(got.status, "exited");
  EXPECT_FALSE(got.exit_code.has_value());

  // Revival also works from "exited" and "failed".
  again.status = "idle";
  ASSERT_OK(store::Sessions(*store_).ReviveSession(again));
  EXPECT_EQ(get("1234").status, "idle");

  // A revival does not create a row: an unknown id gives ErrNotFound, with a message that names
  // the revival.
  again.id = "4321";
  auto missing = store::Sessions(*store_).ReviveSession(again);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.is(ErrNotFound));
  EXPECT_EQ(missing.message(), "revive session 4321: not found");
}

// Runs each setter on one existing row and on an id without a row. The existing row is "exited"
// throughout, which shows that the hold on final rows concerns status updates and not these
// columns.
TEST_F(StoreSessions, KeyedSettersChangeOneColumnOrReportNotFound) {
  struct Case {
    std::string name;
    std::function<Error(Store&, const std::string&)> set;
    std::string column;
    std::string want;
  };
  // The tuning case joins six columns into one text: p, 1, q, 1, 4 and 0 give p1q140. In SQL a
  // NULL in one of them would make the whole result NULL, so an unset column fails the case too.
  const std::vector<Case> cases = {
      {"pid", [](Store& s, const std::string& id) { return store::Sessions(s).SetSessionPid(id, 31337); }, "pid", "31337"},
      {"agent id", [](Store& s, const std::string& id) { return store::Sessions(s).SetSessionAgentID(id, "conv-x"); },
       "claude_session_id", "conv-x"},
      {"name", [](Store& s, const std::string& id) { return store::Sessions(s).SetSessionName(id, "Trợ lý"); }, "name", "Trợ lý"},
      {"safe", [](Store& s, const std::string& id) { return store::Sessions(s).SetSessionSafe(id, true); }, "safe", "1"},
      {"tuning",
       [](Store& s, const std::string& id) { return store::Sessions(s).SetSessionPromptTuning(id, "p", true, "q", true, 4, false); },
       "prompt_prefix || prompt_prefix_on || prompt_suffix || prompt_suffix_on || remind_every || smart_remind",
       "p1q140"},
  };
  add(makeSession("1234", "exited"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = " FROM sessions WHERE id = '1234'";
    // Sets the time back to a fixed past value before each case. Otherwise two setters running
    // within one clock tick could leave equal times, and the strict comparison below would fail.
    exec("UPDATE sessions SET updated_at = '2025-03-04T05:06:07.080000000Z' WHERE id = '1234'");
    const auto before = text("SELECT updated_at" + where);
    auto err = c.set(*store_, "1234");
    ASSERT_OK(err);
    EXPECT_EQ(text("SELECT " + c.column + where), c.want);
    EXPECT_GT(text("SELECT updated_at" + where), before);
    EXPECT_EQ(get("1234").status, "exited");

    auto missing = c.set(*store_, "9876");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.is(ErrNotFound));
    EXPECT_EQ(missing.message(), "session 9876: not found");
  }
}

// Adds scheduler_job rows that point to a session through target_sid. They are written and read
// with plain SQL, so a test can also set up a job whose target has no session row.
class StoreSessionDelete : public StoreSessions {
 protected:
  // The job starts enabled, at revision 3, with a next run and last_status "ok", so each column
  // that a pause changes begins with a different value. Both arguments are pasted into the SQL
  // text and must not contain a quote.
  void addSchedule(const std::string& id, const std::string& target) {
    exec("INSERT INTO scheduler_job(id, revision, name, target_sid, enabled, schedule_kind, action_mode, "
         "timezone, prompt, next_run_at, last_status, last_error, created_at, updated_at) VALUES('" +
         id + "', 3, 'nightly', '" + target +
         "', 1, 'daily', 'inject', 'Asia/Ho_Chi_Minh', 'hi', '2025-03-05T00:00:00.000000000Z', 'ok', '', "
         "'2025-03-01T00:00:00.000000000Z', '2025-03-01T00:00:00.000000000Z')");
  }
  // Joins the columns into one text so that a job's state can be compared in one step. next_run_at
  // needs COALESCE, because joining a NULL would turn the whole text into NULL.
  std::string schedule(const std::string& id) {
    return text(
        "SELECT enabled || '|' || COALESCE(next_run_at, 'NULL') || '|' || last_status || '|' || last_error || '|' "
        "|| revision || '|' || target_sid FROM scheduler_job WHERE id = '" +
        id + "'");
  }
};

// Jobs outlive the session they target but are paused: enabled goes from 1 to 0, next_run_at
// becomes NULL, last_status turns to "failed" with a reason, and revision goes from 3 to 4.
// target_sid keeps the id. The job for the other session must stay exactly as it was.
TEST_F(StoreSessionDelete, PausesTheSchedulesThatTargetIt) {
  add(makeSession("1234", "exited"));
  add(makeSession("5678", "idle"));
  addSchedule("j1", "1234");
  addSchedule("j2", "1234");
  addSchedule("j3", "5678");
  const auto untouched = schedule("j3");

  ASSERT_OK(store::Sessions(*store_).DeleteSession("1234"));
  EXPECT_TRUE(store::Sessions(*store_).Session("1234").error().is(ErrNotFound));
  for (const char* id : {"j1", "j2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(schedule(id), "0|NULL|failed|cuộc chat đích đã bị xóa|4|1234");
    EXPECT_NE(text(std::string("SELECT updated_at FROM scheduler_job WHERE id = '") + id + "'"),
              "2025-03-01T00:00:00.000000000Z");
  }
  EXPECT_EQ(schedule("j3"), untouched);
  EXPECT_TRUE(store::Sessions(*store_).Session("5678").has_value());
  // The paused target keeps the id out of new drawings.
  EXPECT_TRUE(store::ShortIds(*store_).convIDTaken("1234").value());
}

// A delete that finds no session must not pause anything, even when a job targets that very id.
// The job keeps its next run and its revision.
TEST_F(StoreSessionDelete, MissingSessionLeavesSchedulesAlone) {
  addSchedule("j1", "4242");
  const auto before = schedule("j1");
  auto err = store::Sessions(*store_).DeleteSession("4242");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_EQ(err.message(), "session 4242: not found");
  EXPECT_EQ(schedule("j1"), before);
}

// A session's first prompt is one row of its own, its last write standing,
// and it goes when its session's row is deleted, so an id drawn again starts
// with none; another session's stays.
TEST_F(StoreSessionDelete, TheFirstPromptIsKeptUntilItsSessionGoes) {
  add(makeSession("1234", "orphaned"));
  add(makeSession("5678", "idle"));
  store::FirstPrompts fp(*store_);
  // Three writes leave two rows, because the second Put for 1234 replaces the state and note of
  // the first instead of adding a row.
  ASSERT_OK(fp.Put({"1234", "waiting", "chờ", "lời nhắc đầu"}));
  ASSERT_OK(fp.Put({"1234", "held", "đang chờ hộp thoại", "lời nhắc đầu"}));
  ASSERT_OK(fp.Put({"5678", "lost", "không được gõ", "lời khác"}));
  auto all = fp.All();
  ASSERT_OK(all);
  // Must stop the test on a wrong size, since the lines below index into the list. They also
  // expect 1234 before 5678.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].sid, "1234");
  EXPECT_EQ((*all)[0].state, "held");
  EXPECT_EQ((*all)[0].note, "đang chờ hộp thoại");
  EXPECT_EQ((*all)[0].text, "lời nhắc đầu");
  EXPECT_EQ((*all)[1].text, "lời khác");
  ASSERT_OK(store::Sessions(*store_).DeleteSession("1234"));
  all = fp.All();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].sid, "5678");
  // Forgetting the same id twice succeeds both times; having no row to remove is not an error.
  ASSERT_OK(fp.Forget("5678"));
  ASSERT_OK(fp.Forget("5678"));
  EXPECT_TRUE(fp.All()->empty());
}

// Opening a store clears the exit code 3221225786 and leaves others, such as 1. The rows are added
// after the fixture's open, so the store has to be closed and opened again for that step to meet
// them. The value is above 2147483647 and would not fit a signed 32-bit code.
TEST_F(StoreSessions, ReopenClearsTheLegacyInterruptExitCode) {
  add("1001", "exited", 3221225786);
  add("1002", "exited", 1);
  ASSERT_OK(store_->Close());
  reopen();
  EXPECT_FALSE(get("1001").exit_code.has_value());
  EXPECT_EQ(get("1002").exit_code, std::optional<int64_t>(1));
}

// The kept listing must answer exactly what List answers after every kind of
// write, including one made through another connection to the same file.
TEST_F(StoreSessions, KeptListingFollowsEveryWrite) {
  // One cache lives through the whole test, so before each comparison it may hold a listing that
  // was right until the last write.
  SessionListCache cache;
  // Compares the kept rows with a fresh List through their JSON text, then returns a short
  // id:status:name form for the expected lists. If either read fails it returns an empty list, as
  // there is nothing to dereference.
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = cache.list(*store_);
    EXPECT_OK(rows);
    auto fresh = store::Sessions(*store_).List();
    EXPECT_OK(fresh);
    if (!rows || !fresh) return out;
    EXPECT_EQ(ipc::toJSON(**rows).dump(), ipc::toJSON(*fresh).dump());
    for (const auto& r : **rows) out.push_back(r.id + ":" + r.status + ":" + r.name);
    return out;
  };
  add(makeSession("1001", "running", 0));
  add(makeSession("1002", "exited", 1));
  EXPECT_EQ(ids(), (std::vector<std::string>{"1001:running:session 1001", "1002:exited:session 1002"}));

  // Both results are held at the same time, so equal addresses mean one shared listing. Had the
  // first been released, a newly read one could have landed on the same address.
  auto first = cache.list(*store_);
  ASSERT_OK(first);
  auto again = cache.list(*store_);
  ASSERT_OK(again);
  EXPECT_EQ(first->get(), again->get()) << "an unchanged database is not read again";

  // The writes run in order and build on each other, so each expected list describes the table
  // after that write and the ones before it. Moving an entry means changing the lists that follow.
  struct Write {
    std::string what;
    std::function<void()> run;
    std::vector<std::string> want;
  };
  std::vector<Write> writes = {
      {"status", [&] { ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1001", "idle")); },
       {"1001:idle:session 1001", "1002:exited:session 1002"}},
      {"rename", [&] { ASSERT_OK(store::Sessions(*store_).SetSessionName("1002", "renamed")); },
       {"1001:idle:session 1001", "1002:exited:renamed"}},
      {"add", [&] { add(makeSession("1003", "running", 2)); },
       {"1001:idle:session 1001", "1002:exited:renamed", "1003:running:session 1003"}},
      {"revive",
       [&] {
         // This value carries the name "session 1002", yet the expected list keeps "renamed",
         // because a revival does not write the name.
         auto s = makeSession("1002", "running", 1);
         ASSERT_OK(store::Sessions(*store_).ReviveSession(s));
       },
       {"1001:idle:session 1001", "1002:running:renamed", "1003:running:session 1003"}},
      {"delete", [&] { ASSERT_OK(store::Sessions(*store_).DeleteSession("1001")); },
       {"1002:running:renamed", "1003:running:session 1003"}},
      {"another connection",
       [&] {
         // Opens the same file a second time, so the write does not pass through store_. The cache
         // is asked with store_ and still has to see that the database changed.
         auto other = Store::Open(dbPath());
         ASSERT_OK(other);
         ASSERT_OK(store::Sessions(**other).SetSessionName("1003", "from elsewhere"));
         ASSERT_OK((*other)->Close());
       },
       {"1002:running:renamed", "1003:running:from elsewhere"}},
  };
  for (const auto& w : writes) {
    w.run();
    EXPECT_EQ(ids(), w.want) << w.what;
  }
}

// Expects the names of one project that equal the base or go on with a blank after it. 1003 goes
// on with a digit, 1004 is in another project, 1005 is shorter than the base and 1006 is empty, so
// all four stay out. 1007 shows that the text after the blank need not be a number.
TEST_F(StoreSessions, NamesFromReadsOnlyWhatCouldClash) {
  auto named = [&](const std::string& id, const std::string& project, const std::string& name) {
    auto s = makeSession(id, "exited");
    s.project = project;
    s.name = name;
    add(s);
  };
  named("1001", "alpha", "TellVane 09:05 14/12/26");
  named("1002", "alpha", "TellVane 09:05 14/12/26 2");
  named("1003", "alpha", "TellVane 09:05 14/12/262");  // not the base and a blank
  named("1004", "beta", "TellVane 09:05 14/12/26 3");
  named("1005", "alpha", "TellVane 09:05 14/12/2");
  named("1006", "alpha", "");
  named("1007", "alpha", "TellVane 09:05 14/12/26 bản nháp");
  auto names = store::Sessions(*store_).NamesFrom("alpha", "TellVane 09:05 14/12/26");
  ASSERT_OK(names);
  // Sorting makes the comparison independent of the order NamesFrom returns. The bare base comes
  // first, then "2", then the name that goes on with a letter.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"TellVane 09:05 14/12/26", "TellVane 09:05 14/12/26 2",
                                              "TellVane 09:05 14/12/26 bản nháp"}));
  auto none = store::Sessions(*store_).NamesFrom("gamma", "TellVane 09:05 14/12/26");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tv::store
