// The raw trace of records over a real store and real transcript files: the
// section of a chat batch read by its agent's reader, the reasons when it
// cannot be, and the messages of a Zalo batch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "daemon/memory_writers.h"
#include "memory/feature.h"
#include "session/claude_transcripts.h"
#include "session/registry.h"
#include "store/mem_jobs.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_memory.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::memory {
namespace {

// Checks that a record leads back to the words it came from: its batch and source kind select a
// stored section or job, and the reply is either labelled text or a reason. The builders below
// make one transcript line in each agent's format and a record that carries just those two fields.
// The fixture keeps both agents' folders in a temporary directory and wires the feature to a real
// store. Each test stores its batch and writes any transcript first, then asks memRecordRaw and
// compares the exact reply.
std::string claudeLine(const std::string& type, const std::string& text) {
  return nlohmann::json{{"type", type}, {"message", {{"role", type}, {"content", text}}}}.dump() + "\n";
}
std::string codexLine(const std::string& kind, const std::string& text) {
  return nlohmann::json{{"type", "event_msg"}, {"payload", {{"type", kind}, {"message", text}}}}.dump() + "\n";
}

// The other fields keep their defaults, since the batch and the source kind are enough to find the
// source.
store::MemRecord sourced(const std::string& batch, const std::string& kind) {
  store::MemRecord r;
  r.batch = batch;
  r.source_kind = kind;
  return r;
}

class MemRecordRaw : public ::testing::Test {
 protected:
  // The folder variables are set before the feature is built, so transcripts are looked up in the
  // temporary directory and not in the home of whoever runs the tests.
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", tmp_.join("claude").c_str(), 1);
    ::setenv("CODEX_HOME", tmp_.join("codex").c_str(), 1);
    auto st = store::Store::Open(tmp_.join("tellvane.db"));
    // Ends the setup on a failed open; the next line would otherwise take a store out of an error.
    ASSERT_OK(st);
    store_ = std::move(*st);
    reg_ = session::Registry::NewRegistry(store_.get(), tmp_.path(), 1, "token", nullptr);
    MemoryDeps deps;
    deps.store = store_.get();
    deps.home = tmp_.path();
    deps.log = log_.logger;
    deps.registry = reg_;
    // Has to come before the move below, which hands the filled set of dependencies to the
    // feature.
    daemon::addMemoryWriterDeps(deps, nullptr, log_.logger);
    feature_ = std::make_unique<MemoryFeature>(std::move(deps));
  }
  // The feature was given a raw pointer to the store and a share of the registry, so it goes first
  // and the registry next, while the store is still alive. Clearing the variables keeps them from
  // leaking into later tests of the same process.
  void TearDown() override {
    feature_.reset();
    reg_.reset();
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  // A chat batch of session `sid` over [first, last) and a record from it.
  store::MemRecord chatRecord(const std::string& batch, const std::string& sid, const std::string& conv,
                              const std::string& cwd, int64_t first, int64_t last) {
    // EXPECT and not ASSERT: the ASSERT macros return without a value, and this helper must return
    // a record.
    EXPECT_OK(store::MemJobs(*store_).SetMemChatBatch(batch, sid, conv, cwd, first, last, "d"));
    return sourced(batch, "chat");
  }
  void addSession(const std::string& sid, const std::string& agent) {
    store::Session row = test::sessionRow(sid, "demo", "idle");
    // Replaces the agent of the shared row, as this is the field that sends a chat to another
    // reader.
    row.agent = agent;
    ASSERT_OK(store::Sessions(*store_).AddSession(row));
  }

  // Members are destroyed in reverse order, so the directory goes last, after the store whose file
  // lies in it.
  test::TempDir tmp_;
  test::CapturedLog log_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<MemoryFeature> feature_;
};

TEST_F(MemRecordRaw, ChatSectionsAreReadByTheirAgentsReader) {
  const std::string cwd = tmp_.join("work");
  // The folder name comes from the same function the program uses, so the test does not fix how a
  // path is encoded.
  const std::string dir = tmp_.join("claude") + "/projects/" + session::claudeTranscriptDir(cwd);
  std::filesystem::create_directories(dir);
  const std::string before = claudeLine("user", "trước đợt");
  const std::string body = claudeLine("user", "Giá gói?") + claudeLine("assistant", "450k");
  const std::string after = claudeLine("user", "sau đợt");
  test::writeFile(dir + "/conv-a.jsonl", before + body + after);
  // Offsets count bytes, not characters: accented letters take more than one byte in UTF-8, and
  // size() counts those and each newline. The section starts right after the first line and ends,
  // exclusive, where the last line begins.
  const int64_t first = static_cast<int64_t>(before.size());
  const int64_t last = first + static_cast<int64_t>(body.size());

  // Session 1111 has no row in the store, and its section is still read as a Claude transcript.
  MemRawResponse ok = feature_->memRecordRaw(chatRecord("b1", "1111", "conv-a", cwd, first, last));
  EXPECT_TRUE(ok.ok) << ok.reason;
  EXPECT_EQ(ok.kind, "chat");
  EXPECT_EQ(ok.conv, "conv-a");
  EXPECT_EQ(ok.first_event_id, first);
  EXPECT_EQ(ok.last_event_id, last);
  // The turns on either side of the section must be absent, which proves both bounds; a blank line
  // parts the turns.
  EXPECT_EQ(ok.text, "NGƯỜI: Giá gói?\n\nAGENT: 450k");

  // A Codex chat, known by its session row, goes to the Codex reader.
  addSession("2222", "codex");
  const std::string codex = tmp_.join("codex") + "/sessions/2026/12/17";
  std::filesystem::create_directories(codex);
  const std::string cbody = codexLine("user_message", "Phí?") + codexLine("agent_message", "2 triệu");
  test::writeFile(codex + "/rollout-2026-12-17T00-00-00-conv-x.jsonl", cbody);
  MemRawResponse cx =
      feature_->memRecordRaw(chatRecord("b2", "2222", "conv-x", cwd, 0, static_cast<int64_t>(cbody.size())));
  EXPECT_TRUE(cx.ok) << cx.reason;
  EXPECT_EQ(cx.text, "NGƯỜI: Phí?\n\nAGENT: 2 triệu");

  // The chat rows store their batches while this array is being built, before the loop starts, so
  // each needs its own batch id. A section of bytes 0 to 5 stops inside the first JSON line and
  // yields no turn, while one starting 500 bytes past the batch lies beyond the end of the file
  // and counts as unreadable. The unknown source returns an empty kind, and the quote in its name
  // comes back escaped.
  struct Case {
    std::string name;
    store::MemRecord rec;
    std::string kind;
    std::string reason;
  } cases[] = {
      {"deleted transcript", chatRecord("b3", "1111", "gone", cwd, 0, 10), "chat",
       "không đọc được nhật ký của cuộc trò chuyện \"gone\" — tệp có thể đã bị dọn"},
      {"transcript shorter than the section", chatRecord("b4", "1111", "conv-a", cwd, last + 500, last + 900), "chat",
       "không đọc được nhật ký của cuộc trò chuyện \"conv-a\" — tệp có thể đã bị dọn"},
      {"a section of no turn", chatRecord("b5", "1111", "conv-a", cwd, 0, 5), "chat",
       "khúc nhật ký của đợt này không còn lượt nào đọc được"},
      {"no working folder", chatRecord("b6", "1111", "conv-a", " ", 0, 5), "chat",
       "đợt này ghi trước khi kho lưu thư mục làm việc, nên không dựng được đường tới tệp nhật ký"},
      {"a conversation id that is no plain name", chatRecord("b7", "1111", "../conv-a", cwd, first, last), "chat",
       "không đọc được nhật ký của cuộc trò chuyện \"../conv-a\" — tệp có thể đã bị dọn"},
      {"batch gone", sourced("nope", "chat"), "chat",
       "khúc nhật ký của đợt \"nope\" không còn trong kho"},
      {"unknown source", sourced("x", "fax\"1"), "",
       "chưa biết đọc nguyên văn của nguồn \"fax\\\"1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemRawResponse r = feature_->memRecordRaw(c.rec);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST_F(MemRecordRaw, ZaloBatchesAnswerOneLabelledLinePerMessage) {
  store::ZaloMemoryEvent ev;
  ev.source_key = "k1";
  ev.project = "demo";
  ev.account_id = "acc";
  ev.thread_id = "th";
  // Each line is a role, a name and a text. The name is trimmed, and a blank one drops the
  // brackets from the label.
  ev.lines = {{"user", " Lan ", "Có ship không?"}, {"user", " ", "Bao lâu?"}, {"bot", "", "2 ngày"}};
  auto queued = store::ZaloMemory(*store_).EnqueueZaloMemoryEvent(ev, store::kZaloMemoryClaimAll);
  ASSERT_OK(queued);
  // Guards the job read below; the claim-all argument makes the event come back with its job at
  // once.
  ASSERT_TRUE(queued->job);
  MemRawResponse r = feature_->memRecordRaw(sourced(queued->job->id, "zalo"));
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.kind, "zalo");
  EXPECT_EQ(r.conv, "th");
  EXPECT_EQ(r.text, "NGƯỜI DÙNG (Lan): Có ship không?\nNGƯỜI DÙNG: Bao lâu?\nBOT: 2 ngày");
  EXPECT_EQ(feature_->memRecordRaw(sourced("zmem-x", "zalo")).reason,
            "đợt Zalo \"zmem-x\" không còn trong kho");
}

}  // namespace
}  // namespace tv::memory
