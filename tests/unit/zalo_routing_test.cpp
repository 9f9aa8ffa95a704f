// Routing of incoming messages on a real store and inbox: what is dropped
// before a row exists, what is settled and as what, which rule wins, the
// on_message verdicts, the coordinator's answers, and a message reported
// twice.
#include "zalo/routing.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "store/zalo_inbox.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"
#include "zalo/takeover.h"

namespace tv::zalo::routing_test {
namespace {

using namespace std::chrono_literals;

// The session is "sess-" plus the id, so rule("r1", ...) belongs to "sess-r1", the name the
// coordinator cases use to rule it out. debounce_sec is 0 so that a test need not sit out a
// gathering window before its batch is delivered.
ZcaRule rule(const std::string& id, std::vector<std::string> groups, bool all_dm, std::string script = "") {
  ZcaRule r;
  r.id = id;
  r.account_slot = "default";
  r.groups = std::move(groups);
  r.all_dm = all_dm;
  r.session = "sess-" + id;
  r.filter_script = std::move(script);
  r.debounce_sec = 0;
  return r;
}

// A real inbox and router over the fixture's store. The coordinator, the rules and the hook are
// lambdas that return fields of the fixture when called, so a test steers the next message by
// setting rules_, claim_ or hook_ before routing it.
class ZcaRoutingTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Logging in as "acc" gives the runner an account id: a message from uid "acc" then counts as
    // the bot's own, and rows of messages that name no account are filed under it.
    runner_->line(R"({"t":"login","account_id":"acc","account_name":"Bot"})", *Logger::discard());
    ZcaInboxDeps in;
    in.store = store_.get();
    in.tasks = &tasks_;
    // Inbox and router need each other. The lambda looks router_ up when it is called, which lets
    // the inbox be built first; nothing may be replayed before router_ is set below.
    in.route = [this](ZcaMessage m) { router_->routeZcaMessage(std::move(m)); };
    in.runner_of = [this](std::string_view slot) { return slot == "default" ? runner_ : nullptr; };
    inbox_ = std::make_unique<ZcaInbox>(std::move(in));
    ZcaRouterDeps r;
    r.inbox = inbox_.get();
    r.debouncer = &deb_;
    r.runner_of = [this](std::string_view slot) { return slot == "default" ? runner_ : nullptr; };
    // The real takeover check, so a held thread is recognised from its zalo_control row and
    // settled through the inbox's own settlement.
    r.hold_human = [this](const std::vector<ZcaMessage>& msgs) {
      return holdHumanBatch(store_.get(), *Logger::discard(), inbox_->settlement(), msgs);
    };
    r.coordinator = [this](const ZcaMessage&) { return claim_; };
    r.rules = [this] { return rules_; };
    // Nothing is fetched here: media other than a recommended card gets an error. The "media only"
    // case shows that such a message still reaches its batch.
    r.prepare_media = [this](ZcaMessage& m, const ZcaRule&) {
      if (m.media_kind != "chat.recommended") m.media_error = "refused";
    };
    r.on_message = [this](const ZcaRule&, const ZcaMessage&) { return hook_; };
    // Notes each message as "id@rule" and releases it without completing it, so its row stays
    // "pending" and can be replayed or admitted again. The lock is held until release returns:
    // once gathered() shows an entry, its message is already out of flight.
    r.deliver = [this](std::vector<ZcaMessage> msgs, ZcaRule rule) {
      std::lock_guard<std::mutex> lk(mu_);
      for (const ZcaMessage& m : msgs) gathered_.push_back(m.msg_id + "@" + rule.id);
      inbox_->release(msgs);
    };
    router_ = std::make_unique<ZcaRouter>(std::move(r));
  }
  // The debouncer stops before the tasks it was built on, and both before the fields go away: a
  // late deliver would still use inbox_, mu_ and gathered_.
  void TearDown() override {
    deb_.stop();
    tasks_.stop();
  }

  // For an id that was not recorded the answer is "<no row>", which the cases below compare with.
  std::string state(const std::string& id) {
    return text("SELECT state FROM zalo_inbox_message WHERE msg_id = '" + id + "'");
  }
  std::vector<std::string> gathered() {
    std::lock_guard<std::mutex> lk(mu_);
    return gathered_;
  }

  // Declared ahead of deb_, which is constructed from it; swapping the two would hand the
  // debouncer an object not yet built.
  Tasks tasks_{background()};
  ZcaDebouncer deb_{tasks_};
  std::shared_ptr<ZcaRunner> runner_ = std::make_shared<ZcaRunner>();
  std::unique_ptr<ZcaInbox> inbox_;
  std::unique_ptr<ZcaRouter> router_;
  std::vector<ZcaRule> rules_;
  ZcaCoordinatorClaim claim_;
  ZcaHookAnswer hook_;
  // Guards gathered_ alone. The rules, the claim and the hook answer are read without it, so
  // change them between messages, not while one is being routed.
  std::mutex mu_;
  std::vector<std::string> gathered_;
};

// Slot and account keep their defaults, leaving the router to fill the account in. The sender "u1"
// differs from the bot's "acc", so the message is not taken for its own.
ZcaMessage arriving(const std::string& id, const std::string& thread, bool group, std::string text = "chào") {
  ZcaMessage m;
  m.msg_id = id;
  m.thread_id = thread;
  m.is_group = group;
  m.from_uid = "u1";
  m.d_name = "Lan";
  m.text = std::move(text);
  return m;
}

// Every case has its own msg_id, because rows outlive the loop and a repeated id would be met as a
// duplicate. In "two", r1 lists g9 and all_dm does not cover groups; r2 and r3 both list g2, and
// the earlier one wins.
TEST_F(ZcaRoutingTest, EachMessageMeetsItsFate) {
  struct Case {
    std::string name;
    ZcaMessage m;
    std::vector<ZcaRule> rules;
    ZcaHookAnswer hook;
    std::string state;     // "<no row>" when dropped before recording
    std::string gathered;  // "" when no batch
  } cases[] = {
      {"own message", [] { auto m = arriving("own", "g1", true); m.from_uid = "acc"; return m; }(),
       {rule("r1", {"g1"}, false)}, {}, "<no row>", ""},
      {"nothing in it", arriving("empty", "g1", true, ""), {rule("r1", {"g1"}, false)}, {}, "<no row>", ""},
      {"no thread", arriving("nothread", "", true), {rule("r1", {""}, true)}, {}, "<no row>", ""},
      {"unknown slot", [] { auto m = arriving("noslot", "g1", true); m.slot_id = "s9"; return m; }(),
       {rule("r1", {"g1"}, false)}, {}, "<no row>", ""},
      {"media only", [] { auto m = arriving("pic", "g1", true, ""); m.media_url = "https://x/p.jpg"; return m; }(),
       {rule("r1", {"g1"}, false)}, {}, "pending", "pic@r1"},
      {"direct without all_dm", arriving("dm", "u7", false), {rule("r1", {"u7"}, false)}, {}, "done", ""},
      {"direct with all_dm", arriving("dm2", "u7", false), {rule("r1", {}, true)}, {}, "pending", "dm2@r1"},
      {"first of two rules wins", arriving("two", "g2", true),
       {rule("r1", {"g9"}, true), rule("r2", {"g2"}, false), rule("r3", {"g2"}, false)}, {}, "pending", "two@r2"},
      {"other slot's rule", arriving("slot", "g3", true),
       {[] { auto r = rule("r1", {"g3"}, false); r.account_slot = "s2"; return r; }()}, {}, "done", ""},
      {"hook keeps it", arriving("drop", "g4", true), {rule("r1", {"g4"}, false, "x")}, {" DROP ", true}, "done", ""},
      {"hook consume", arriving("cons", "g4", true), {rule("r1", {"g4"}, false, "x")}, {"Consume\n", true}, "done",
       ""},
      {"hook words pass", arriving("words", "g4", true), {rule("r1", {"g4"}, false, "x")}, {"drop it", true},
       "pending", "words@r1"},
      {"hook without result", arriving("nores", "g4", true), {rule("r1", {"g4"}, false, "x")}, {"drop", false},
       "pending", "nores@r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules_ = c.rules;
    // The verdict is compared whole, ignoring case and surrounding blanks: " DROP " settles the
    // message, "drop it" lets it pass. With the flag false, even "drop" is ignored.
    hook_ = c.hook;
    // gathered_ grows over the whole loop, so a case measures against the count from just before
    // its own message.
    size_t before = gathered().size();
    router_->routeZcaMessage(c.m);
    EXPECT_EQ(state(c.m.msg_id.empty() ? "-" : c.m.msg_id), c.state);
    if (c.gathered.empty()) {
      EXPECT_EQ(gathered().size(), before);
    } else {
      // The batch may be delivered after routeZcaMessage has returned, hence the wait.
      ASSERT_TRUE(test::eventually([&] { return gathered().size() == before + 1; }, 30s));
      EXPECT_EQ(gathered().back(), c.gathered);
    }
  }
  // The "dm" message named no account; the id in its row comes from the runner's login.
  EXPECT_EQ(text("SELECT account_id FROM zalo_inbox_message WHERE msg_id = 'dm'"), "acc");
}

TEST_F(ZcaRoutingTest, MediaStepFillsTheRowAndKeepsCards) {
  rules_ = {rule("r1", {"g1"}, false)};
  ZcaMessage link = arriving("link", "g1", true, "");
  link.media_url = "http://example.com/a.jpg";
  ZcaMessage card = arriving("card", "g1", true, "");
  card.media_url = "https://example.com/post";
  card.media_kind = "chat.recommended";
  card.media_title = "Bài";
  router_->routeZcaMessage(link);
  router_->routeZcaMessage(card);
  // deliver adds one entry per message, so the count is 2 whether the two came in one batch or in
  // two.
  ASSERT_TRUE(test::eventually([&] { return gathered().size() == 2; }, 30s));
  EXPECT_EQ(text("SELECT media_kind || '|' || media_title FROM zalo_inbox_message WHERE msg_id = 'card'"),
            "chat.recommended|Bài");
  // Replayed, the card is still a card: nothing is fetched and the row keeps it.
  inbox_->recover("default", "acc");
  // Both rows were released but left pending, so recovery routes both again: 2 entries become 4.
  ASSERT_TRUE(test::eventually([&] { return gathered().size() == 4; }, 30s));
  EXPECT_EQ(text("SELECT media_kind || '|' || media_title FROM zalo_inbox_message WHERE msg_id = 'card'"),
            "chat.recommended|Bài");
}

TEST_F(ZcaRoutingTest, ReportedTwiceRoutesOnceAndSettledIsRefused) {
  rules_ = {rule("r1", {"g1"}, false)};
  // The first report is in flight: its batch has not released it yet.
  ZcaMessage m = arriving("twice", "g1", true);
  // Set by hand because admit is called here without the router; it has to match the runner's
  // login for both reports to be the same message.
  m.account_id = "acc";
  ASSERT_TRUE(inbox_->admit(m));
  router_->routeZcaMessage(m);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zalo_inbox_message WHERE msg_id = 'twice'"), 1);
  EXPECT_TRUE(gathered().empty());
  // Now the row itself is settled, so the next report is refused for its state and no longer for
  // being in flight.
  inbox_->completeAs({m}, store::kZaloInboxDone);
  router_->routeZcaMessage(m);
  EXPECT_TRUE(gathered().empty());
  EXPECT_EQ(state("twice"), "done");
}

TEST_F(ZcaRoutingTest, CoordinatorAnswersAndOperatorHold) {
  // r1 matches the group in every case, so only the claim decides. A failed lookup leaves the row
  // pending without a batch; a claim with a rule goes ahead of r1; naming "sess-r1" as a session
  // to skip leaves no rule, and the message is done.
  rules_ = {rule("r1", {"g1"}, false)};
  struct Case {
    std::string name;
    ZcaCoordinatorClaim claim;
    std::string state;
    std::string gathered;
  } cases[] = {
      {"lookup failed", {{}, false, {}, Error("boom")}, "pending", ""},
      {"claimed without a session", {{}, true, {}, {}}, "done", ""},
      {"claimed with its rule", {rule("coordinator-zalo-c1", {}, false), true, {}, {}}, "pending",
       "@coordinator-zalo-c1"},
      {"rule of a coordinator session skipped", {{}, false, {"sess-r1"}, {}}, "done", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claim_ = c.claim;
    // Ids run c0 to c3 in case order; c0, the failed lookup, is used again below.
    std::string id = "c" + std::to_string(n++);
    size_t before = gathered().size();
    router_->routeZcaMessage(arriving(id, "g1", true));
    EXPECT_EQ(state(id), c.state);
    if (!c.gathered.empty()) {
      ASSERT_TRUE(test::eventually([&] { return gathered().size() == before + 1; }, 30s));
      EXPECT_EQ(gathered().back(), id + c.gathered);
    }
  }
  // A released message is admitted again when it comes back.
  claim_ = {};
  // c0 is still pending from the failed lookup. With an empty claim r1 applies again, and the same
  // id now ends in a batch.
  router_->routeZcaMessage(arriving("c0", "g1", true));
  ASSERT_TRUE(test::eventually([&] { return !gathered().empty() && gathered().back() == "c0@r1"; }, 30s));

  // An operator holding the thread: "human".
  const std::string then = formatFixed9(Time::fromUnix(1'600'000'000));
  // The hold is keyed by account and thread, so it applies only if the message is filed under
  // "acc".
  exec("INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) VALUES('acc', 'g5', 1, '" + then +
       "', '" + then + "')");
  rules_ = {rule("r1", {"g5"}, false)};
  // The rule matches g5, so without the hold this would be gathered like the others.
  router_->routeZcaMessage(arriving("held", "g5", true));
  EXPECT_EQ(state("held"), "human");
}

}  // namespace
}  // namespace tv::zalo::routing_test
