// The office's pure rules: the speech of a Zalo batch, whether an actor
// still names the same session, and the feed's gap rule on its cursors,
// the largest cursor included; the Zalo receipt over a real store, and the
// receipt step of one delivery with a real registry and the fake agent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "coord/office.h"
#include "coord/office_events.h"
#include "session/registry.h"
#include "store/office.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace tv::coord::office_test {
namespace {

// Checks how the office turns Zalo deliveries into events and how readers of its feed notice a
// gap. The pure rules for speech, actors and cursors run over tables of cases. The receipt is then
// tested twice: recordOfficeZaloDelivery writes straight to a store, and zaloDeliveryReceipt
// returns a step to be called later, run against live sessions of a fake agent. The stored events
// are read back through ListOfficeEvents, so the checks see what a feed reader would get.
store::Session row(const std::string& id, int64_t created) {
  store::Session s;
  s.id = id;
  s.project = "demo";
  s.agent = "claude-code";
  s.cwd = "/w/" + id;
  s.created_at = Time::fromUnix(created);
  return s;
}

TEST(OfficeZaloSpeech, FirstMessageWithTextAndItsSender) {
  struct Case {
    const char* name;
    std::vector<OfficeZaloMessage> messages;
    std::string want;
  } cases[] = {
      {"first without text speaks the second", {{"An", ""}, {"Bình", "Chào\tbạn  nhé"}}, "Bình: Chào bạn nhé"},
      {"a blank first text is skipped too", {{"An", " \n "}, {"Bình", "Xin chào"}}, "Bình: Xin chào"},
      {"blank sender name gives the text alone", {{"  ", "Xin chào"}}, "Xin chào"},
      {"the sender name is trimmed", {{" Chi ", "ok"}}, "Chi: ok"},
      {"no text at all speaks nothing", {{"An", ""}, {"Bình", " "}}, ""},
      {"no messages speak nothing", {}, ""},
  };
  // Whitespace runs, tabs included, shrink to one space, and a text that is blank after that
  // counts as no text. The sender spoken is the one whose text was chosen, not the first in the
  // batch.
  for (const Case& c : cases) EXPECT_EQ(officeZaloSpeech(c.messages), c.want) << c.name;
  // The line is cut like any speech: 160 characters and an ellipsis.
  std::string long_line = officeZaloSpeech({{"An", std::string(200, 'x')}});
  // "An: " takes 4 of the 160 characters, so 156 of the 200 x remain; the ellipsis comes on top of
  // the 160.
  EXPECT_EQ(long_line, "An: " + std::string(156, 'x') + "…");
}

TEST(OfficeActorValid, SameSessionOnlyAndEmptyAlways) {
  OfficeSessions sessions = officeSessionsByID({row("1001", 1700000000), row("1002", 1700000100)});
  store::OfficeActor kept = officeActorOf(row("1001", 1700000000));
  // 1002 was removed and its id drawn again for a new session.
  store::OfficeActor redrawn = officeActorOf(row("1002", 1690000000));
  // This actor and the next two differ from the valid one in a single field each, so a wrong
  // result points to the field that was not compared.
  store::OfficeActor other_folder = kept;
  other_folder.cwd = "/elsewhere";
  store::OfficeActor other_agent = kept;
  other_agent.agent = "codex";
  store::OfficeActor other_project = kept;
  other_project.project = "other";
  store::OfficeActor gone = officeActorOf(row("1003", 1700000000));
  struct Case {
    const char* name;
    store::OfficeActor actor;
    bool valid;
  } cases[] = {
      {"same session", kept, true},
      {"empty actor", store::OfficeActor{}, true},
      {"removed and redrawn id", redrawn, false},
      {"other folder", other_folder, false},
      {"other agent", other_agent, false},
      {"other project", other_project, false},
      {"no such session", gone, false},
  };
  for (const Case& c : cases) EXPECT_EQ(officeActorValid(sessions, c.actor), c.valid) << c.name;
}

TEST(OfficeEventGap, CursorsAgainstTheJournal) {
  // At this value after + 1 would overflow a signed 64-bit integer, which is undefined in C++, so
  // the rule has to reach its answer without that sum.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t after, floor, highest;
    std::optional<int64_t> first;
    bool gap;
  } cases[] = {
      {"at the highest", 40, 1, 40, std::nullopt, false},
      {"next event follows the cursor", 40, 1, 41, 41, false},
      {"page cut the oldest new events", 10, 1, 110, 47, true},
      {"cursor above the highest (recreated journal)", 50, 1, 40, std::nullopt, true},
      {"cursor below floor - 1 (pruned)", 5, 100, 1123, 1060, true},
      {"cursor at floor - 1", 99, 100, 120, 100, false},
      {"empty journal, cursor 0", 0, 0, 0, std::nullopt, false},
      {"empty journal, cursor above", 3, 0, 0, std::nullopt, true},
      {"largest cursor, empty journal", kMax, 0, 0, std::nullopt, true},
      {"largest cursor over kept events", kMax, 1, 1024, std::nullopt, true},
      {"largest cursor at the journal's largest", kMax, kMax - 1, kMax, std::nullopt, false},
  };
  // The cases agree with three reasons for a gap: the cursor is above the highest, it is below
  // floor - 1, or the first event returned is later than after + 1. With cursor 10 and first event
  // 47, events 11 to 46 were missed. Cursor 99 with floor 100 has missed nothing, as 100 comes
  // next.
  for (const Case& c : cases) EXPECT_EQ(officeEventGap(c.after, c.floor, c.highest, c.first), c.gap) << c.name;
}

class OfficeZaloReceipt : public test::StoreFixture {};

TEST_F(OfficeZaloReceipt, StoresOneEventTowardsTheSession) {
  std::shared_ptr<Logger> log = Logger::discard();
  CoordinatorRef ref{"1001", "Bàn 1", "claude-code", "demo", "/w/1001", Time::fromUnix(1700000000)};
  // The double space and the tab come back as single spaces in the stored speech.
  recordOfficeZaloDelivery(*store_, *log, "An:  xin\tchào", ref);
  // A delivery without speech is still recorded, with an empty line.
  recordOfficeZaloDelivery(*store_, *log, "", ref);
  auto page = store::Office(*store_).ListOfficeEvents(0, 64);
  // The text after << is evaluated just when the check fails, so error() is not asked of a good
  // page.
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->events.size(), 2u);  // each delivery its own key
  const store::OfficeEvent& e = page->events[0];
  EXPECT_EQ(e.kind, "zalo_received");
  EXPECT_TRUE(e.key.starts_with("zalo:")) << e.key;
  // "zalo:" makes 5 characters and the part that differs between deliveries 32.
  EXPECT_EQ(e.key.size(), 5u + 32u);
  EXPECT_EQ(e.speech, "An: xin chào");
  EXPECT_EQ(e.to.sid, "1001");
  EXPECT_EQ(e.to.cwd, "/w/1001");
  EXPECT_TRUE(e.to.created_at == ref.created);
  EXPECT_TRUE(e.from.sid.empty());
  EXPECT_TRUE(e.subject.sid.empty());
  EXPECT_TRUE(e.task_id.empty());
  EXPECT_NE(page->events[1].key, e.key);
  EXPECT_TRUE(page->events[1].speech.empty());
}

// One live session of the fake agent in a registry over a real store, and
// the office over both.
class OfficeZaloDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (dir_ + "/claude-data").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/work");
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    st_ = std::move(*st);
    // The registry is handed a plain pointer, so st_ has to stay alive for as long as the registry
    // does.
    reg_ = session::Registry::NewRegistry(st_.get(), dir_, 1, "token", nullptr);
    profile_ = agent::BuiltIn().at("claude-code");
    // The built-in profile is kept except for its program, which now names the fake agent
    // installed in the test's directory.
    profile_.Binary = test::installFakeAgent(dir_, "claude", "claude-code");
    book_ = std::make_shared<Coordinators>(*st_);
    office_ = std::make_unique<OfficeFeature>(OfficeDeps{book_, reg_, Logger::discard(), agent::BuiltIn()});
  }
  void TearDown() override {
    // The office was given the registry, so it goes first; then the sessions are stopped while the
    // registry and the store still exist.
    office_.reset();
    reg_->stopAll(false);
    reg_.reset();
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }
  std::string spawnIdle() {
    auto s = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
    // ASSERT macros need a function that returns void, so a failed start is reported with EXPECT
    // and "" tells the caller to stop.
    EXPECT_OK(s);
    if (!s) return "";
    // The agent starts in its own time, so the stored status is polled for up to 60 seconds
    // instead of being read once.
    EXPECT_TRUE(test::eventually([&] {
      auto row = store::Sessions(*st_).Session(s->id);
      return row && row->status == "idle";
    }, std::chrono::seconds(60)));
    return s->id;
  }
  std::vector<store::OfficeEvent> events() {
    auto page = store::Office(*st_).ListOfficeEvents(0, 64);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->events : std::vector<store::OfficeEvent>{};
  }

  // Order matters here: dir_ is initialised from tmp_, and members are destroyed from last to
  // first, so the store closes before the directory holding its database goes.
  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<session::Registry> reg_;
  agent::Profile profile_;
  std::shared_ptr<Coordinators> book_;
  std::unique_ptr<OfficeFeature> office_;
};

TEST_F(OfficeZaloDelivery, OnceForTheSameLiveSessionOnly) {
  const std::string sid = spawnIdle();
  ASSERT_FALSE(sid.empty());
  auto receipt = office_->zaloDeliveryReceipt(sid, reg_->Get(sid), {{"An", ""}, {"Bình", "Giá bao nhiêu?"}});
  receipt();
  receipt();  // one delivery, one event
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "zalo_received");
  EXPECT_EQ(got[0].speech, "Bình: Giá bao nhiêu?");
  EXPECT_EQ(got[0].to.sid, sid);

  // The session ended and came back under its id: another live object.
  auto before = reg_->Get(sid);
  auto stopped = office_->zaloDeliveryReceipt(sid, before, {{"An", "lần hai"}});
  // Both steps are made while the session is live and called after it has changed, so the check
  // has to happen in the call. Two are needed because a step that has already run could stay
  // silent for that reason alone.
  auto relaunched = office_->zaloDeliveryReceipt(sid, before, {{"An", "lần ba"}});
  ASSERT_OK(reg_->Stop(sid, true));
  stopped();
  EXPECT_EQ(events().size(), 1u);
  auto profiles = agent::BuiltIn();
  // Without this entry the relaunch would use the built-in profile and look for the real program
  // instead of the fake agent.
  profiles["claude-code"] = profile_;
  ASSERT_OK(reg_->Continue(profiles, sid));
  ASSERT_NE(reg_->Get(sid), nullptr);
  // The id is the same as before; that the object is another one is what must keep the old step
  // silent.
  ASSERT_NE(reg_->Get(sid), before);
  relaunched();
  EXPECT_EQ(events().size(), 1u);

  // A session with no stored row gives a step that records nothing.
  auto none = office_->zaloDeliveryReceipt("9999", reg_->Get(sid), {{"An", "x"}});
  none();
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace tv::coord::office_test
