/*
 * Checks the bookkeeping behind memory writing: job rows with their states, per-session counters
 * and source marks, chat slices, compaction marks and branch permissions. A session job in state
 * run is acknowledged through CompleteSessionMemWriteJob, which takes the end of the batch's chat
 * slice, moves the session's source mark there and resets its counter. That call therefore needs
 * both a running job and a slice stored earlier by SetMemChatBatch. Tests often seed rows with
 * direct SQL, call the store, then read the columns back as text. Counter, mark, chat switch and
 * permissions share one mem_counter row per session, so many checks look for columns that must
 * stay untouched.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/mem_jobs.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// Sets only what a caller supplies. Tests then check that state, attempts and times come from the
// store.
MemWriteJob newJob(std::string batch, std::string sid = "", std::string writer = "", std::string agent = "",
                   std::string why = "") {
  MemWriteJob j;
  j.batch = std::move(batch);
  j.sid = std::move(sid);
  j.writer = std::move(writer);
  j.writer_agent = std::move(agent);
  j.why = std::move(why);
  return j;
}

class StoreMemJobs : public test::StoreFixture {
 protected:
  // Closes and opens the file again, as a daemon restart does.
  void reopen() {
    // The first handle has to be closed before the same file is opened again. The base class
    // method is hidden by this one, so it needs its qualified name; a plain call would recurse.
    ASSERT_OK(store_->Close());
    StoreFixture::reopen();
  }

  // Bypasses the store's own methods so that a job can begin in any state, even an unknown one.
  // The old error text and the early times are markers that show whether a later call cleared or
  // moved them. Values are pasted into the SQL, so they must not contain single quotes.
  void job(const std::string& batch, const std::string& sid, const std::string& writer, const std::string& state,
           const std::string& updated = "2025-01-01T00:00:00Z", int attempts = 0) {
    exec("INSERT INTO mem_write_job(batch, sid, writer, state, attempts, last_error, started_at, updated_at) "
         "VALUES('" + batch + "', '" + sid + "', '" + writer + "', '" + state + "', " + std::to_string(attempts) +
         ", 'old error', '2024-12-31T00:00:00Z', '" + updated + "')");
  }
  std::string state(const std::string& batch) { return text("SELECT state FROM mem_write_job WHERE batch = '" + batch + "'"); }
  // Joins the columns as count, mark_conv, mark_off, mark_seq, chat_off and branch_perm, for
  // example "5||0|0|0|" for a row where only the count was set. A NULL in any column would make
  // the whole expression NULL. updated_at is left out because it varies between runs.
  std::string counterRow(const std::string& sid) {
    return text("SELECT count || '|' || mark_conv || '|' || mark_off || '|' || mark_seq || '|' || chat_off || '|' || "
                "branch_perm FROM mem_counter WHERE sid = '" + sid + "'");
  }
};

TEST_F(StoreMemJobs, ConditionalTransitions) {
  enum Op { Start, Fail, Queue };
  struct Case {
    Op op;
    std::string from;
    bool allowed;
    std::string to;
    int attempts;
    std::string last_error;
  };
  // Start is allowed from owed, lost and fail; Fail from owed, run and lost; Queue from owed, lost
  // and fail. Nothing leaves ok. Start adds an attempt and clears the last error, Fail keeps the
  // attempts and stores its reason, and Queue keeps both.
  const std::vector<Case> cases = {
      {Start, "owed", true, "run", 1, ""},       {Start, "lost", true, "run", 1, ""},
      {Start, "fail", true, "run", 1, ""},       {Start, "run", false, "run", 0, "old error"},
      {Start, "ok", false, "ok", 0, "old error"}, {Fail, "owed", true, "fail", 0, "why not"},
      {Fail, "run", true, "fail", 0, "why not"}, {Fail, "lost", true, "fail", 0, "why not"},
      {Fail, "fail", false, "fail", 0, "old error"}, {Fail, "ok", false, "ok", 0, "old error"},
      {Queue, "owed", true, "owed", 0, "old error"}, {Queue, "lost", true, "owed", 0, "old error"},
      {Queue, "fail", true, "owed", 0, "old error"}, {Queue, "run", false, "run", 0, "old error"},
      {Queue, "ok", false, "ok", 0, "old error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string batch = "b" + std::to_string(n++);
    job(batch, "1234", "session", c.from);
    // Gives the row a retry time, so that the later zero check proves it was cleared.
    exec("UPDATE mem_write_job SET next_retry_at = '2025-02-02T00:00:00Z' WHERE batch = '" + batch + "'");
    // The padding must not matter: "  b0 " has to reach row b0, and the failure reason is stored
    // as "why not" without its spaces and newline.
    const std::string padded = "  " + batch + " ";
    Error err = c.op == Start  ? store::MemJobs(*store_).StartMemWriteJob(padded)
                : c.op == Fail ? store::MemJobs(*store_).FailMemWriteJob(padded, "  why not \n")
                               : store::MemJobs(*store_).QueueMemWriteJob(padded);
    SCOPED_TRACE(c.from + " op " + std::to_string(c.op));
    if (c.allowed) {
      EXPECT_OK(err);
    } else {
      EXPECT_TRUE(err.is(ErrNotFound)) << err.message();
      // A refused transition reads exactly like a missing batch, so callers cannot tell the two
      // apart from this error.
      EXPECT_EQ(err.message(), "not found");
    }
    auto row = store::MemJobs(*store_).MemWriteJobRow(batch);
    ASSERT_OK(row);
    EXPECT_EQ(row->state, c.to);
    EXPECT_EQ(row->attempts, c.attempts);
    EXPECT_EQ(row->last_error, c.last_error);
    // Start and Queue must clear the retry time and move updated_at past the seeded value. What
    // Fail does to these two columns is not checked here.
    if (c.allowed && c.op != Fail) {
      EXPECT_TRUE(row->next_retry_at.isZero());
      EXPECT_GT(row->updated_at.unix(), parseTimeOrZero("2025-01-01T00:00:00Z").unix());
    }
    // A refusal must leave the row alone, its timestamp included.
    if (!c.allowed) {
      EXPECT_EQ(row->updated_at, parseTimeOrZero("2025-01-01T00:00:00Z"));
    }
  }
  // An id that is blank after trimming counts as not found rather than as an invalid argument.
  for (auto blank : {"", "  "}) {
    EXPECT_TRUE(store::MemJobs(*store_).StartMemWriteJob(blank).is(ErrNotFound));
    EXPECT_TRUE(store::MemJobs(*store_).FailMemWriteJob(blank, "x").is(ErrNotFound));
    EXPECT_TRUE(store::MemJobs(*store_).QueueMemWriteJob(blank).is(ErrNotFound));
  }
  EXPECT_TRUE(store::MemJobs(*store_).StartMemWriteJob("missing").is(ErrNotFound));
}

TEST_F(StoreMemJobs, CreateOpenAndClose) {
  MemWriteJob j = newJob(" 1234-5-abcd ", " 1234 ", "session ", "", " count");
  ASSERT_OK(store::MemJobs(*store_).CreateMemWriteJob(j));
  auto first = store::MemJobs(*store_).MemWriteJobRow("1234-5-abcd");
  ASSERT_OK(first);
  EXPECT_EQ(first->sid, "1234");
  EXPECT_EQ(first->writer, "session");
  EXPECT_EQ(first->why, "count");
  EXPECT_EQ(first->state, "owed");
  EXPECT_EQ(first->attempts, 0);
  // Both times of a new job are equal, so the store has to use one reading of the clock for them.
  EXPECT_EQ(first->started_at, first->updated_at);
  EXPECT_FALSE(first->started_at.isZero());

  // A second create of the batch changes nothing, not even after a start.
  ASSERT_OK(store::MemJobs(*store_).StartMemWriteJob("1234-5-abcd"));
  // A different reason makes an overwrite by the second create visible; the stored one must remain
  // "count".
  j.why = "manual";
  ASSERT_OK(store::MemJobs(*store_).CreateMemWriteJob(j));
  auto again = store::MemJobs(*store_).MemWriteJobRow("1234-5-abcd");
  EXPECT_EQ(again->state, "run");
  EXPECT_EQ(again->attempts, 1);
  EXPECT_EQ(again->why, "count");
  // A blank batch is accepted without an error but writes nothing, hence the single row counted
  // next.
  EXPECT_OK(store::MemJobs(*store_).CreateMemWriteJob(newJob("   ")));
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_write_job"), "1");

  // Open twice: run, two attempts, the first started_at, new values.
  ASSERT_OK(store::MemJobs(*store_).OpenMemWriteJob(newJob("d1", "5", "llm", "", "close")));
  // Plants a recognisable value in each column that the second open must either keep (started_at)
  // or reset (state, error, steps, retry time).
  exec("UPDATE mem_write_job SET started_at = '2020-01-01T00:00:00Z', state = 'fail', last_error = 'x', "
       "steps_json = '[]', next_retry_at = '2020-01-02T00:00:00Z' WHERE batch = 'd1'");
  ASSERT_TRUE(store::MemJobs(*store_).OpenMemWriteJob(
      newJob("d1", "6", "agent", " codex ", "manual")).ok());
  auto d = store::MemJobs(*store_).MemWriteJobRow("d1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, "run");
  // Each open counts as an attempt: the first made it 1, the second 2. The session, writer, agent
  // and reason come from the latest call.
  EXPECT_EQ(d->attempts, 2);
  EXPECT_EQ(d->sid, "6");
  EXPECT_EQ(d->writer, "agent");
  EXPECT_EQ(d->writer_agent, "codex");
  EXPECT_EQ(d->why, "manual");
  EXPECT_EQ(d->steps, "");
  EXPECT_EQ(d->last_error, "");
  EXPECT_TRUE(d->next_retry_at.isZero());
  EXPECT_EQ(d->started_at, parseTimeOrZero("2020-01-01T00:00:00Z"));

  // Close writes state and steps untrimmed whatever the state; a missing batch is no error.
  ASSERT_OK(store::MemJobs(*store_).CloseMemWriteJob(" d1 ", "ok", " [{\"name\":\"Đọc\",\"state\":\"ok\"}] "));
  d = store::MemJobs(*store_).MemWriteJobRow("d1");
  EXPECT_EQ(d->state, "ok");
  // Only the batch id is trimmed. The steps text keeps its outer spaces, so it reads back byte for
  // byte.
  EXPECT_EQ(d->steps, " [{\"name\":\"Đọc\",\"state\":\"ok\"}] ");
  // Moves a finished job from ok to fail. Closing checks no current state, unlike Start, Fail and
  // Queue.
  ASSERT_OK(store::MemJobs(*store_).CloseMemWriteJob("d1", "fail", "null"));
  EXPECT_EQ(state("d1"), "fail");
  EXPECT_OK(store::MemJobs(*store_).CloseMemWriteJob("nobody", "ok", ""));
  EXPECT_OK(store::MemJobs(*store_).CloseMemWriteJob("", "ok", ""));
  // The two rows are 1234-5-abcd and d1: closing an unknown or blank batch did not create one.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_write_job"), "2");
}

TEST_F(StoreMemJobs, AcknowledgementCommitsJobCounterAndMarkTogether) {
  job("b1", "1234", "session", "run");
  // Every column starts with a value other than its default, so the later comparison shows which
  // ones the acknowledgement resets and which it keeps.
  exec("INSERT INTO mem_counter(sid, count, updated_at, mark_conv, mark_off, mark_seq, chat_off, branch_perm) "
       "VALUES('1234', 7, 'x', 'old-conv', 10, 4, 1, '{\"t1\":\"r\"}')");
  ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch("b1", "1234", "conv-2", "/w", 100, 2500, "digest"));

  auto done = store::MemJobs(*store_).CompleteSessionMemWriteJob(" b1 ", " 1234 ");
  ASSERT_OK(done);
  // True means that this call closed the job; a repeat returns false without an error.
  EXPECT_TRUE(*done);
  EXPECT_EQ(state("b1"), "ok");
  EXPECT_EQ(text("SELECT last_error || next_retry_at FROM mem_write_job WHERE batch = 'b1'"), "");
  // The count goes from 7 to 0, the mark moves from old-conv at 10 to conv-2 at 2500, the end of
  // the slice, and its sequence goes from 4 to 0. The chat switch and the permissions are kept.
  EXPECT_EQ(counterRow("1234"), "0|conv-2|2500|0|1|{\"t1\":\"r\"}");

  // A repeated acknowledgement reports false and changes nothing.
  ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("1234"));
  done = store::MemJobs(*store_).CompleteSessionMemWriteJob("b1", "1234");
  ASSERT_OK(done);
  EXPECT_FALSE(*done);
  // The bump in between raised the count to 1. A repeated acknowledgement that reset the counter
  // again would show 0 here and lose that count.
  EXPECT_EQ(counterRow("1234"), "1|conv-2|2500|0|1|{\"t1\":\"r\"}");

  // Without a counter row the acknowledgement creates it.
  job("b2", "777", "session", "run");
  ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch("b2", "777", "c", "", 0, 42, "d"));
  ASSERT_TRUE(store::MemJobs(*store_).CompleteSessionMemWriteJob("b2", "777").value_or(false));
  // The new row takes its mark from the slice, c at 42, and leaves the switch off and the
  // permissions empty.
  EXPECT_EQ(counterRow("777"), "0|c|42|0|0|");
}

TEST_F(StoreMemJobs, AcknowledgementRefusals) {
  job("run1", "1234", "session", "run");
  ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch("run1", "1234", "c", "", 0, 9, "d"));
  // A running job with no chat slice: the acknowledgement has no end offset to move the mark to,
  // so it has to be refused.
  job("noslice", "1234", "session", "run");
  job("owed1", "1234", "session", "owed");
  job("lost1", "1234", "session", "lost");
  exec("INSERT INTO mem_counter(sid, count, updated_at) VALUES('1234', 5, 'x')");
  struct Case {
    std::string batch, sid;
    bool not_found;
    std::string message;
  };
  // A wrong session, a missing slice, an unknown batch and blank ids all give not found. A job in
  // the wrong state gives another kind of error, whose text ends with that state.
  const std::vector<Case> cases = {
      {"run1", "9999", true, "not found"},
      {"noslice", "1234", true, "not found"},
      {"missing", "1234", true, "not found"},
      {"", "1234", true, "not found"},
      {"run1", "  ", true, "not found"},
      {"owed1", "1234", false, "đợt ghi không ở trạng thái chờ xác nhận: owed"},
      {"lost1", "1234", false, "đợt ghi không ở trạng thái chờ xác nhận: lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch + "/" + c.sid);
    auto r = store::MemJobs(*store_).CompleteSessionMemWriteJob(c.batch, c.sid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(ErrNotFound), c.not_found);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Refusals must change neither the jobs nor the counter, which still holds 5.
  EXPECT_EQ(state("run1"), "run");
  EXPECT_EQ(state("noslice"), "run");
  EXPECT_EQ(state("owed1"), "owed");
  EXPECT_EQ(counterRow("1234"), "5||0|0|0|");
}

TEST_F(StoreMemJobs, AcknowledgementRollsBackWhenTheCounterCannotBeWritten) {
  job("b1", "1234", "session", "run");
  ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch("b1", "1234", "c", "", 0, 9, "d"));
  // The session has no counter row yet, so the acknowledgement must insert one and runs into this
  // trigger. That makes the counter write fail while the job itself could still be updated.
  exec("CREATE TRIGGER refuse_counter BEFORE INSERT ON mem_counter BEGIN SELECT RAISE(ABORT, 'counter refused'); END");
  auto r = store::MemJobs(*store_).CompleteSessionMemWriteJob("b1", "1234");
  ASSERT_FALSE(r);
  // rfind with position 0 tests only the start of the string, so the result is 0 exactly when the
  // message begins with this prefix.
  EXPECT_EQ(r.error().message().rfind("đặt lại counter khi chốt đợt ghi: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("counter refused"), std::string::npos) << r.error().message();
  // Still run: the job must not be closed when its counter was not reset. Otherwise a retry would
  // report false and the reset would never happen.
  EXPECT_EQ(state("b1"), "run");
  exec("DROP TRIGGER refuse_counter");
  // Once the trigger is gone the same call succeeds, so the failed try left nothing behind that
  // blocks a retry.
  EXPECT_TRUE(store::MemJobs(*store_).CompleteSessionMemWriteJob("b1", "1234").value_or(false));
}

TEST_F(StoreMemJobs, RunningJobsBecomeLostOnceAtStart) {
  job("s-run", "1", "session", "run", "2025-01-01T00:00:00.5Z", 2);
  job("l-run", "2", "llm", "run");
  job("s-owed", "1", "session", "owed");
  job("s-ok", "1", "session", "ok");
  // Adds steps that must survive recovery and a retry time that cannot be parsed, which must not
  // make recovery fail.
  exec("UPDATE mem_write_job SET steps_json = '[]', next_retry_at = 'garbage' WHERE batch = 's-run'");
  reopen();

  std::vector<MemWriteJob> lost;
  ASSERT_OK(store::MemJobs(*store_).RecoverMemWriteJobs(lost));
  ASSERT_EQ(lost.size(), 2u);
  // Indexed by batch because the test does not depend on the order in which recovered jobs are
  // returned.
  std::map<std::string, MemWriteJob> by;
  for (auto& j : lost) by[j.batch] = j;
  ASSERT_TRUE(by.count("s-run") && by.count("l-run"));
  const auto& s = by["s-run"];
  // The returned copy already carries the new state, not the run it was found in.
  EXPECT_EQ(s.state, "lost");
  EXPECT_EQ(s.sid, "1");
  EXPECT_EQ(s.writer, "session");
  EXPECT_EQ(s.attempts, 2);
  EXPECT_EQ(s.steps, "[]");
  EXPECT_EQ(s.last_error, "old error");
  EXPECT_TRUE(s.next_retry_at.isZero());  // unparsable text reads as zero
  EXPECT_EQ(s.started_at, parseTimeOrZero("2024-12-31T00:00:00Z"));
  // The update time is left at zero in the returned copy, although the row had one before
  // recovery.
  EXPECT_TRUE(s.updated_at.isZero());
  EXPECT_EQ(state("s-run"), "lost");
  EXPECT_EQ(state("l-run"), "lost");
  EXPECT_EQ(state("s-owed"), "owed");
  EXPECT_EQ(state("s-ok"), "ok");

  reopen();
  // The jobs are now lost instead of run, so a second start finds none. The vector still held two
  // entries from the first call, so recovery must also clear its output.
  ASSERT_OK(store::MemJobs(*store_).RecoverMemWriteJobs(lost));
  EXPECT_TRUE(lost.empty());
}

TEST_F(StoreMemJobs, PendingAndCurrentOrderOnTheInstant) {
  // As text "…07.5Z" sorts before "…07Z"; on the instant it is later.
  job("p-late", "1", "session", "owed", "2025-03-04T05:06:07.5Z");
  job("p-early", "1", "session", "lost", "2025-03-04T05:06:07Z");
  job("p-tie-b", "2", "session", "owed", "2025-03-04T05:06:08Z");
  // The same instant as p-tie-b in another spelling. The tie is broken by batch id, so p-tie-a
  // comes first although it was inserted second.
  job("p-tie-a", "2", "session", "owed", "2025-03-04T05:06:08.000000000Z");
  job("p-llm", "1", "llm", "owed", "2020-01-01T00:00:00Z");
  job("p-run", "1", "session", "run", "2020-01-01T00:00:00Z");
  job("p-fail", "1", "session", "fail", "2020-01-01T00:00:00Z");
  auto pending = store::MemJobs(*store_).PendingSessionMemWriteJobs();
  ASSERT_OK(pending);
  std::vector<std::string> order;
  for (auto& j : *pending) order.push_back(j.batch);
  // Only session jobs in owed or lost are pending, oldest first. The llm, run and fail rows date
  // from 2020 and would lead the list if the filter let them in.
  EXPECT_EQ(order, (std::vector<std::string>{"p-early", "p-late", "p-tie-a", "p-tie-b"}));

  struct Case {
    std::string sid;
    std::string want;  // empty: ErrNotFound
  };
  // sid 1: a run job comes before any owed one.
  // sid 3: two owed jobs; the later instant wins though its text sorts first.
  job("c3-a", "3", "session", "owed", "2025-03-04T05:06:07Z");
  job("c3-b", "3", "session", "owed", "2025-03-04T05:06:07.5Z");
  // The newest time of the three, yet c3-b is still chosen: state ranks before time, and owed
  // ranks before lost.
  job("c3-lost", "3", "session", "lost", "2030-01-01T00:00:00Z");
  // sid 4: only finished or foreign jobs.
  job("c4-ok", "4", "session", "ok");
  job("c4-agent", "4", "agent", "run");
  // sid 5: an unknown state comes after fail.
  job("c5-odd", "5", "session", "weird", "2030-01-01T00:00:00Z");
  job("c5-fail", "5", "session", "fail");
  // For session 1 the running job wins although its 2020 time is the oldest. The padded " 3 " is
  // trimmed before the lookup, and a blank id gives not found.
  const std::vector<Case> cases = {{"1", "p-run"}, {" 3 ", "c3-b"}, {"4", ""}, {"5", "c5-fail"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    auto cur = store::MemJobs(*store_).CurrentSessionMemWriteJob(c.sid);
    if (c.want.empty()) {
      ASSERT_FALSE(cur);
      EXPECT_TRUE(cur.error().is(ErrNotFound));
    } else {
      ASSERT_OK(cur);
      EXPECT_EQ(cur->batch, c.want);
    }
  }
}

TEST_F(StoreMemJobs, JobRowSeparatesMissingFromBroken) {
  auto missing = store::MemJobs(*store_).MemWriteJobRow("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  EXPECT_TRUE(store::MemJobs(*store_).MemWriteJobRow(" ").error().is(ErrNotFound));

  // Makes the query itself fail. That must surface as its own error, because reporting not found
  // would pass a broken database off as an absent job.
  exec("DROP TABLE mem_write_job");
  auto broken = store::MemJobs(*store_).MemWriteJobRow("nope");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(ErrNotFound)) << broken.error().message();
  EXPECT_EQ(broken.error().message().rfind("đọc đợt ghi nope: ", 0), 0u) << broken.error().message();
}

TEST_F(StoreMemJobs, CounterAndSourceMark) {
  for (int i = 1; i <= 20; ++i) {
    // The padded id has to hit the same row on every turn, so the returned value is the new count,
    // 1 to 20.
    auto n = store::MemJobs(*store_).BumpMemCount(" 1234 ");
    ASSERT_OK(n);
    ASSERT_EQ(*n, i);
  }
  // The length of 30 checked below fits a time with nine fractional digits: 19 characters up to
  // the seconds, a point, the 9 digits and Z.
  EXPECT_EQ(store::MemJobs(*store_).MemCount("1234").value(), 20);
  // Counting writers use the fixed form.
  EXPECT_EQ(text("SELECT length(updated_at) FROM mem_counter WHERE sid = '1234'"), "30");

  // Bumping is strict about a blank id because it has to return a count. Reads give 0 for it, and
  // resets and mark writes accept it without doing anything.
  auto blank = store::MemJobs(*store_).BumpMemCount("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "mem counter: sid rỗng");
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_counter"), "1");
  EXPECT_EQ(store::MemJobs(*store_).MemCount("").value(), 0);
  EXPECT_EQ(store::MemJobs(*store_).MemCount("none").value(), 0);

  // Each writer changes only its own columns.
  ASSERT_OK(store::MemJobs(*store_).SetMemSourceMark("1234", MemMark{" conv ", 512, 3}));
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff("1234", true));
  ASSERT_OK(store::MemJobs(*store_).SetMemChatPerms("1234", {{"b", "r"}, {"a", "rw"}}));
  // The count of 20 survives three other writers. The conversation id keeps its spaces, unlike
  // session ids, and the permission keys are written in sorted order, a before b.
  EXPECT_EQ(counterRow("1234"), "20| conv |512|3|1|{\"a\":\"rw\",\"b\":\"r\"}");
  ASSERT_OK(store::MemJobs(*store_).ResetMemCount("1234"));
  // A reset touches only the count; the source mark stays where it was.
  EXPECT_EQ(counterRow("1234"), "0| conv |512|3|1|{\"a\":\"rw\",\"b\":\"r\"}");
  ASSERT_OK(store::MemJobs(*store_).ResetMemCount(""));

  auto mark = store::MemJobs(*store_).MemSourceMark("1234");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->conv, " conv ");
  EXPECT_EQ(mark->off, 512);
  EXPECT_EQ(mark->seq, 3);

  // A new session gets a row with count 0; the mark writer uses the short form.
  ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("55"));
  ASSERT_OK(store::MemJobs(*store_).SetMemSourceMark("66", MemMark{"c", 1, 0}));
  EXPECT_EQ(counterRow("66"), "0|c|1|0|0|");
  ASSERT_OK(store::MemJobs(*store_).SetMemSourceMark("55", MemMark{"c", 2, 0}));
  // Setting the mark on an existing row must not put its count back to 0.
  EXPECT_EQ(store::MemJobs(*store_).MemCount("55").value(), 1);
  EXPECT_EQ(text("SELECT substr(updated_at, -1) FROM mem_counter WHERE sid = '66'"), "Z");

  // A session without a row reads as an empty mark at offset 0, not as an error.
  auto none = store::MemJobs(*store_).MemSourceMark("nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->conv, "");
  EXPECT_EQ(none->off, 0);
  ASSERT_OK(store::MemJobs(*store_).SetMemSourceMark("", MemMark{"c", 1, 0}));
  // The rows are 1234, 55 and 66; the blank id added none.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_counter"), "3");
}

TEST_F(StoreMemJobs, ConcurrentBumpsEachSeeTheirOwnCount) {
  constexpr int kThreads = 4, kEach = 25;
  // Each thread appends to its own inner vector, and the outer one is never resized while they
  // run, so no lock is needed.
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto n = store::MemJobs(*store_).BumpMemCount("1234");
        if (n) seen[t].push_back(*n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // Needs 4 * 25 = 100 different results. If two bumps returned the same number the set would be
  // smaller, and a failed bump, which is skipped above, would shrink it too.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  EXPECT_EQ(store::MemJobs(*store_).MemCount("1234").value(), kThreads * kEach);
}

TEST_F(StoreMemJobs, CompactionMarks) {
  auto missing = store::MemJobs(*store_).MemCompactMark("1234");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_TRUE(store::MemJobs(*store_).MemCompactMark("").error().is(ErrNotFound));

  // Given with a +07:00 offset to show the conversion: 12:06:07.25 there is stored as
  // 05:06:07.25Z.
  auto at = parseTimeOrZero("2025-03-04T12:06:07.25+07:00");
  ASSERT_OK(store::MemJobs(*store_).MarkMemCompact(MemCompact{" 1234 ", " conv-1 ", at, 100}));
  EXPECT_EQ(text("SELECT at FROM mem_compact WHERE sid = '1234'"), "2025-03-04T05:06:07.25Z");
  // A second mark for the session replaces the first, so one row remains with the new conversation
  // and offset.
  ASSERT_OK(store::MemJobs(*store_).MarkMemCompact(MemCompact{"1234", "conv-2", Time(), 200}));
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_compact"), "1");
  auto m = store::MemJobs(*store_).MemCompactMark("1234");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sid, "1234");
  EXPECT_EQ(m->conv, "conv-2");
  EXPECT_EQ(m->off, 200);
  EXPECT_GT(m->at.unix(), at.unix());  // a zero time means now

  exec("UPDATE mem_compact SET at = 'not a time'");
  // Damaged time text gives a zero time while the rest of the mark stays readable.
  EXPECT_TRUE(store::MemJobs(*store_).MemCompactMark("1234").value().at.isZero());
  ASSERT_OK(store::MemJobs(*store_).MarkMemCompact(MemCompact{"", "x", Time(), 1}));
  ASSERT_OK(store::MemJobs(*store_).ClearMemCompact("1234"));
  EXPECT_TRUE(store::MemJobs(*store_).MemCompactMark("1234").error().is(ErrNotFound));
  // Clearing twice is fine: the second call finds no row and still succeeds.
  EXPECT_OK(store::MemJobs(*store_).ClearMemCompact("1234"));
  EXPECT_OK(store::MemJobs(*store_).ClearMemCompact(""));
}

TEST_F(StoreMemJobs, ChatSlicesFreezeOnceDigested) {
  struct Write {
    std::string sid, conv, cwd;
    int64_t first, last;
    std::string digest;
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;
    Write want;
  };
  // A slice can be replaced while its stored digest is empty and is frozen once it has one. In
  // "digest later" the first write has no digest, so the second replaces it, trimmed; the third
  // meets d2 and is ignored. In "never digested" the last write wins.
  const std::vector<Case> cases = {
      {"digest first", {{"1", "c1", "/a", 1, 10, "d1"}, {"2", "c2", "/b", 5, 50, "d2"}}, {"1", "c1", "/a", 1, 10, "d1"}},
      {"digest later",
       {{"1", "c1", "/a", 1, 10, ""}, {" 2 ", " c2 ", " /b ", 5, 50, " d2 "}, {"3", "c3", "/c", 7, 70, "d3"}},
       {"2", "c2", "/b", 5, 50, "d2"}},
      {"never digested", {{"1", "c1", "/a", 1, 10, ""}, {"2", "c2", "/b", 5, 50, ""}}, {"2", "c2", "/b", 5, 50, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = "batch " + c.name;
    std::string created;
    for (const auto& w : c.writes) {
      // A write to a frozen slice still returns success, so the caller learns nothing about being
      // ignored; only reading the slice back shows it.
      ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch(" " + batch + " ", w.sid, w.conv, w.cwd, w.first, w.last, w.digest));
      // After the first write the creation time is set to a 2020 marker. The check after the loop
      // then proves that later writes leave it alone, even those that replace the slice.
      if (created.empty()) {
        created = text("SELECT created_at FROM mem_chat_batch WHERE batch = '" + batch + "'");
        exec("UPDATE mem_chat_batch SET created_at = '2020-01-01T00:00:00Z' WHERE batch = '" + batch + "'");
      }
    }
    auto b = store::MemJobs(*store_).MemChatBatch(batch);
    ASSERT_OK(b);
    EXPECT_EQ(b->batch, batch);
    EXPECT_EQ(b->sid, c.want.sid);
    EXPECT_EQ(b->conv, c.want.conv);
    EXPECT_EQ(b->cwd, c.want.cwd);
    EXPECT_EQ(b->first_off, c.want.first);
    EXPECT_EQ(b->last_off, c.want.last);
    EXPECT_EQ(b->source_digest, c.want.digest);
    EXPECT_EQ(text("SELECT created_at FROM mem_chat_batch WHERE batch = '" + batch + "'"), "2020-01-01T00:00:00Z");
  }
  EXPECT_TRUE(store::MemJobs(*store_).MemChatBatch("none").error().is(ErrNotFound));
  EXPECT_TRUE(store::MemJobs(*store_).MemChatBatch("").error().is(ErrNotFound));
  ASSERT_OK(store::MemJobs(*store_).SetMemChatBatch("", "1", "c", "", 0, 0, "d"));
  // One slice for each of the three cases; the write with a blank batch was accepted but stored
  // nothing.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_chat_batch"), "3");
}

TEST_F(StoreMemJobs, ChatSwitch) {
  EXPECT_FALSE(store::MemJobs(*store_).MemChatOff("1234").value());
  EXPECT_FALSE(store::MemJobs(*store_).MemChatOff("").value());
  ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("1234"));
  ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("1234"));
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff(" 1234 ", true));
  EXPECT_TRUE(store::MemJobs(*store_).MemChatOff("1234").value());
  // Switching must not disturb the count of 2 kept in the same row.
  EXPECT_EQ(store::MemJobs(*store_).MemCount("1234").value(), 2);
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff("1234", false));
  EXPECT_FALSE(store::MemJobs(*store_).MemChatOff("1234").value());
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff("new", true));
  // Switching a session that has no row creates one with count 0 and an empty mark.
  EXPECT_EQ(counterRow("new"), "0||0|0|1|");
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff("", true));
}

// Reads back what a logger wrote.
class LogCapture {
 public:
  // file_ is declared before log_, so it is already open when the logger receives it. Swapping the
  // two members would hand over an uninitialised pointer.
  LogCapture() : file_(std::tmpfile()), log_(std::make_shared<Logger>(std::vector<std::FILE*>{file_})) {}
  // Closes the file while log_ is still held, so a copy of the logger must not write after this
  // object is gone.
  ~LogCapture() { std::fclose(file_); }
  const std::shared_ptr<Logger>& logger() const { return log_; }
  // Flushing comes first so that buffered lines reach the file, then reading begins at its start.
  // Reading to the end leaves the position there, so later log lines are appended.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<Logger> log_;
};

TEST_F(StoreMemJobs, BranchPermissionsFailClosed) {
  struct Case {
    std::string stored;
    std::optional<MemBranchPerms> want;
    bool logged;
  };
  // Blank text and an empty object mean that no map is set. Any text that is not an object of
  // strings denies everything and logs a warning. One bad value is enough: with t2 null, the valid
  // entry for t1 is dropped too. A stored deny-all map is valid input, so it logs nothing.
  const std::vector<Case> cases = {
      {"", std::nullopt, false},
      {"  \n", std::nullopt, false},
      {"{}", std::nullopt, false},
      {" { } ", std::nullopt, false},
      {"{\"t1\":\"r\",\"t2\":\"rw\"}", MemBranchPerms{{"t1", "r"}, {"t2", "rw"}}, false},
      {"{\"*\":\"cam-het\"}", memPermsDenyAll(), false},
      {"{\"t1\":\"r\"", memPermsDenyAll(), true},
      {"not json", memPermsDenyAll(), true},
      {"[\"t1\"]", memPermsDenyAll(), true},
      {"null", memPermsDenyAll(), true},
      {"{\"t1\":1}", memPermsDenyAll(), true},
      {"{\"t1\":\"r\",\"t2\":null}", memPermsDenyAll(), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.stored);
    const std::string sid = "s" + std::to_string(i);
    // Creates the counter row, since the UPDATE below would otherwise match nothing.
    ASSERT_OK(store::MemJobs(*store_).SetMemChatOff(sid, false));
    // Writes the text directly because SetMemChatPerms takes a map and could not store malformed
    // JSON. Bound parameters let the quotes in the cases pass unchanged.
    auto err = store_->writeTx([&](Tx& tx) -> Error {
      auto r = tx.exec("UPDATE mem_counter SET branch_perm = ? WHERE sid = ?", c.stored, sid);
      return r ? Error() : r.error();
    });
    ASSERT_OK(err);
    LogCapture log;
    auto perms = store::MemJobs(*store_).MemChatPerms(sid, log.logger());
    ASSERT_OK(perms);
    EXPECT_EQ(*perms, c.want);
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("level=WARN") != std::string::npos, c.logged) << logged;
    if (c.logged) {
      // The warning has to name the session, so that the damaged row can be found.
      EXPECT_NE(logged.find("sid=" + sid), std::string::npos) << logged;
    }
  }
  // No row or no id: no map. A null logger is allowed.
  EXPECT_EQ(store::MemJobs(*store_).MemChatPerms("nobody", nullptr).value(), std::nullopt);
  EXPECT_EQ(store::MemJobs(*store_).MemChatPerms(" ", nullptr).value(), std::nullopt);

  ASSERT_OK(store::MemJobs(*store_).SetMemChatPerms("p", {{"z", "rw"}, {"a", "r"}}));
  EXPECT_EQ(text("SELECT branch_perm FROM mem_counter WHERE sid = 'p'"), "{\"a\":\"r\",\"z\":\"rw\"}");
  EXPECT_EQ(store::MemJobs(*store_).MemChatPerms("p", nullptr).value(), (MemBranchPerms{{"a", "r"}, {"z", "rw"}}));
  // An empty map is stored as empty text, not as {}, and reads back as no map at all.
  ASSERT_OK(store::MemJobs(*store_).SetMemChatPerms("p", {}));
  EXPECT_EQ(text("SELECT branch_perm FROM mem_counter WHERE sid = 'p'"), "");
  EXPECT_EQ(store::MemJobs(*store_).MemChatPerms("p", nullptr).value(), std::nullopt);
  // The byte 0xff is never valid in UTF-8, so the map cannot be written as JSON text. The call
  // must fail and leave the stored value as it was.
  auto bad = store::MemJobs(*store_).SetMemChatPerms("p", {{"a", std::string("\xff")}});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(text("SELECT branch_perm FROM mem_counter WHERE sid = 'p'"), "");
}

}  // namespace
}  // namespace tv::store
