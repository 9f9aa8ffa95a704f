// Write batches by the chatting agent through the real daemon and a fake
// Claude Code whose hooks come from --settings and whose transcript lies
// under the test's Claude data folder: the launch's memory paragraph, write
// now with the brief, records and the acknowledgement, the prompt-count
// trigger with the retry route, and a batch redelivered after a restart.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "session/claude_transcripts.h"
#include "session/launch_text.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

// Drives memory write batches through a running daemon: a batch prompt reaches the chatting agent,
// the test plays the agent's part on the hook routes, and the outcome is read back over HTTP and
// from the database. The tests open the daemon's database file a second time to seed counts, marks
// and settings or to inspect job rows. A batch starts from a direct request, from the prompt count
// or from closing the session. On the first two paths the prompt arrives later than the reply, so
// tests poll for it, take the batch id from its text and acknowledge with that id.
class MemoryJournalE2E : public test::DaemonHome {
 protected:
  // A fatal assertion inside a called function only leaves that function, so each step is wrapped
  // to stop the set-up as well. The daemon is already up when a test body begins, so settings
  // written there reach a running daemon.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }

  // The extra text is pasted raw before the closing brace, so a non-empty value has to start with
  // a comma to keep the body valid JSON. A session that does not become idle is recorded as a
  // failure, but its id is still returned.
  std::string spawnIdle(const std::string& extra = "") {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo")" + extra + "}"));
    std::string sid = s.value("id", "");
    EXPECT_TRUE(idle(sid)) << daemonOutput();
    return sid;
  }
  bool idle(const std::string& sid) const {
    return eventually([&] { return session(sid).value("status", "") == "idle"; });
  }
  // Returns null after recording a failure if the database cannot be opened. The caller owns the
  // handle, and a temporary one closes at the end of the statement that uses it.
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value());
    return st ? std::move(*st) : nullptr;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The path must end in a slash, because the session id is appended directly. The bearer is the
  // session's own hook capability, looked up on each call, so a call made after a restart does not
  // reuse an earlier one.
  test::RawReply door(const std::string& method, const std::string& path, const std::string& sid,
                      const std::string& body = "") const {
    test::CallOptions o;
    o.body = body;
    o.headers = {"Authorization: Bearer " + hookCapability(sid)};
    return test::httpCall(port_, method, path + sid, o);
  }
  // The prompts the agent took that carry a batch id, in order.
  std::vector<std::string> batchPrompts() const {
    std::vector<std::string> out;
    // The presence test has to come first: reading a missing key from a const JSON object is
    // undefined.
    for (const json& r : records())
      if (r.contains("prompt") && r["prompt"].get<std::string>().find("MÃ ĐỢT NÀY: ") != std::string::npos)
        out.push_back(r["prompt"]);
    return out;
  }
  // Takes the run of non-blank characters after the marker, so "MÃ ĐỢT NÀY: 12-1-0a1b2c3d" gives
  // "12-1-0a1b2c3d". A prompt without the marker gives an empty string.
  static std::string batchOf(const std::string& prompt) {
    std::smatch m;
    static const std::regex re("MÃ ĐỢT NÀY: (\\S+)");
    return std::regex_search(prompt, m, re) ? m[1].str() : "";
  }
  // The file is named after the conversation id, so the session must have one by now; without it
  // the path would end in "/.jsonl".
  std::string transcriptPath(const std::string& sid) const {
    const std::string conv = session(sid).value("claude_session_id", "");
    return claudeDir() + "/projects/" + session::claudeTranscriptDir(work_) + "/" + conv + ".jsonl";
  }
  // A prompt as the operator sends it, read to its end.
  void operatorPrompt(const std::string& sid, const std::string& text) const {
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The status line alone does not show that the turn ended, so the streamed body must also hold
    // the done event.
    EXPECT_NE(r.body.find("\"done\""), std::string::npos) << r.body;
  }
  // Opens the database anew for each look, which suits polling. A batch without a row gives a null
  // value, whose "state" compares unequal to any state name.
  json job(const std::string& batch) const {
    auto st = openStore();
    auto row = store::MemJobs(*st).MemWriteJobRow(batch);
    if (!row) return json();
    return json{{"state", row->state}, {"why", row->why}, {"attempts", row->attempts}, {"sid", row->sid}};
  }
};

TEST_F(MemoryJournalE2E, LaunchTextsCarryTheMemoryParagraph) {
  const std::string sid = spawnIdle();
  std::vector<std::string> argv = startRecord(sid)["argv"];
  auto at = std::find(argv.begin(), argv.end(), "--append-system-prompt");
  ASSERT_NE(at, argv.end());
  // The flag's value is the argument after it, so the list must go on past the flag before at[1]
  // may be read.
  ASSERT_NE(at + 1, argv.end());
  EXPECT_EQ(at[1].find('\n'), std::string::npos);
  // The expected paragraph is built by the function the launch code offers for it, with this
  // daemon's address and this session's id, so a wrong port or id fails here as well.
  EXPECT_NE(at[1].find(session::memIntroPrompt(base(), sid)), std::string::npos) << at[1];
}

TEST_F(MemoryJournalE2E, WriteNowIsReadWrittenAndAcknowledgedOnce) {
  const std::string sid = spawnIdle();
  auto st = openStore();
  // A compaction seen earlier in this stretch; the acknowledgement drops it.
  ASSERT_OK(store::MemJobs(*st).MarkMemCompact({sid, "", Time(), 0}));
  // Gives the counter a value other than zero, so that the reset checked after the acknowledgement
  // is visible.
  ASSERT_OK(store::MemJobs(*st).BumpMemCount(sid));
  // Measured before the batch is requested, because the batch prompt makes the transcript grow.
  // The source mark and the record are later compared with this length, not with the longer one.
  const int64_t openedAt = static_cast<int64_t>(std::filesystem::file_size(transcriptPath(sid)));

  auto now = call("POST", "/memory-journal?sid=" + sid);
  // The reply only accepts the request; the prompt reaches the agent afterwards, hence the polling
  // below.
  EXPECT_EQ(now.status, 202) << now.body;
  EXPECT_EQ(json::parse(now.body), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !batchPrompts().empty(); }, 30s)) << daemonOutput();
  const std::string prompt = batchPrompts()[0];
  const std::string batch = batchOf(prompt);
  // The whole id must match: for a session 12 it would look like "12-1-0a1b2c3d".
  EXPECT_TRUE(std::regex_match(batch, std::regex(sid + "-1-[0-9a-f]{8}"))) << prompt;
  // The compaction mark at 0 is not before the watermark at 0: compacted.
  EXPECT_TRUE(prompt.starts_with("[BỘ NHỚ TELLVANE — CẢNH BÁO: NGỮ CẢNH ĐÃ BỊ NÉN] ")) << prompt;
  // The line feeds on both sides pin the request to a line of its own, indented by four spaces;
  // the JSON body below is held to the same form.
  EXPECT_NE(prompt.find("\n    GET " + base() + "/hooks/memory/brief/" + sid + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n    {\"job_id\":\"" + batch + "\"}\n"), std::string::npos);
  auto tree = store::memTopicsErr(*st, "demo", *Logger::discard());
  ASSERT_OK(tree);
  const std::string treeText = store::memTopicTree(*tree);
  // With an empty tree the suffix check below would be satisfied by two bare line feeds.
  ASSERT_FALSE(treeText.empty());
  EXPECT_TRUE(prompt.ends_with("\n\n" + treeText)) << prompt;
  // The part before the tree ends in two line feeds, so the last two of the 23 pieces are empty.
  EXPECT_EQ(split(prompt.substr(0, prompt.size() - treeText.size()), "\n").size(), 23u);
  ASSERT_TRUE(idle(sid));
  // The agent's turn is over, yet the job still runs: finishing the turn does not count as an
  // acknowledgement.
  EXPECT_EQ(job(batch)["state"], "run");

  auto brief = door("GET", "/hooks/memory/brief/", sid);
  ASSERT_EQ(brief.status, 200) << brief.body;
  auto lines = split(brief.body, "\n");
  ASSERT_EQ(lines.size(), 109u);  // 108 lines and the final line feed
  EXPECT_EQ(lines[0], "QUY TRÌNH ĐỢT GHI BỘ NHỚ");
  EXPECT_EQ(lines[49], "");
  EXPECT_EQ(door("GET", "/hooks/memory/brief/", "9999").status, 404);

  json rec{{"topic", "quickNOTE"}, {"prompt", "Giá gói?"}, {"answer", "450k"}, {"batch", batch}};
  auto first = door("POST", "/hooks/memory/record/", sid, rec.dump());
  EXPECT_EQ(first.status, 200) << first.body;
  // The same body sent again is answered with success and marked as a duplicate; the single record
  // counted further down shows that nothing was added.
  auto again = door("POST", "/hooks/memory/record/", sid, rec.dump());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body).value("duplicate", false), true) << again.body;

  // The blanks around the id are deliberate input: the reply must name the batch without them.
  json ack{{"job_id", " " + batch + " "}};
  auto done = door("POST", "/hooks/memory/complete/", sid, ack.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::parse(done.body), json({{"ok", true}, {"job_id", batch}, {"already_done", false}}));
  // Acknowledging again is harmless to the caller: the reply says the work was already done
  // instead of failing.
  auto twice = door("POST", "/hooks/memory/complete/", sid, ack.dump());
  EXPECT_EQ(json::parse(twice.body)["already_done"], true) << twice.body;
  EXPECT_EQ(job(batch)["state"], "ok");

  auto mark = store::MemJobs(*st).MemSourceMark(sid);
  ASSERT_OK(mark);
  EXPECT_EQ(mark->conv, session(sid).value("claude_session_id", ""));
  // The watermark stops where the chat stood when the batch was requested, so the batch's own
  // prompt and answer lie beyond it.
  EXPECT_EQ(mark->off, openedAt);
  EXPECT_EQ(*store::MemJobs(*st).MemCount(sid), 0);
  EXPECT_FALSE(store::MemJobs(*st).MemCompactMark(sid));
  auto src = store::MemJobs(*st).MemChatBatch(batch);
  ASSERT_OK(src);
  auto records = json::parse(call("GET", "/memory-records?project=demo").body)["records"];
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("source_kind", ""), "chat") << records[0].dump();
  EXPECT_EQ(records[0].value("source_thread_id", ""), mark->conv);
  // The default of -1 cannot equal a file size, so a missing field fails the comparison.
  EXPECT_EQ(records[0].value("source_last_event_id", int64_t(-1)), openedAt);

  // Errors of the doors.
  EXPECT_EQ(door("POST", "/hooks/memory/complete/", sid, R"({"job_id":" "})").status, 400);
  EXPECT_EQ(door("POST", "/hooks/memory/complete/", sid, R"({"job_id":"nope"})").status, 404);
  EXPECT_EQ(call("POST", "/memory-journal").status, 400);
  EXPECT_EQ(call("POST", "/memory-journal?sid=9999").status, 409);
  json counter = json::parse(call("GET", "/memory-counter?sid=" + sid).body);
  EXPECT_EQ(counter["count"], 0);
  EXPECT_EQ(counter["writing"], false);
  EXPECT_EQ(counter["steps"], json::array());
  EXPECT_FALSE(counter.contains("job")) << counter.dump();
}

TEST_F(MemoryJournalE2E, ThresholdOpensACountBatchThatHoldsBackTheNext) {
  {
    auto st = openStore();
    ASSERT_OK(store::Settings(*st).SetSetting("mem.threshold", "2"));
  }
  const std::string sid = spawnIdle();
  operatorPrompt(sid, "một");
  // The count is polled because it may rise only after the prompt's reply has ended.
  EXPECT_TRUE(eventually([&] { return *store::MemJobs(*openStore()).MemCount(sid) == 1; }));
  EXPECT_TRUE(batchPrompts().empty());
  operatorPrompt(sid, "hai");
  ASSERT_TRUE(eventually([&] { return !batchPrompts().empty(); }, 30s)) << daemonOutput();
  const std::string batch = batchOf(batchPrompts()[0]);
  EXPECT_TRUE(batchPrompts()[0].starts_with("[BỘ NHỚ TELLVANE — ĐỢT GHI TỰ ĐỘNG] Đã 2 lượt kể từ đợt ghi trước."));
  EXPECT_EQ(job(batch)["why"], "count");
  ASSERT_TRUE(idle(sid));
  // The batch was never acknowledged: the next prompts open none.
  operatorPrompt(sid, "ba");
  // The three operator prompts make 3: the batch prompt was not counted, and opening the batch did
  // not reset the counter.
  EXPECT_TRUE(eventually([&] { return *store::MemJobs(*openStore()).MemCount(sid) == 3; }));
  // Waits for the daemon to log that it held back, so that the check for a single batch prompt
  // below does not run before the decision was taken.
  EXPECT_TRUE(eventually([&] {
    return daemonOutput().find("bộ nhớ: batch session cũ chưa hoàn tất") != std::string::npos;
  }));
  EXPECT_EQ(batchPrompts().size(), 1u);
  json counter = json::parse(call("GET", "/memory-counter?sid=" + sid).body);
  EXPECT_EQ(counter["count"], 3);
  EXPECT_EQ(counter["threshold"], 2);
  EXPECT_EQ(counter["job"]["batch"], batch);
  EXPECT_EQ(counter["job"]["state"], "run");

  auto retry = [&](const std::string& b) { return call("POST", "/memory-jobs/" + b + "/retry"); };
  auto running = retry(batch);
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(json::parse(running.body)["error"], "đợt ghi không ở trạng thái có thể thử lại");
  EXPECT_EQ(retry("nope").status, 404);
  ASSERT_EQ(door("POST", "/hooks/memory/complete/", sid, json{{"job_id", batch}}.dump()).status, 200);
  // An acknowledged batch is as little open to retry as a running one; both give 409.
  EXPECT_EQ(retry(batch).status, 409);
  // A failed batch goes back to the queue with its error kept.
  auto st = openStore();
  // The failed job is written straight to the database, created first and then failed, so no agent
  // turn is needed to produce it.
  store::MemWriteJob failed;
  failed.batch = sid + "-9-00000000";
  failed.sid = sid;
  failed.writer = "session";
  failed.why = "count";
  ASSERT_OK(store::MemJobs(*st).CreateMemWriteJob(failed));
  ASSERT_OK(store::MemJobs(*st).FailMemWriteJob(failed.batch, "hỏng"));
  auto queued = retry(failed.batch);
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(json::parse(queued.body)["state"], "owed");
  EXPECT_EQ(json::parse(queued.body)["last_error"], "hỏng");
}

TEST_F(MemoryJournalE2E, CloseWithoutCountOrWithForceOpensNothing) {
  for (const char* query : {"", "?force=1", "?purge=1"}) {
    const std::string sid = spawnIdle();
    // Only the plain close, whose query is empty, goes without a count. The two flagged closes
    // have one turn waiting, so it is the flag that holds the batch back.
    if (*query) {
      ASSERT_OK(store::MemJobs(*openStore()).BumpMemCount(sid));
    }
    {
      auto st = openStore();
      ASSERT_OK(store::Settings(*st).SetSetting("mem.on_close", "1"));
    }
    auto r = call("DELETE", "/sessions/" + sid + query);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(batchPrompts().empty()) << query;
  }
}

TEST_F(MemoryJournalE2E, CloseDeliversTheLastBatch) {
  auto st = openStore();
  ASSERT_OK(store::Settings(*st).SetSetting("mem.on_close", "1"));
  const std::string sid = spawnIdle();
  ASSERT_OK(store::MemJobs(*st).BumpMemCount(sid));
  auto r = call("DELETE", "/sessions/" + sid);
  EXPECT_EQ(r.status, 204) << r.body;
  // There is no polling here: by the time the close is answered, the last batch must already have
  // reached the agent.
  ASSERT_EQ(batchPrompts().size(), 1u) << daemonOutput();
  EXPECT_TRUE(batchPrompts()[0].starts_with("[BỘ NHỚ TELLVANE — ĐỢT GHI CUỐI, CUỘC CHAT ĐANG ĐÓNG] "));
  // The test posts no record for this batch, so the daemon has to log that the final one saved
  // nothing.
  EXPECT_NE(daemonOutput().find("bộ nhớ: đợt ghi CUỐI CÙNG của phiên KHÔNG lưu được bản nào"), std::string::npos);
}

TEST_F(MemoryJournalE2E, RestartRedeliversTheRunningBatchUnderItsID) {
  const std::string sid = spawnIdle();
  ASSERT_OK(store::MemJobs(*openStore()).BumpMemCount(sid));
  ASSERT_EQ(call("POST", "/memory-journal?sid=" + sid).status, 202);
  ASSERT_TRUE(eventually([&] { return !batchPrompts().empty(); }, 30s)) << daemonOutput();
  const std::string batch = batchOf(batchPrompts()[0]);
  ASSERT_TRUE(idle(sid));
  // The batch was delivered but not acknowledged, so its row still says "run" when the daemon
  // dies.
  ASSERT_TRUE(daemon_->kill());
  // The relaunched agent takes its terminal a second late and drops what was
  // typed before: the batch is offered again only once the session settled.
  const std::string scenario = tmp_.join("slow-boot.json");
  test::writeFile(scenario, R"({"boot_seconds": 1})");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKEAGENT_SCENARIO=" + scenario, "TELLVANE_TEST_JOURNAL_RECOVERY_MS=200"}));
  // Reported apart from the next wait, so a failure tells whether the restarted daemon left the
  // job untouched or took it up without delivering it.
  EXPECT_TRUE(eventually([&] { return job(batch)["state"] != "run" || batchPrompts().size() > 1; }, 30s));
  ASSERT_TRUE(eventually([&] { return batchPrompts().size() > 1; }, 60s)) << daemonOutput();
  const std::string again = batchPrompts().back();
  EXPECT_TRUE(again.starts_with("[BỘ NHỚ TELLVANE — GIAO LẠI ĐỢT CHƯA XÁC NHẬN] ")) << again;
  EXPECT_EQ(batchOf(again), batch);
  EXPECT_NE(daemonOutput().find("bộ nhớ: đợt ghi chết cùng lần chạy trước"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return job(batch)["state"] == "run"; }));
  // The first delivery and the one after the restart make two attempts on a single job row.
  EXPECT_EQ(job(batch)["attempts"], 2);
  ASSERT_TRUE(idle(sid));
  auto done = door("POST", "/hooks/memory/complete/", sid, json{{"job_id", batch}}.dump());
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(job(batch)["state"], "ok");
}

}  // namespace
}  // namespace tv
