// Write batches distilled by the daemon itself, through the real daemon and
// a fake Claude Code chat: write-now with the LLM writer against the fake
// provider and with the agent writer run as a fake Codex on PATH; the record
// lands under the batch, the chat moves on, the counter view shows the
// steps, and the raw trace answers for each kind of record.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/mem_jobs.h"
#include "store/mem_snapshots.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv::memory_writers_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

const std::string kAnswer =
    R"(Đây: {"ghi":[{"nhanh":"n2","title":"Giá gói","prompt":"Giá gói?","answer":"450k","tags":["giá","gói"]}]})";

// A fake Codex that answers the brief from its folder with $MEMW_ANSWER.
constexpr const char* kCodexWriter = R"(#!/bin/sh
if [ "$1" = "--version" ]; then echo "codex-cli 0.46.0"; exit 0; fi
cat > /dev/null
[ -f hoi-thoai.txt ] || exit 7
printf '%s' "$MEMW_ANSWER" > ban-ghi.json
)";

class MemoryWritersE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    auto st = openStore();
    ASSERT_TRUE(st);
    ASSERT_OK(store::MemSnapshots(*st).SaveMemTopics("demo", R"([{"id":"gia","name":"Giá","depth":0}])"));
  }
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value());
    return st ? std::move(*st) : nullptr;
  }
  void setting(const std::string& key, const std::string& value) const {
    auto st = openStore();
    ASSERT_OK(store::Settings(*st).SetSetting(key, value));
  }
  std::string spawnWithTurn() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    const std::string sid = s.value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    auto r = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "Giá gói là bao nhiêu?"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }));
    // The turn is counted by a task of its own once the prompt's reply ended.
    EXPECT_TRUE(eventually([&] {
      return json::parse(call("GET", "/memory-counter?sid=" + sid).body).value("count", 0) == 1;
    }));
    return sid;
  }
  // Write-now, then the daemon batch's finished counter view.
  json writeNow(const std::string& sid) const {
    auto now = call("POST", "/memory-journal?sid=" + sid);
    EXPECT_EQ(now.status, 202) << now.body;
    json counter;
    EXPECT_TRUE(eventually(
        [&] {
          counter = json::parse(call("GET", "/memory-counter?sid=" + sid).body);
          return !counter["writing"].get<bool>() && counter["steps"].size() >= 5;
        },
        60s))
        << counter.dump() << daemonOutput();
    return counter;
  }
  json memRecords() const { return json::parse(call("GET", "/memory-records?project=demo").body)["records"]; }
  json raw(const std::string& id) const {
    auto r = call("GET", "/memory-records/" + id + "/raw");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // What every daemon batch must leave behind.
  void expectFiled(const std::string& sid, const json& counter, const std::string& writer_step) const {
    json steps = json::array();
    for (const json& s : counter["steps"]) steps.push_back({s["name"], s["state"], s.value("note", "")});
    EXPECT_EQ(steps, json::parse(R"([["Bóc hội thoại chưa chắt","ok","1 lượt"],[")" + writer_step +
                                 R"(","ok",""],["Đọc kết quả","ok",""],["Ghi vào cây","ok","1 bản ghi"],)"
                                 R"(["Viết snap","skip","không nhánh nào cần đổi snap"]])"))
        << counter.dump();
    EXPECT_EQ(counter["steps_why"], "bạn tự bấm");
    EXPECT_EQ(counter["count"], 0);
    json recs = memRecords();
    ASSERT_EQ(recs.size(), 1u) << recs.dump();
    EXPECT_EQ(recs[0]["topic"], "Giá");
    EXPECT_EQ(recs[0]["tags"], "giá, gói");
    const std::string batch = recs[0]["batch"];
    EXPECT_TRUE(batch.starts_with(sid + "-")) << batch;
    auto st = openStore();
    auto job = store::MemJobs(*st).MemWriteJobRow(batch);
    ASSERT_OK(job);
    EXPECT_EQ(job->state, "ok");
    auto mark = store::MemJobs(*st).MemSourceMark(sid);
    ASSERT_OK(mark);
    EXPECT_EQ(mark->conv, session(sid).value("claude_session_id", ""));
    EXPECT_GT(mark->off, 0);
    // The record traces back to the section of the chat the batch read.
    EXPECT_EQ(raw(std::to_string(recs[0]["id"].get<int64_t>())),
              json({{"ok", true}, {"kind", "chat"}, {"conv", mark->conv}, {"last_event_id", mark->off},
                    {"text", "NGƯỜI: Giá gói là bao nhiêu?"}}));
  }
};

TEST_F(MemoryWritersE2E, TheLLMWriterDistilsAWriteNowBatch) {
  test::FakeProvider provider;
  setting("mem.writer", "llm");
  setting("mem.llm_base_url", provider.base() + "/v1/");
  setting("mem.llm_model", "fake-cheap");
  test::writeFile(home_ + "/memory-llm.key", "reply;b64=" + encodeBase64(kAnswer) + "\n");
  ::chmod((home_ + "/memory-llm.key").c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string sid = spawnWithTurn();
  json counter = writeNow(sid);
  expectFiled(sid, counter, "Chắt lọc bằng LLM");
  auto sent = provider.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
  const std::string brief = sent[0]["body"]["messages"][0]["content"];
  EXPECT_NE(brief.find("Giá gói là bao nhiêu?"), std::string::npos) << brief;
  EXPECT_NE(brief.find("\"ma\": \"n2\""), std::string::npos) << brief;
  // The chatting agent got no batch prompt of its own.
  for (const json& r : DaemonHome::records())
    if (r.contains("prompt")) {
      EXPECT_EQ(r["prompt"].get<std::string>().find("MÃ ĐỢT NÀY"), std::string::npos);
    }

  // The raw trace of an operator's record, and the ids it refuses.
  auto made = call("POST", "/memory-records", R"({"project":"demo","topic":"Giá","answer":"tự ghi"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string own = std::to_string(json::parse(made.body)["ids"][0].get<int64_t>());
  ASSERT_EQ(call("DELETE", "/memory-records/" + own).status, 204);
  EXPECT_EQ(raw(own)["reason"],
            "bản ghi này không sinh từ một đợt chắt — người trực tự ghi thẳng, nên không có nguyên văn nào để lần về");
  for (const std::string bad : {"0", "-1", "abc"}) {
    auto r = call("GET", "/memory-records/" + bad + "/raw");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body)["error"], "id bản ghi không hợp lệ");
  }
  auto missing = call("GET", "/memory-records/999999/raw");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "không có bản ghi 999999");
}

TEST_F(MemoryWritersE2E, TheAgentWriterDistilsAWriteNowBatch) {
  test::writeFile(binDir() + "/codex", kCodexWriter);
  ::chmod((binDir() + "/codex").c_str(), 0755);
  setting("mem.writer", "agent");
  setting("mem.writer_agent", "codex");
  ASSERT_NO_FATAL_FAILURE(startDaemon({"MEMW_ANSWER=" + kAnswer}));
  const std::string sid = spawnWithTurn();
  json counter = writeNow(sid);
  expectFiled(sid, counter, "Chắt lọc bằng agent khác");
  auto st = openStore();
  auto job = store::MemJobs(*st).MemWriteJobRow(memRecords()[0]["batch"].get<std::string>());
  ASSERT_OK(job);
  EXPECT_EQ(job->writer, "agent");
  EXPECT_EQ(job->writer_agent, "codex");
}

}  // namespace
}  // namespace tv::memory_writers_e2e
