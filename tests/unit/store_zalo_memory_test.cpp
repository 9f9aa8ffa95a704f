/*
 * Exercises the queue that gathers chat events into jobs, one stream per project, account and
 * thread. An event is cleaned and stored, and the same call may claim waiting events into a
 * pending job, depending on the window passed in. A stream has at most one pending job; completing
 * or abandoning it frees the stream, and completing can claim the next batch in the same step. The
 * tests follow events and jobs through these steps, including refused claims and damaged rows.
 */
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/zalo_memory.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreZaloMemory : public test::StoreFixture {
 protected:
  static ZaloMemoryEvent event(std::string key, std::string thread = "t1") {
    ZaloMemoryEvent ev;
    ev.source_key = std::move(key);
    ev.project = "shop";
    ev.account_id = "acc";
    ev.thread_id = std::move(thread);
    ev.sid = "1234";
    ev.lines = {{"user", "Lan", "giá bao nhiêu?"}, {"bot", "", "100k ạ"}};
    return ev;
  }
  // Enqueues and returns the claimed job, if any.
  std::optional<ZaloMemoryJob> enqueue(ZaloMemoryEvent ev, int64_t window, bool inserted = true) {
    // An empty optional means either that nothing was claimed or that the call failed. A failure
    // is also recorded as a test failure, so the two can be told apart in the output.
    auto r = store::ZaloMemory(*store_).EnqueueZaloMemoryEvent(std::move(ev), window);
    EXPECT_OK(r);
    if (!r) return std::nullopt;
    EXPECT_EQ(r->inserted, inserted);
    return r->job;
  }
};

TEST_F(StoreZaloMemory, CleaningAnEvent) {
  auto bare = event("k");
  bare.project = " ";
  EXPECT_EQ(store::ZaloMemory(*store_).EnqueueZaloMemoryEvent(bare, 0).error().message(),
            "Zalo memory event requires source key, project and thread");
  auto noLines = event("k");
  // Neither line survives cleaning: the first has a role that is not kept, the second has only
  // blank text. An event with no lines left is refused.
  noLines.lines = {{"system", "", "x"}, {"user", "", "   "}};
  EXPECT_EQ(store::ZaloMemory(*store_).EnqueueZaloMemoryEvent(noLines, 0).error().message(), "Zalo memory event has no usable lines");

  auto ev = event(" k1 ");
  ev.account_id = "";
  // The role is trimmed and lowercased, who is cut to 200 characters and text to 8000. The admin
  // line is dropped but still uses up one of the lines looked at.
  ev.lines = {{" User ", std::string(250, 'w'), std::string(9000, 't')}, {"admin", "", "dropped"}};
  for (int i = 0; i < 100; ++i) ev.lines.push_back({"bot", "", "l" + std::to_string(i)});
  auto job = enqueue(ev, kZaloMemoryClaimAll);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->events.size(), 1u);
  const auto& lines = job->events[0].lines;
  ASSERT_EQ(lines.size(), 99u) << "only the first 100 lines are looked at";
  EXPECT_EQ(lines[0].role, "user");
  EXPECT_EQ(lines[0].who, std::string(200, 'w'));
  EXPECT_EQ(lines[0].text, std::string(8000, 't'));
  EXPECT_EQ(lines.back().text, "l97");
  EXPECT_EQ(job->events[0].source_key, "k1");
  EXPECT_EQ(job->account_id, "");
  EXPECT_TRUE(text("SELECT lines_json FROM zalo_memory_event WHERE id = 1").starts_with(R"([{"role":"user","who":"www)"));
  // instr gives 0 when the text does not occur.
  EXPECT_EQ(text("SELECT instr(lines_json, '\"who\":\"\"') FROM zalo_memory_event"), "0") << "empty who left out";
}

TEST_F(StoreZaloMemory, ClaimWindows) {
  // A window of 0 stores the event and claims nothing. The -2 below does the same, so not every
  // negative window means claim all.
  EXPECT_FALSE(enqueue(event("a"), 0));
  EXPECT_FALSE(enqueue(event("a"), kZaloMemoryClaimAll, false)) << "a repeated key claims nothing";
  EXPECT_FALSE(enqueue(event("b"), -2));
  // A positive window claims only once that many events wait. This is the third and the next the
  // fourth, so the claim comes with e, the fifth.
  EXPECT_FALSE(enqueue(event("c"), 5));
  EXPECT_FALSE(enqueue(event("d"), 5));
  auto job = enqueue(event("e"), 5);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->event_count, 5);
  ASSERT_EQ(job->events.size(), 5u);
  EXPECT_EQ(job->events.front().source_key, "a");
  EXPECT_EQ(job->events.back().source_key, "e");
  EXPECT_EQ(job->first_event_id, job->events.front().id);
  EXPECT_EQ(job->last_event_id, job->events.back().id);
  EXPECT_EQ(job->status, "pending");
  EXPECT_EQ(job->sid, "1234");
  EXPECT_EQ(job->id, zaloMemoryJobID("shop", "acc", "t1", job->first_event_id, job->last_event_id));
  // The id is derived from the stream and the first and last event ids alone. The fixed value
  // guards the derivation, since a change to it would give the same events another id.
  EXPECT_EQ(zaloMemoryJobID("shop", "acc", "t1", 1, 5), "zmem-517ca531d7b3e5afe52ee381");
  for (const auto& ev : job->events) EXPECT_EQ(ev.job_id, job->id);

  // A pending job keeps later events unassigned, even with window -1.
  EXPECT_FALSE(enqueue(event("f"), kZaloMemoryClaimAll));
  EXPECT_FALSE(enqueue(event("g"), kZaloMemoryClaimAll));
  // The same key in another stream is a separate event with its own job.
  auto other = enqueue(event("a", "t2"), kZaloMemoryClaimAll);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->event_count, 1);

  // f and g are waiting, but a window of 0 completes the job without claiming them.
  auto next = store::ZaloMemory(*store_).CompleteZaloMemoryJob(job->id, 0);
  ASSERT_OK(next);
  EXPECT_FALSE(*next);
  // The next new event claims everything waiting together with itself.
  auto all = enqueue(event("h"), kZaloMemoryClaimAll);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->event_count, 3);
  EXPECT_EQ(all->events.front().source_key, "f");

  // A positive window takes the oldest events only.
  ASSERT_OK(store::ZaloMemory(*store_).AbandonZaloMemoryJob(all->id, "  bỏ  "));
  for (auto k : {"i", "j", "k", "l", "m", "n", "o"}) enqueue(event(k, "t3"), 0);
  // Eight events wait and the window is 3, so the job gets i, j and k. The event that set off the
  // claim is not part of it.
  auto three = enqueue(event("p", "t3"), 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->event_count, 3);
  EXPECT_EQ(three->events.front().source_key, "i");
  EXPECT_EQ(three->events.back().source_key, "k");
}

TEST_F(StoreZaloMemory, JobLifecycle) {
  auto job = enqueue(event("a"), kZaloMemoryClaimAll);
  ASSERT_TRUE(job);
  const std::string id = job->id;

  // The id is matched after trimming. Each failure adds one attempt and replaces the last error,
  // and the job stays pending so that it can be tried again.
  ASSERT_OK(store::ZaloMemory(*store_).FailZaloMemoryJob(" " + id + " ", "  " + std::string(1500, 'e')));
  ASSERT_OK(store::ZaloMemory(*store_).FailZaloMemoryJob(id, "again"));
  auto read = store::ZaloMemory(*store_).ZaloMemoryJob(id).value();
  EXPECT_EQ(read.attempts, 2);
  EXPECT_EQ(read.last_error, "again");
  EXPECT_EQ(read.status, "pending");
  EXPECT_EQ(store::ZaloMemory(*store_).PendingZaloMemoryJobs().value().size(), 1u);
  EXPECT_TRUE(store::ZaloMemory(*store_).FailZaloMemoryJob("zmem-none", "x").is(ErrNotFound));

  // Two more events wait while the job is pending; completing with a window
  // of 2 claims them for the session of the completed job.
  enqueue(event("b"), 0);
  enqueue(event("c"), 0);
  auto next = store::ZaloMemory(*store_).CompleteZaloMemoryJob(id, 2);
  ASSERT_OK(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->event_count, 2);
  read = store::ZaloMemory(*store_).ZaloMemoryJob(id).value();
  EXPECT_EQ(read.status, "done");
  // Completing clears the error but keeps the number of attempts.
  EXPECT_EQ(read.last_error, "");
  EXPECT_EQ(read.attempts, 2);

  // The marker would be overwritten by any update that stamps the row, so finding it afterwards
  // shows that completing a finished job changes nothing.
  exec("UPDATE zalo_memory_job SET updated_at = 'marker' WHERE id = '" + id + "'");
  auto again = store::ZaloMemory(*store_).CompleteZaloMemoryJob(id, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(text("SELECT updated_at FROM zalo_memory_job WHERE id = '" + id + "'"), "marker");
  // A finished job can no longer fail, and the call reports it as not found. Abandoning it
  // succeeds but leaves it done.
  EXPECT_TRUE(store::ZaloMemory(*store_).FailZaloMemoryJob(id, "late").is(ErrNotFound));
  EXPECT_OK(store::ZaloMemory(*store_).AbandonZaloMemoryJob(id, "late"));
  EXPECT_EQ(store::ZaloMemory(*store_).ZaloMemoryJob(id).value().status, "done");

  // Abandoned, then completed after all.
  const std::string second = (*next)->id;
  ASSERT_OK(store::ZaloMemory(*store_).AbandonZaloMemoryJob(second, "  quá 4 lần  "));
  // The reason is kept exactly as given, spaces included.
  EXPECT_EQ(store::ZaloMemory(*store_).ZaloMemoryJob(second).value().last_error, "  quá 4 lần  ");
  EXPECT_TRUE(store::ZaloMemory(*store_).PendingZaloMemoryJobs().value().empty());
  ASSERT_TRUE(store::ZaloMemory(*store_).CompleteZaloMemoryJob(second, 0));
  EXPECT_EQ(store::ZaloMemory(*store_).ZaloMemoryJob(second).value().status, "done");

  EXPECT_EQ(store::ZaloMemory(*store_).CompleteZaloMemoryJob(" ", 0).error().message(), "Zalo memory job id is empty");
  EXPECT_EQ(store::ZaloMemory(*store_).AbandonZaloMemoryJob("", "x").message(), "Zalo memory job id is empty");
  // An unknown id is reported as not found, which callers can tell from the separate error for a
  // blank id.
  EXPECT_TRUE(store::ZaloMemory(*store_).CompleteZaloMemoryJob("zmem-none", 0).error().is(ErrNotFound));
  auto missing = store::ZaloMemory(*store_).ZaloMemoryJob("zmem-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(StoreZaloMemory, RefusedClaimRollsTheCompletionBack) {
  auto first = enqueue(event("a"), kZaloMemoryClaimAll).value();
  // Abandoning the first job frees the stream, so the event b can open a second one. c then has to
  // wait behind it.
  ASSERT_OK(store::ZaloMemory(*store_).AbandonZaloMemoryJob(first.id, "later"));
  auto second = enqueue(event("b"), kZaloMemoryClaimAll).value();
  enqueue(event("c"), 0);
  // Completing the abandoned job while the stream already has a pending one:
  // the claim's insert is refused and nothing of the completion remains.
  auto r = store::ZaloMemory(*store_).CompleteZaloMemoryJob(first.id, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create Zalo memory job: ")) << r.error().message();
  EXPECT_EQ(store::ZaloMemory(*store_).ZaloMemoryJob(first.id).value().status, "abandoned");
  EXPECT_EQ(store::ZaloMemory(*store_).ZaloMemoryJob(second.id).value().status, "pending");
  // An empty job_id marks an event that no job has claimed.
  EXPECT_EQ(text("SELECT job_id FROM zalo_memory_event WHERE source_key = 'c'"), "");
}

TEST_F(StoreZaloMemory, PendingJobsInClaimOrderOnTheInstant) {
  // Three threads are used because a single stream could not hold three pending jobs at once.
  auto a = enqueue(event("a", "t1"), kZaloMemoryClaimAll).value();
  auto b = enqueue(event("b", "t2"), kZaloMemoryClaimAll).value();
  auto c = enqueue(event("c", "t3"), kZaloMemoryClaimAll).value();
  // b on the whole second, a half a second later, c 1 ms after a: as text,
  // "30Z" would sort after both fractions and "30.5Z" after "30.501Z".
  exec("UPDATE zalo_memory_job SET created_at = CASE id WHEN '" + a.id + "' THEN '2026-03-01T08:15:30.5Z' WHEN '" +
       b.id + "' THEN '2026-03-01T08:15:30Z' ELSE '2026-03-01T08:15:30.501Z' END");
  auto pending = store::ZaloMemory(*store_).PendingZaloMemoryJobs();
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].id, b.id);
  EXPECT_EQ((*pending)[1].id, a.id);
  EXPECT_EQ((*pending)[2].id, c.id);
  EXPECT_EQ((*pending)[0].events.size(), 1u);

  // One event that cannot be decoded fails the whole list instead of being skipped. The message
  // names event 3, because c was the third event stored in this test.
  exec("UPDATE zalo_memory_event SET lines_json = 'oops' WHERE source_key = 'c'");
  auto broken = store::ZaloMemory(*store_).PendingZaloMemoryJobs();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode Zalo memory event 3: ")) << broken.error().message();
}

}  // namespace
}  // namespace tv::store
