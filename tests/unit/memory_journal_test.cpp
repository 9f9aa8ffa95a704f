// Opening a write batch over a live fake agent and a real store: two
// triggers of one chat at once open one batch, not a busy failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "memory/feature.h"
#include "session/claude_transcripts.h"
#include "store/settings.h"
#include "support/proc_helpers.h"
#include "session/registry.h"
#include "session_attach_fixture.h"
#include "store/mem_jobs.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"

namespace tv::memory {
namespace {

using namespace std::chrono_literals;

// Runs MemoryFeature's batch triggers against a launched fake agent and a real store, then reads
// the outcome back through MemJobs. SetUp builds the registry first because the feature is handed
// it together with the store, the log and a stub source. Tests call launch before they trigger
// anything, then use fireJournal directly or maybeJournalOnContext, which decides from the
// transcript's fill. "1234" is the session id under which each job is looked up.
class MemJournal : public session::testing::FakeLiveSession {
 protected:
  void SetUp() override {
    FakeLiveSession::SetUp();
    reg_ = session::Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    MemoryDeps deps;
    deps.store = store_.get();
    deps.home = dir_;
    deps.log = log_.logger;
    deps.registry = reg_;
    deps.port = 1;
    // The same source is answered for every session, so fireJournal needs no transcript on disk.
    deps.journal_source = [](const session::Live&, const store::Session&) {
      return std::optional<JournalSource>(JournalSource{"conv", 0, 40});
    };
    feature_ = std::make_unique<MemoryFeature>(std::move(deps));
  }
  void TearDown() override {
    FakeLiveSession::TearDown();
    // The feature goes before the registry it was built with.
    feature_.reset();
    reg_.reset();
  }

  test::CapturedLog log_;
  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<MemoryFeature> feature_;
};

TEST_F(MemJournal, ASecondTriggerWhileABatchOpensOpensNothing) {
  launch(session::testing::quickProfile("codex"));
  std::promise<void> entered, go;
  auto released = go.get_future().share();
  bool first = true;
  feature_->journalOpeningHeld = [&](const std::string&) {
    // A promise can be set only once, and a second set_value would throw. Later calls therefore
    // pass straight through, so a wrongly opened second batch would show in the checks instead of
    // hanging.
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();
  };
  // The hook blocks its caller until go is set, so the first trigger needs a thread of its own.
  auto opening = std::async(std::launch::async,
                            [&] { return feature_->fireJournal(background(), "1234", live_, 3, "precompact"); });
  // Waiting here guarantees that the opening is under way before the second trigger is sent.
  entered.get_future().wait();
  // The compaction report's batch holds the claim: the prompt count's trigger
  // answers as for a running batch and opens nothing.
  EXPECT_TRUE(feature_->fireJournal(background(), "1234", live_, 3, "count"));
  go.set_value();
  EXPECT_TRUE(opening.get());

  auto job = store::MemJobs(*store_).CurrentSessionMemWriteJob("1234");
  ASSERT_OK(job);
  EXPECT_EQ(job->state, "run");
  EXPECT_EQ(job->why, "precompact");
  EXPECT_EQ(feature_->lastMemBatch(live_), job->batch);
  // Once the job runs, a trigger finds it at once.
  EXPECT_TRUE(feature_->fireJournal(background(), "1234", live_, 4, "count"));
  auto again = store::MemJobs(*store_).CurrentSessionMemWriteJob("1234");
  ASSERT_OK(again);
  // The count rose from 3 to 4, yet the batch id is unchanged: the trigger joined the running job.
  EXPECT_EQ(again->batch, job->batch);
}

TEST_F(MemJournal, AnAgentWithoutTranscriptReaderGetsNoJob) {
  launch(session::testing::quickProfile("codex"));
  // The fixture's feature is dropped so that one whose source answers nullopt can take its place.
  feature_.reset();
  MemoryDeps deps;
  deps.store = store_.get();
  deps.log = log_.logger;
  deps.registry = reg_;
  deps.journal_source = [](const session::Live&, const store::Session&) { return std::optional<JournalSource>(); };
  feature_ = std::make_unique<MemoryFeature>(std::move(deps));
  EXPECT_FALSE(feature_->fireJournal(background(), "1234", live_, 3, "manual"));
  // A false return must also leave nothing behind in the store, where a leftover job would answer
  // later triggers as a running batch.
  EXPECT_TRUE(store::MemJobs(*store_).CurrentSessionMemWriteJob("1234").error().is(store::ErrNotFound));
  EXPECT_NE(log_.text().find("bộ nhớ: không xác minh được nguồn của đợt session, chưa gửi prompt"), std::string::npos);
}

TEST_F(MemJournal, ContextTriggerFiresOnceUntilTheFillDropsBelowSeventyPercent) {
  const std::string claude = dir_ + "/claude";
  ::setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
  launch(session::testing::quickProfile("claude-code"));
  // The agent id has to equal the transcript's file name, conv.jsonl, for the fill to be found.
  ASSERT_OK(store::Sessions(*store_).SetSessionAgentID("1234", "conv"));
  ASSERT_OK(store::Settings(*store_).SetSetting("mem.on_context_full", "1"));
  const std::string path = claude + "/projects/" + session::claudeTranscriptDir(dir_) + "/conv.jsonl";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto fillTo = [&](double fill) {
    // The fill is turned into tokens of a 200000 window: 0.80 gives 160000 and 0.60 gives 120000.
    nlohmann::json line{{"type", "assistant"},
                        {"message",
                         {{"model", "claude-sonnet-4-5"},
                          {"usage", {{"input_tokens", static_cast<int64_t>(fill * 200000)}}}}}};
    test::writeFile(path, line.dump() + "\n");
  };
  auto jobs = [&] {
    auto job = store::MemJobs(*store_).CurrentSessionMemWriteJob("1234");
    return job ? job->batch : std::string();
  };
  // Traced: 0.80 is too low to open, 0.86 opens, 0.90 stays quiet because the trigger has already
  // fired, 0.60 falls below 0.70 and rearms it, and the second 0.86 opens again.
  struct Step {
    double fill;
    bool opens;
  } steps[] = {{0.80, false}, {0.86, true}, {0.90, false}, {0.60, false}, {0.86, true}};
  for (const Step& step : steps) {
    fillTo(step.fill);
    feature_->maybeJournalOnContext("1234", live_, 5);
    const std::string batch = jobs();
    EXPECT_EQ(!batch.empty(), step.opens) << step.fill;
    // Acknowledged at once, so only the trigger's own state decides the next.
    if (!batch.empty()) {
      ASSERT_OK(store::MemJobs(*store_).CompleteSessionMemWriteJob(batch, "1234"));
    }
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace tv::memory
