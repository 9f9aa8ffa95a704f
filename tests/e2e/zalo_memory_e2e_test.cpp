// Zalo batches closed with "done" feeding the project's memory on the real
// daemon, with the zca-js stand-in as the account's bridge and the fake
// Claude Code as the serving session: the stored events, the threshold, the
// job typed into the session and its acknowledgement, the writing switch,
// and the failed attempts of the start-up pass up to abandonment.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/mem_jobs.h"
#include "store/mem_snapshots.h"
#include "store/settings.h"
#include "store/zalo_memory.h"
#include "support/zca_home.h"

namespace tv::zalo_memory_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

// Walks Zalo messages from batch to close and checks what the daemon then stores, logs and types
// into the session. Closing a batch with "done" adds an event and raises the session's counter;
// once the counter reaches the threshold and a topic tree exists, a job is claimed and typed as a
// prompt. The tests therefore put the threshold, and the tree where a job is wanted, in place
// before the first batch. The helpers open the same database as the daemon, so a setting written
// here needs no HTTP call.
class ZaloMemoryE2E : public test::ZcaRuleHome {
 protected:
  // A failed assertion returns from this helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  void setting(const std::string& key, const std::string& value) {
    auto st = openStore();
    ASSERT_OK(store::Settings(*st).SetSetting(key, value));
  }
  // One topic is enough for a job to be claimed; the first test leaves the tree out to show that
  // its event then stays unclaimed.
  void tree() {
    auto st = openStore();
    ASSERT_OK(store::MemSnapshots(*st).SaveMemTopics("demo", R"([{"id":"gia","name":"Giá","mode":"raw","desc":"giá bán"}])"));
  }
  // A failed read gives -1, which cannot be mistaken for a counter that is really at 0.
  int64_t counter() const {
    auto st = openStore();
    auto n = store::MemJobs(*st).MemCount(sid_);
    return n ? *n : -1;
  }
  // Both callers run while a single job exists, so the ordering has no ties to settle.
  std::string newestJob() const { return sql("SELECT id FROM zalo_memory_job ORDER BY created_at DESC LIMIT 1"); }
};

TEST_F(ZaloMemoryE2E, DoneBatchesBecomeEventsAndSkippedOnesDoNot) {
  // Any value above 0 keeps events being stored; 500 is far more than the one event this test
  // produces.
  ASSERT_NO_FATAL_FAILURE(setting("mem.threshold", "500"));
  const std::string b1 = batchFor("m1", "giá bao nhiêu?");
  ASSERT_FALSE(b1.empty());
  ASSERT_TRUE(idle());
  // The reply goes out before the batch is closed, because the event is expected to hold the bot's
  // line next to the user's.
  auto sent = reply(b1, {{"action", "send"}, {"message", "Dạ 100k ạ"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_NO_FATAL_FAILURE(closeBatch(b1, "done"));
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM zalo_memory_event") == "1"; }, 30s)) << daemonOutput();
  // Prefix and length are joined into one value: the 5 characters "zmsg-" followed by the total
  // length 37, which leaves 32 characters whose content is not checked.
  EXPECT_EQ(sql("SELECT substr(source_key, 1, 5) || length(source_key) FROM zalo_memory_event"), "zmsg-37");
  EXPECT_EQ(sql("SELECT lines_json FROM zalo_memory_event"),
            R"([{"role":"user","who":"Lan","text":"giá bao nhiêu?"},{"role":"bot","text":"Dạ 100k ạ"}])");
  EXPECT_EQ(sql("SELECT sid || '|' || rule_id || '|' || thread_id || '|' || account_id FROM zalo_memory_event"),
            sid_ + "|r1|g1|100");
  EXPECT_EQ(counter(), 1);
  // No tree: nothing is claimed whatever the counter says.
  EXPECT_EQ(sql("SELECT count(*) FROM zalo_memory_job"), "0");

  const std::string b2 = batchFor("m2", "thôi");
  ASSERT_TRUE(idle());
  // A skipped batch leaves both numbers at the 1 that b1 produced.
  ASSERT_NO_FATAL_FAILURE(closeBatch(b2, "skip"));
  EXPECT_EQ(sql("SELECT count(*) FROM zalo_memory_event"), "1");
  EXPECT_EQ(counter(), 1);

  // Threshold 0 switches Zalo memory off: no event, no bump.
  ASSERT_NO_FATAL_FAILURE(setting("mem.threshold", "0"));
  const std::string b3 = batchFor("m3", "còn hàng không");
  ASSERT_TRUE(idle());
  ASSERT_NO_FATAL_FAILURE(closeBatch(b3, "done"));
  EXPECT_EQ(sql("SELECT count(*) FROM zalo_memory_event"), "1");
  EXPECT_EQ(counter(), 1);
}

TEST_F(ZaloMemoryE2E, AClaimedJobIsTypedIntoTheSessionAndAcknowledgedOnce) {
  ASSERT_NO_FATAL_FAILURE(setting("mem.threshold", "1"));
  ASSERT_NO_FATAL_FAILURE(tree());
  // This file is a gate for the fake agent, which holds a turn at the "::wait-file" line until the
  // path exists. The journal turn has to stay open until the job is acknowledged, since a turn
  // that ends without an acknowledgement is counted as a failed attempt.
  const std::string go = tmp_.join("go");
  test::writeFile(go, "");  // the batch's own turn goes through
  const std::string b1 = batchFor("m1", "giá sỉ\n::wait-file " + go + " 120");
  fs::remove(go);  // the journal turn, whose material carries the same line, waits for it
  ASSERT_NO_FATAL_FAILURE(closeBatch(b1, "done"));
  ASSERT_TRUE(eventually([&] { return prompts("[BỘ NHỚ TELLVANE — ZALO]").size() == 1; }, 60s)) << daemonOutput();
  const std::string job = newestJob();
  ASSERT_TRUE(job.starts_with("zmem-")) << job;
  const std::string prompt = prompts("[BỘ NHỚ TELLVANE — ZALO]")[0];
  EXPECT_TRUE(prompt.starts_with("[BỘ NHỚ TELLVANE — ZALO] Chốt đợt " + job + " cho project \"demo\", thread \"g1\"."))
      << prompt;
  EXPECT_NE(prompt.find("\nNGƯỜI DÙNG (Lan): giá sỉ\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("POST $TELLVANE_HOST_URL/hooks/memory/complete/$TELLVANE_SESSION_ID"), std::string::npos);
  // Being typed into the session does not settle a job: it stays pending until the acknowledgement
  // arrives.
  EXPECT_EQ(sql("SELECT status || '|' || event_count || '|' || sid FROM zalo_memory_job"), "pending|1|" + sid_);
  ASSERT_EQ(logLines("bộ nhớ Zalo: gửi đợt ghi").size(), 1u) << daemonOutput();

  // The body is kept because the same acknowledgement is posted a second time further down.
  test::CallOptions o;
  o.body = json{{"job_id", job}}.dump();
  auto acked = hook("POST", "/hooks/memory/complete/" + sid_, o.body);
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(sql("SELECT status FROM zalo_memory_job"), "done");
  EXPECT_EQ(counter(), 0);
  // The gate opens only after the acknowledgement, so this turn ends with its job already done.
  test::writeFile(go, "");
  ASSERT_TRUE(idle());

  // A repeated acknowledgement changes nothing: the counter stays where the
  // next batch put it.
  const std::string b2 = batchFor("m2", "cảm ơn");
  ASSERT_TRUE(idle());
  ASSERT_NO_FATAL_FAILURE(closeBatch(b2, "done"));
  // With the threshold at 1, the single event of b2 is enough to claim a second job.
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM zalo_memory_job") == "2"; }, 30s)) << daemonOutput();
  EXPECT_EQ(counter(), 1);
  // This names the first job again. If it were applied twice, the counter would lose the 1 that b2
  // added.
  EXPECT_EQ(hook("POST", "/hooks/memory/complete/" + sid_, o.body).status, 200);
  EXPECT_EQ(counter(), 1);
  // The turn ended without an acknowledgement of the second job: one failed attempt.
  ASSERT_TRUE(eventually([&] { return !logLines("bộ nhớ Zalo: giữ job để thử lại").empty(); }, 60s)) << daemonOutput();
  // The first job is done, so the status filter leaves just the second one.
  EXPECT_EQ(sql("SELECT attempts || '|' || last_error FROM zalo_memory_job WHERE status = 'pending'"),
            "1|agent chưa xác nhận hoàn tất đợt ghi");
}

TEST_F(ZaloMemoryE2E, WritingSwitchedOffKeepsTheJobPending) {
  ASSERT_NO_FATAL_FAILURE(setting("mem.threshold", "1"));
  ASSERT_NO_FATAL_FAILURE(tree());
  // Writing is switched off before the batch closes, so the job is still claimed but held back
  // when it should be sent.
  ASSERT_EQ(call("PUT", "/memory-chat", json{{"sid", sid_}, {"off", true}}.dump()).status, 200);
  const std::string b1 = batchFor("m1", "giá sỉ");
  ASSERT_TRUE(idle());
  ASSERT_NO_FATAL_FAILURE(closeBatch(b1, "done"));
  ASSERT_TRUE(eventually([&] {
    return !logLines("bộ nhớ Zalo: chưa gửi đợt ghi, giữ job lại chờ người trực").empty();
  }, 60s)) << daemonOutput();
  EXPECT_NE(logLines("bộ nhớ Zalo: chưa gửi đợt ghi, giữ job lại chờ người trực")[0].find("cuộc chat đang TẮT tự ghi"),
            std::string::npos);
  // A job held back by the switch has not been tried, so its attempts stay at 0.
  EXPECT_EQ(sql("SELECT status || '|' || attempts FROM zalo_memory_job"), "pending|0");
  EXPECT_TRUE(prompts("[BỘ NHỚ TELLVANE — ZALO]").empty());
}

TEST_F(ZaloMemoryE2E, TheStartPassRunsAPendingJobOnceAndTheFifthFailureAbandonsIt) {
  ASSERT_NO_FATAL_FAILURE(setting("mem.threshold", "1"));
  ASSERT_NO_FATAL_FAILURE(tree());
  // Switched off only to obtain a pending job with no attempts used; the switch is turned back on
  // while the daemon is down.
  ASSERT_EQ(call("PUT", "/memory-chat", json{{"sid", sid_}, {"off", true}}.dump()).status, 200);
  const std::string b1 = batchFor("m1", "giá sỉ");
  ASSERT_TRUE(idle());
  ASSERT_NO_FATAL_FAILURE(closeBatch(b1, "done"));
  // The job row must exist before the daemon stops, or newestJob would have no id to return.
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM zalo_memory_job") == "1"; }, 30s));
  const std::string job = newestJob();
  ASSERT_EQ(daemon_->stop(), 0);
  {
    auto st = openStore();
    ASSERT_OK(store::MemJobs(*st).SetMemChatOff(sid_, false));
    // Four recorded failures plus the one from the start-up pass make 0 + 4 + 1 = 5, the count at
    // which the job is abandoned. Nothing in this test acknowledges the job, so that last attempt
    // fails too.
    for (int i = 0; i < 4; ++i) ASSERT_OK(store::ZaloMemory(*st).FailZaloMemoryJob(job, "earlier"));
  }
  ASSERT_NO_FATAL_FAILURE(startZca());
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM zalo_memory_job") == "abandoned"; }, 90s))
      << daemonOutput();
  EXPECT_EQ(sql("SELECT attempts FROM zalo_memory_job"), "5");
  auto lines = logLines("bộ nhớ Zalo: BỎ đợt ghi sau khi thử đủ số lần — tri thức của các lô này KHÔNG được ghi");
  // Exactly one line: the abandonment is reported once, and its lan=5 agrees with the stored
  // attempts.
  ASSERT_EQ(lines.size(), 1u) << daemonOutput();
  EXPECT_NE(lines[0].find("so_lo=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("lan=5"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tv::zalo_memory_e2e
