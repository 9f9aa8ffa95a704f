/*
 * Takes runs and their members through the store: recorded as pending, given a sid and an outcome,
 * settled as interrupted when left over, and deleted. The record helper writes the run row first
 * and then the members one by one, because AddRun does not store the members it is handed; get
 * reads both back together. Members are numbered from 1 but sit in the vector from 0, so member n
 * is members[n - 1]. Unreadable times are planted with SQL to see that reads report them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/runs.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

const Time kRunT0 = Time::fromUnix(1741064767);  // 2025-03-04T05:06:07Z

class StoreRuns : public test::StoreFixture {
 protected:
  // A run with `n` pending members, recorded as the fan-out set-up does.
  void record(const std::string& id, int64_t n, int minutes) {
    store::Run run;
    run.id = id;
    run.project = "alpha";
    run.prompt = "fix the tests";
    run.n = n;
    run.base_commit = "abc1234";
    // The offset in minutes is what gives List its order, so runs in one test need different
    // values.
    run.created_at = kRunT0.add(std::chrono::minutes(minutes));
    store::RunMember ignored;
    ignored.run_id = id;
    // This number lies outside 1..n. If AddRun did store the member, the sizes checked by the
    // tests would be one too high.
    ignored.idx = 99;
    run.members.push_back(ignored);  // members travel separately
    auto err = store::Runs(*store_).AddRun(run);
    ASSERT_OK(err);
    // Added in reverse, so reads must order them.
    for (int64_t i = n; i >= 1; --i) {
      // The sid and finish time stay unset, and must read back as an empty string and no value.
      store::RunMember m;
      m.run_id = id;
      m.idx = i;
      m.worktree = "/home/worktrees/" + id + "/" + std::to_string(i);
      m.branch = "tellvane/" + id + "/" + std::to_string(i);
      m.outcome = "pending";
      err = store::Runs(*store_).AddRunMember(m);
      ASSERT_OK(err);
    }
  }

  store::Run get(const std::string& id) {
    // A function that returns a value cannot use a fatal gtest assertion, so a failed read is
    // noted and a blank run handed back.
    auto r = store::Runs(*store_).Run(id);
    EXPECT_OK(r);
    return r ? *r : store::Run{};
  }
};

TEST_F(StoreRuns, RunReadsMembersInOrderAndRunsListNewestFirst) {
  auto empty = store::Runs(*store_).List();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // The run with the middle time is recorded last, so a list that merely reversed the insertion
  // order would start with 0000bbbb and fail.
  record("0000aaaa", 3, 0);
  record("0000cccc", 2, 20);
  record("0000bbbb", 2, 10);

  auto run = get("0000aaaa");
  EXPECT_EQ(run.project, "alpha");
  EXPECT_EQ(run.prompt, "fix the tests");
  EXPECT_EQ(run.n, 3);
  EXPECT_EQ(run.base_commit, "abc1234");
  EXPECT_EQ(run.created_at, kRunT0);
  ASSERT_EQ(run.members.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    const auto& m = run.members[i];
    EXPECT_EQ(m.idx, i + 1);
    EXPECT_EQ(m.run_id, "0000aaaa");
    EXPECT_EQ(m.sid, "");
    EXPECT_EQ(m.outcome, "pending");
    EXPECT_FALSE(m.finished_at.has_value());
    EXPECT_EQ(m.branch, "tellvane/0000aaaa/" + std::to_string(i + 1));
  }

  auto all = store::Runs(*store_).List();
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const auto& r : *all) {
    ids.push_back(r.id);
    // List leaves the members out; a caller who needs them asks for Run or RunMembers.
    EXPECT_TRUE(r.members.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"0000cccc", "0000bbbb", "0000aaaa"}));

  auto members = store::Runs(*store_).RunMembers("0000bbbb");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
  // An unknown run has an empty member list here, whereas Run reports the same id as not found.
  auto none = store::Runs(*store_).RunMembers("ffffffff");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  store::Run dup;
  dup.id = "0000aaaa";
  auto err = store::Runs(*store_).AddRun(dup);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("insert run 0000aaaa: ")) << err.message();
  store::RunMember dupm;
  // The pair of run id and number must be unique. Member 2 exists already, and the error names it
  // as 0000aaaa/2.
  dupm.run_id = "0000aaaa";
  dupm.idx = 2;
  err = store::Runs(*store_).AddRunMember(dupm);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("insert run member 0000aaaa/2: ")) << err.message();
}

TEST_F(StoreRuns, MissingRunReadsAsNotFound) {
  auto r = store::Runs(*store_).Run("deadbeef");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNotFound));
  EXPECT_EQ(r.error().message(), "run deadbeef: not found");
}

TEST_F(StoreRuns, MemberUpdates) {
  record("0000aaaa", 2, 0);
  // This is 05:07:37.000000005, so the last digit is lost unless nanoseconds are stored.
  const Time done = kRunT0.add(std::chrono::seconds(90)).add(std::chrono::nanoseconds(5));
  ASSERT_OK(store::Runs(*store_).SetRunMemberSID("0000aaaa", 1, "4321"));
  ASSERT_OK(store::Runs(*store_).SetRunMemberOutcome("0000aaaa", 1, "completed", done));
  auto run = get("0000aaaa");
  EXPECT_EQ(run.members[0].sid, "4321");
  EXPECT_EQ(run.members[0].outcome, "completed");
  EXPECT_EQ(run.members[0].finished_at, std::optional<Time>(done));
  // The second member shows that both updates were limited to the one number they named.
  EXPECT_EQ(run.members[1].sid, "");
  EXPECT_EQ(run.members[1].outcome, "pending");
  EXPECT_FALSE(run.members[1].finished_at.has_value());

  struct Case {
    std::string name;
    // Held as a function so that the update runs inside the loop, under the trace that names its
    // case.
    std::function<Error()> call;
    std::string want;
  };
  const std::vector<Case> missing = {
      {"sid, unknown number", [&] { return store::Runs(*store_).SetRunMemberSID("0000aaaa", 3, "1"); }, "run member 0000aaaa/3"},
      {"sid, unknown run", [&] { return store::Runs(*store_).SetRunMemberSID("ffffffff", 1, "1"); }, "run member ffffffff/1"},
      {"outcome, unknown number", [&] { return store::Runs(*store_).SetRunMemberOutcome("0000aaaa", 7, "failed", done); },
       "run member 0000aaaa/7"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    auto err = c.call();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.is(ErrNotFound));
    EXPECT_EQ(err.message(), c.want + ": not found");
  }

  // Only settled outcomes are recorded as a member's end.
  for (const char* bad : {"pending", "done", ""}) {
    SCOPED_TRACE(bad);
    // Member 2 exists and is still pending, so the refusal must come from the outcome word. That
    // is why the error may not be ErrNotFound.
    auto err = store::Runs(*store_).SetRunMemberOutcome("0000aaaa", 2, bad, done);
    ASSERT_FALSE(err.ok());
    EXPECT_FALSE(err.is(ErrNotFound));
  }
  EXPECT_EQ(get("0000aaaa").members[1].outcome, "pending");
}

TEST_F(StoreRuns, MarkInterruptedSettlesPendingMembersOnly) {
  // With nothing recorded the call succeeds and counts zero.
  auto zero = store::Runs(*store_).MarkInterrupted();
  ASSERT_OK(zero);
  EXPECT_EQ(*zero, 0);

  record("0000aaaa", 3, 0);
  record("0000bbbb", 2, 1);
  const Time done = kRunT0.add(std::chrono::minutes(5));
  ASSERT_OK(store::Runs(*store_).SetRunMemberOutcome("0000aaaa", 1, "completed", done));
  ASSERT_OK(store::Runs(*store_).SetRunMemberOutcome("0000bbbb", 2, "timeout", done));

  // MarkInterrupted takes no time argument, so its stamp can only be bounded from below by a
  // reading made just before the call.
  const Time before = Time::now();
  auto n = store::Runs(*store_).MarkInterrupted();
  ASSERT_OK(n);
  // Five members less the two already settled leaves 3: numbers 2 and 3 of the first run and
  // number 1 of the second.
  EXPECT_EQ(*n, 3);

  auto a = get("0000aaaa");
  EXPECT_EQ(a.members[0].outcome, "completed");
  EXPECT_EQ(a.members[0].finished_at, std::optional<Time>(done));
  for (const auto& m : {a.members[1], a.members[2], get("0000bbbb").members[0]}) {
    SCOPED_TRACE(m.run_id + "/" + std::to_string(m.idx));
    EXPECT_EQ(m.outcome, "interrupted");
    ASSERT_TRUE(m.finished_at.has_value());
    EXPECT_GE(*m.finished_at, before);
  }
  EXPECT_EQ(get("0000bbbb").members[1].outcome, "timeout");

  // The first call left nothing pending, so repeating it changes no member.
  n = store::Runs(*store_).MarkInterrupted();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(StoreRuns, DeleteRunRemovesRunAndMembers) {
  // Deleting an unknown run counts as success, unlike updating an unknown member.
  EXPECT_OK(store::Runs(*store_).DeleteRun("ffffffff"));

  record("0000aaaa", 3, 0);
  record("0000bbbb", 2, 1);
  ASSERT_OK(store::Runs(*store_).DeleteRun("0000aaaa"));
  auto gone = store::Runs(*store_).Run("0000aaaa");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrNotFound));
  // Members are asked for directly, since Run fails on the missing run row and would not reveal
  // members left behind.
  auto members = store::Runs(*store_).RunMembers("0000aaaa");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  EXPECT_EQ(get("0000bbbb").members.size(), 2u);
}

TEST_F(StoreRuns, UnparsableTimesFailTheRead) {
  record("0000aaaa", 2, 0);
  // Only member 2 is damaged, yet the read of the whole run fails rather than returning a shorter
  // member list.
  exec("UPDATE run_members SET finished_at = 'soon' WHERE run_id = '0000aaaa' AND idx = 2");
  auto r = store::Runs(*store_).Run("0000aaaa");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("scan run member: parse finished_at: ")) << r.error().message();

  // The member's bad time is still in place, but List does not return members, so the error is
  // about the run's own created_at.
  exec("UPDATE runs SET created_at = 'then' WHERE id = '0000aaaa'");
  auto all = store::Runs(*store_).List();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("scan run: parse created_at: ")) << all.error().message();
}

}  // namespace
}  // namespace tv::store
