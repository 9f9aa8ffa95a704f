// The road of incoming Zalo messages on the real daemon, with the zca-js
// stand-in and rules saved over HTTP, told apart by a Python on_message hook
// that notes every message it is shown: which rule routes, the hook's
// verdicts, an operator's thread, the media refusals the hook sees, a
// sibling slot's message, and the replay of pending rows after a restart
// together with what a history fetch leaves.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::zalo_roads_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::tv::test::eventually;

// Slot B's id serves as the account id in the registry, as a folder name under accounts and as a
// part of the URL.
const std::string kSlotB = "za-0123456789abcdef01234567";

// Account 100 (global id GA) on "default"; account 200 on slot B, which
// sees account 100 as uid 7.
json scenarioDefault() {
  // The history is keyed by thread type, "1" being a group. Its single message, old1, has its time
  // as a string of milliseconds, which the restart test checks to the last digit.
  return {{"ownId", "100"},
          {"profiles", {{"100", {{"zaloName", "Bot"}, {"globalId", "GA"}}}}},
          {"history",
           {{"1", json::array({{{"threadId", "g1"},
                                {"data",
                                 {{"msgId", "old1"}, {"uidFrom", "5"}, {"dName", "Lan"}, {"content", "hôm qua"},
                                  {"ts", "1700000000123"}}}}})}}}};
}
// Uid 7 has the global id GA, the same as account 100 in the other scenario. That shared id is the
// one link by which slot B can tell that uid 7 is the daemon's own other account.
json scenarioB() {
  return {{"ownId", "200"},
          {"profiles", {{"200", {{"zaloName", "B"}, {"globalId", "GB"}}}, {"7", {{"globalId", "GA"}}}}}};
}

// Notes each message it is shown (with the rule) and keeps the two texts
// that are verdicts or look like one.
constexpr std::string_view kHook = R"(import json

def on_message(p):
    m = dict(p["message"])
    m["rule"] = p["rule"]["id"]
    with open(SEEN, "a", encoding="utf-8") as f:
        f.write(json.dumps(m, ensure_ascii=False) + "\n")
    if m["text"] in (" DROP ", "drop it"):
        return m["text"]
    return None
)";

// Fixture that prepares a home on disk first and starts the daemon only when the test asks. A test
// then calls start, connect and saveRules, and feeds messages with emit. What became of a message
// is read in two places: the file the hook appends to shows whether it was routed and with which
// fields, and the inbox row shows the state it was left in.
class ZaloRoadsE2E : public ::testing::Test {
 protected:
  // Runs while no daemon is up, so the project, the session and the account list are already in
  // the database when one starts. The store is closed again at the end of the seeding.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(user_);
    fs::create_directories(tmp_.join("work"));
    test::installFakeZca(bridgeDir());
    prepare("default", scenarioDefault());
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    ASSERT_OK(store::Projects(**st).AddProject(test::projectRow("demo", tmp_.join("work"))));
    // The rules need a session to name. It is stored as exited, and in the tests here the messages
    // routed to it are left "pending".
    ASSERT_OK(store::Sessions(**st).AddSession(test::sessionRow("s1", "demo", "exited")));
    // Both accounts are registered with desired_on false; the tests bring up the ones they need
    // through connect.
    json registry = {{"version", 1},
                     {"accounts",
                      {{{"id", "default"}, {"label", "Mặc định"}, {"desired_on", false}, {"created_at", "2026-01-01T00:00:00Z"},
                        {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlotB}, {"label", "B"}, {"desired_on", false}, {"created_at", "2026-01-01T00:00:00Z"},
                        {"updated_at", "2026-01-01T00:00:00Z"}}}}};
    ASSERT_OK(store::Settings(**st).SetSetting("zalo.zca.accounts.v1", registry.dump()));
    ASSERT_OK((*st)->Close());
    fs::create_directories(home_ + "/zalo-hooks");
    ::chmod((home_ + "/zalo-hooks").c_str(), 0700);
    // The script gets its output path from a SEEN line put in front of it. Dumping the path as
    // JSON gives a quoted and escaped string that Python reads as a literal too.
    test::writeFile(hookPath(), "SEEN = " + json(seenPath()).dump() + "\n" + std::string(kHook));
    ::chmod(hookPath().c_str(), 0600);
  }
  // Runs after a failed assertion as well, and the pointer is null when the test never got as far
  // as start.
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }

  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }
  // The default slot lives directly in the bridge folder, any other slot in its own folder below
  // accounts.
  std::string accountDir(const std::string& slot) const {
    return slot == "default" ? bridgeDir() : bridgeDir() + "/accounts/" + slot;
  }
  std::string hookPath() const { return home_ + "/zalo-hooks/seen.py"; }
  std::string seenPath() const { return tmp_.join("seen.jsonl"); }
  void prepare(const std::string& slot, const json& scenario) {
    fs::create_directories(accountDir(slot));
    test::writeFile(accountDir(slot) + "/fakezca-scenario.json", scenario.dump());
    test::writeFile(accountDir(slot) + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
  }

  // The daemon with python3 and node found on the system's own PATH.
  void start() {
    test::DaemonOptions opt;
    opt.home = home_;
    // HOME is the fixture's user folder, since the bridge files were laid out below it; the
    // daemon's own home is a separate folder. A second start in the same test reuses both, which
    // is how a restart finds the earlier rows.
    opt.env = {"HOME=" + user_, "XDG_CACHE_HOME=" + tmp_.join("cache"), "PATH=/usr/bin:/bin"};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }
  void connect(const std::string& slot) {
    const std::string path = slot == "default" ? "/zalo/zca" : "/zalo/zca/accounts/" + slot;
    ASSERT_EQ(daemon_->call("POST", path + "/start").status, 204);
    // The start request returns before the login is through, so the account is polled until it
    // reports itself connected.
    ASSERT_TRUE(eventually([&] {
      auto r = daemon_->call("GET", path);
      return r.status == 200 && json::parse(r.body).value("connected", false);
    }, 60s)) << daemon_->log();
  }
  void saveRules(const std::string& slot, const json& rules) {
    const std::string path = slot == "default" ? "/zalo/zca/rules" : "/zalo/zca/accounts/" + slot + "/rules";
    auto saved = daemon_->call("PUT", path, rules.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // One incoming message on `slot`; `content` is a text or a media object
  // with its Zalo type (the stand-in names a text's type "webchat").
  void emit(const std::string& slot, const std::string& id, const std::string& thread, const std::string& from,
            const json& content, const std::string& msg_type = "") {
    json data = {{"msgId", id}, {"uidFrom", from}, {"dName", "Lan"}, {"content", content}};
    if (!msg_type.empty()) data["msgType"] = msg_type;
    json step = {{"emit", "message"}, {"args", json::array({{{"type", 1}, {"threadId", thread}, {"data", data}}})}};
    std::string dir = accountDir(slot) + "/fakezca-control";
    fs::create_directories(dir);
    std::string name = fmt::format("{:06}.json", ++controls_);
    test::writeFile(dir + "/." + name, step.dump());
    fs::rename(dir + "/." + name, dir + "/" + name);
  }

  // What the hook was shown, in order.
  std::vector<json> seen() const {
    // The hook may be writing while this reads. A line that isn't complete yet fails to parse and
    // is skipped, and the next poll finds it whole.
    std::vector<json> out;
    std::istringstream in(test::readFile(seenPath()));
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); j.is_object()) out.push_back(j);
    return out;
  }
  // More than one means the message was routed again, either as a duplicate or in a replay.
  int seenCount(const std::string& id) const {
    int n = 0;
    for (const json& m : seen()) n += m.value("id", "") == id;
    return n;
  }
  // The last time the hook was shown `id`; null when never.
  json seenOf(const std::string& id) const {
    // Keeps overwriting, so the latest showing wins. After a restart this is the replayed message
    // and not the first delivery.
    json last;
    for (const json& m : seen())
      if (m.value("id", "") == id) last = m;
    return last;
  }

  std::optional<store::ZaloInboxMessage> row(const std::string& account, const std::string& thread,
                                             const std::string& id) const {
    // Opens the database anew on each call, so polls see what the daemon has written since. A
    // failed open, a failed read and a missing row all come back as nullopt, which state() turns
    // into an empty string.
    auto st = store::Store::Open(home_ + "/tellvane.db");
    if (!st) return std::nullopt;
    auto r = store::ZaloInbox(**st).ZaloInboxMessageFor(account, thread, id);
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  std::string state(const std::string& id, const std::string& thread = "g1", const std::string& account = "100") const {
    auto r = row(account, thread, id);
    return r ? std::string(r->state) : "";
  }
  std::string setting(const std::string& key) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    if (!st) return "";
    return store::Settings(**st).Setting(key, "").value_or("");
  }

  test::TempDir tmp_;
  std::string home_ = tmp_.join("home");
  std::string user_ = tmp_.join("user");
  std::unique_ptr<test::Daemon> daemon_;
  int controls_ = 0;
};

// Three things decide in turn here: the order of the rules, the hook's verdict, and an operator
// holding the thread. The first two are tried in g1, the last in g2, so the takeover cannot touch
// the rows checked before it.
TEST_F(ZaloRoadsE2E, RulesHookAndOperatorDecideEachMessage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect("default"));
  // Both rules name g1: the first in stored order routes it. A wide window
  // keeps the gathered messages in flight for the whole test.
  ASSERT_NO_FATAL_FAILURE(saveRules(
      "default",
      json::array({{{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1", "g2"}}, {"session", "s1"},
                    {"debounce_sec", 300}, {"filter_script", hookPath()}},
                   {{"id", "r2"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", "s1"},
                    {"filter_script", hookPath()}}})));

  // The same id twice in a row, as when Zalo reports a message again while the first is still
  // being gathered.
  emit("default", "twice", "g1", "5", "một lần thôi");
  emit("default", "twice", "g1", "5", "một lần thôi");
  emit("default", "drop", "g1", "5", " DROP ");
  emit("default", "dropit", "g1", "5", "drop it");
  emit("default", "o1", "g2", "5", "anh ơi");
  // Waits for the last message of each group. A count of one for "twice" means something only
  // after its second report has had its turn.
  ASSERT_TRUE(eventually([&] { return seenCount("dropit") == 1 && seenCount("o1") == 1; }, 60s)) << daemon_->log();
  EXPECT_EQ(seenCount("twice"), 1) << "reported twice while in flight, routed once";
  EXPECT_EQ(state("twice"), "pending");
  // " DROP " counts as a verdict despite its blanks, and the message is settled as done. "drop it"
  // merely begins like one, so that message goes on and stays pending.
  EXPECT_EQ(state("drop"), "done");
  EXPECT_EQ(state("dropit"), "pending");
  // Zalo's type of a text message is no media kind.
  EXPECT_FALSE(seenOf("twice").contains("media_kind")) << seenOf("twice").dump();
  auto text_row = row("100", "g1", "twice");
  ASSERT_TRUE(text_row);
  EXPECT_EQ(text_row->media_kind, "");
  EXPECT_THAT(daemon_->log(), HasSubstr("zca hook: on_message giữ lại tin, không gom"));
  // The second rule names g1 too and has the same hook, so an "r2" here would mean that a message
  // was routed by the wrong rule or by both.
  for (const json& m : seen()) EXPECT_EQ(m["rule"], "r1") << m.dump();

  // The operator takes g2 over: its next message is the operator's.
  auto taken = daemon_->call("POST", "/zalo/inbox/control",
                             json{{"account_id", "100"}, {"thread_id", "g2"}, {"human", true},
                                  {"expected", "0001-01-01T00:00:00Z"}}
                                 .dump());
  ASSERT_EQ(taken.status, 200) << taken.body;
  emit("default", "o2", "g2", "5", "anh ơi nữa");
  // From a different sender than the message before it: the takeover covers the thread, whoever
  // writes in it.
  emit("default", "after", "g2", "6", "còn ai không");
  ASSERT_TRUE(eventually([&] { return state("o2", "g2") == "human" && state("after", "g2") == "human"; }, 60s))
      << daemon_->log();
  // The hook isn't asked about messages in a thread the operator holds.
  EXPECT_EQ(seenCount("o2"), 0);
  EXPECT_EQ(seenCount("after"), 0);
}

// A picture that may not be downloaded must not take its message down with it: it is routed with
// the reason in media_error and no path. Refusal happens on the URL, so nothing here needs a
// network.
TEST_F(ZaloRoadsE2E, RefusedMediaIsRoutedWithItsReasonAndCardsAreNotFetched) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect("default"));
  ASSERT_NO_FATAL_FAILURE(saveRules("default", json::array({{{"id", "r1"},
                                                            {"account_slot", "default"},
                                                            {"groups", {"g1"}},
                                                            {"session", "s1"},
                                                            {"debounce_sec", 300},
                                                            {"filter_script", hookPath()}}})));
  // Each URL breaks one condition and keeps the others: plain http, a user name before the host, a
  // port other than 443, and a loopback address.
  struct Case {
    std::string id, url, refusal;
  } cases[] = {
      {"http", "http://cdn.example.com/a.jpg", "media chỉ được tải qua HTTPS"},
      {"user", "https://lan@cdn.example.com/a.jpg", "URL media không được chứa thông tin đăng nhập"},
      {"port", "https://cdn.example.com:8443/a.jpg", "URL media chỉ được dùng cổng 443"},
      {"loopback", "https://127.0.0.1/a.jpg", "máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công khai"},
  };
  // Media alone, no text: still routed.
  for (const Case& c : cases) emit("default", c.id, "g1", "5", json{{"href", c.url}}, "chat.photo");
  // The link points at the loopback address too, which would be refused for a photo. That no error
  // appears shows that a card's link isn't fetched in the first place. It is emitted last, so once
  // the hook has seen it the pictures before it should have been through as well.
  emit("default", "card", "g1", "5", json{{"href", "https://127.0.0.1/post"}, {"title", "Bài viết"}},
       "chat.recommended");
  ASSERT_TRUE(eventually([&] { return seenCount("card") == 1; }, 60s)) << daemon_->log();
  for (const Case& c : cases) {
    json m = seenOf(c.id);
    ASSERT_TRUE(m.is_object()) << c.id;
    EXPECT_THAT(m.value("media_error", ""), HasSubstr(c.refusal)) << m.dump();
    EXPECT_EQ(m.value("media_kind", ""), "chat.photo") << c.id;
    EXPECT_EQ(m.value("media_path", ""), "") << c.id;
    EXPECT_EQ(state(c.id), "pending") << c.id;
  }
  json card = seenOf("card");
  EXPECT_EQ(card.value("media_kind", ""), "chat.recommended");
  EXPECT_FALSE(card.contains("media_error")) << card.dump();
  EXPECT_FALSE(card.contains("media_path")) << card.dump();
  auto r = row("100", "g1", "card");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->media_kind, "chat.recommended");
  EXPECT_EQ(r->media_path, "");
  // The media folder isn't even created when nothing was downloaded.
  EXPECT_FALSE(fs::exists(tmp_.join("work/.tellvane/zalo-media")));
}

// Two accounts of the same daemon sit in one group, and what one writes must not be answered by
// the other. Slot B sees the writer as uid 7 and learns who that is through the global id.
TEST_F(ZaloRoadsE2E, ASiblingSlotsMessageIsSettledSibling) {
  prepare(kSlotB, scenarioB());
  ASSERT_NO_FATAL_FAILURE(start());
  // Account 100 is connected as well, so that its global id GA can be matched with the one slot B
  // finds for uid 7.
  ASSERT_NO_FATAL_FAILURE(connect("default"));
  ASSERT_NO_FATAL_FAILURE(connect(kSlotB));
  ASSERT_NO_FATAL_FAILURE(saveRules(
      kSlotB, json::array({{{"id", "rb"}, {"account_slot", kSlotB}, {"groups", {"g1"}}, {"session", "s1"},
                            {"debounce_sec", 300}}})));
  // Uid 7 is not known yet: routed, and its lookup finds account 100's slot.
  emit(kSlotB, "s-1", "g1", "7", "chào nhóm");
  // The result of the lookup is kept in this setting. Emitting the second message before uid 7 is
  // in there would let it be routed like the first.
  ASSERT_TRUE(eventually([&] { return setting("zalo.zca.sibling_uids.v1").find("\"7\"") != std::string::npos; },
                         60s))
      << daemon_->log();
  // The first message stays routed; learning about the sibling affects the messages that come
  // after.
  EXPECT_EQ(state("s-1", "g1", "200"), "pending");
  emit(kSlotB, "s-2", "g1", "7", "chào lần nữa");
  ASSERT_TRUE(eventually([&] { return state("s-2", "g1", "200") == "sibling"; }, 60s)) << daemon_->log();
  EXPECT_THAT(daemon_->log(), HasSubstr("zca: bỏ tin vì đây là câu chính daemon đã gửi, tránh vòng lặp anh em"));
}

// Runs two daemons one after the other on the same home. The hook's file is kept across them, so
// its counts tell the first delivery and the replay apart.
TEST_F(ZaloRoadsE2E, PendingRowsAreReplayedOnceAtLoginAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect("default"));
  ASSERT_NO_FATAL_FAILURE(saveRules("default", json::array({{{"id", "r1"},
                                                            {"account_slot", "default"},
                                                            {"groups", {"g1"}},
                                                            {"session", "s1"},
                                                            {"debounce_sec", 1},
                                                            {"filter_script", hookPath()}}})));
  emit("default", "p1", "g1", "5", "còn hàng không");
  emit("default", "card", "g1", "5", json{{"href", "https://127.0.0.1/post"}, {"title", "Bài viết"}},
       "chat.recommended");
  // Both messages must be through the hook before the stop, or the counts after the restart would
  // not show a replay.
  ASSERT_TRUE(eventually([&] { return seenCount("p1") == 1 && seenCount("card") == 1; }, 60s)) << daemon_->log();
  // The history fetch at login: one row in "history" and one line, its time
  // read as milliseconds.
  ASSERT_TRUE(eventually([&] { return state("old1") == "history"; }, 60s)) << daemon_->log();
  // The stored history of g1, up to 50 lines. A failed read looks like an empty list, which the
  // size checks then catch.
  auto lines = [&] {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    auto got = store::ZaloHistories(**st).ZaloHistoryFor("100", "g1", 50);
    return got ? *got : std::vector<store::ZaloHistory>{};
  };
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text, "hôm qua");
  EXPECT_EQ(lines()[0].who, "Lan");
  // Nanoseconds divided by a million give back milliseconds, so this compares with the string in
  // the scenario, including its last three digits. A time taken as seconds would be off by a
  // factor of a thousand.
  EXPECT_EQ(lines()[0].created_at.unixNano() / 1'000'000, 1700000000123);
  // An exit code of 0 shows an orderly stop. The two rows are still pending in the database at
  // this point, which is what the next daemon picks up.
  ASSERT_EQ(daemon_->stop(), 0);

  // The next daemon replays every pending row once at login; the history
  // reported again changes nothing.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connect("default"));
  // Two is one showing from the first daemon plus one replay. No rules are saved again, so the
  // stored ones must have survived too.
  ASSERT_TRUE(eventually([&] { return seenCount("p1") == 2 && seenCount("card") == 2; }, 60s)) << daemon_->log();
  // This showing was built from the stored row, so the kind must have been saved with it. The
  // card's link isn't tried on the replay either.
  json card = seenOf("card");
  EXPECT_EQ(card.value("media_kind", ""), "chat.recommended");
  EXPECT_FALSE(card.contains("media_error")) << card.dump();
  EXPECT_EQ(state("p1"), "pending");
  auto r = row("100", "g1", "card");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->media_kind, "chat.recommended");
  EXPECT_EQ(r->media_title, "Bài viết");
  EXPECT_EQ(r->media_path, "");
  EXPECT_EQ(state("old1"), "history");
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(seenCount("old1"), 0) << "a history message is never routed";
}

}  // namespace
}  // namespace tv::zalo_roads_e2e
