// The Zalo Inbox workbench on the real daemon over a seeded store: the two
// lists with their limits, scopes and heads, the change stream, one
// conversation's merged transcript, the operator's send through the
// zca-js stand-in, and the cached media with its refusals.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_contacts.h"
#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "base/text.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "zalo/media_cache.h"

namespace tv {
namespace workbench_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

// Four slots cover the cases of a login: the default one and kSlot4 share account 100, this one
// has account 200, and kSlot3 has no account.
const std::string kSlot2 = "za-0123456789abcdef01234567";
const std::string kSlot3 = "za-0123456789abcdef01234568";  // never logged in
const std::string kSlot4 = "za-0123456789abcdef01234569";  // the default slot's account too
// The zero time, which the replies carry where nothing has happened yet: a conversation nobody
// took over, or a group without messages.
const std::string kZero = "0001-01-01T00:00:00Z";

const json kScenario = {{"ownId", "100"},
                        {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
                        {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}};

std::string errorOf(const test::RawReply& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error", "") : "";
}

// Joins account and thread, as in "100/g1", and keeps the order of the reply, so one comparison
// covers content, order and repeats.
std::vector<std::string> threadsOf(const json& list) {
  std::vector<std::string> out;
  for (const json& c : list) out.push_back(c.value("account_id", "") + "/" + c.value("thread_id", ""));
  return out;
}

// Seeds a database, starts the daemon on it and keeps store_ open beside it. A test can therefore
// add rows while the daemon runs and see them in the next reply, or read back what the daemon
// wrote. The fake bridge is installed for each test but runs only after startBridge().
class ZaloWorkbenchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(other_);
    fs::create_directories(user_);
    test::installFakeZca(bridgeDir());
    test::writeFile(bridgeDir() + "/fakezca-scenario.json", kScenario.dump());
    test::writeFile(bridgeDir() + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().what();
    store_ = std::move(*st);
    // The slots, rules and rows are in place before the daemon starts. The macro is needed because
    // a failed ASSERT inside seed() would only leave seed().
    ASSERT_NO_FATAL_FAILURE(seed());
    test::DaemonOptions opt;
    opt.home = home_;
    // HOME and XDG_CACHE_HOME both point into the temporary folder, so neither the login nor
    // cached files touch the real user's folders.
    opt.env = {"HOME=" + user_, "XDG_CACHE_HOME=" + tmp_.join("cache")};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }
  void TearDown() override {
    // The daemon goes first, as it works on the same database. Both pointers are tested because
    // SetUp may have ended before setting either one.
    if (daemon_) daemon_->stop();
    if (store_) (void)store_->Close();
  }

  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }

  void seed() {
    // Login state is expressed through last_account_id: default and kSlot4 both have 100, kSlot2
    // has 200, and kSlot3 lacks the key, which stands for never logged in.
    json registry = {{"version", 1},
                     {"accounts",
                      {{{"id", "default"}, {"label", "A"}, {"last_account_id", "100"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlot2}, {"label", "B"}, {"last_account_id", "200"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlot3}, {"label", "C"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlot4}, {"label", "D"}, {"last_account_id", "100"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}}}}};
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.accounts.v1", registry.dump()));
    // r2 has an empty slot, which counts as the default one, and adds the direct chats of account
    // 100 to session 1001. r4 and r5 bind s-two to two slots, the case answered with 409. r7
    // points at the slot without a login and r8 at a slot that isn't registered. Writing straight
    // to the store matters here, as the rules route would refuse one session on two slots.
    rules_ = json::array({
        {{"id", "r1"}, {"account_slot", "default"},
         {"groups", {"g1", "g-photo", "g-noname", "g-empty", "g-media"}}, {"session", "1001"}},
        {{"id", "r2"}, {"account_slot", ""}, {"all_dm", true}, {"session", "1001"}},
        {{"id", "r3"}, {"account_slot", kSlot2}, {"groups", {"g2"}}, {"session", "1002"}},
        {{"id", "r4"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", "s-two"}},
        {{"id", "r5"}, {"account_slot", kSlot2}, {"groups", {"g2"}}, {"session", "s-two"}},
        {{"id", "r6"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", "s-case"}},
        {{"id", "r7"}, {"account_slot", kSlot3}, {"groups", {"g1"}}, {"session", "s-nolog"}},
        {{"id", "r8"}, {"account_slot", "za-ffffffffffffffffffffffff"}, {"groups", {"g1"}}, {"session", "s-noslot"}},
    });
    saveRules();
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("demo", work_)));
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("other", other_)));
    // The two sessions belong to different projects, so their cached media lie under different
    // roots, work_ for 1001 and other_ for 1002. Both have exited and name an agent that doesn't
    // exist, so these tests need no running agent.
    store::Session s1 = test::sessionRow("1001", "demo", "exited");
    s1.name = "Bán hàng";
    s1.agent = "no-such-agent";
    ASSERT_OK(store::Sessions(*store_).AddSession(s1));
    store::Session s2 = test::sessionRow("1002", "other", "exited");
    s2.agent = "no-such-agent";
    ASSERT_OK(store::Sessions(*store_).AddSession(s2));
    // u1 and u2 supply avatars for senders found by uid. g-empty has a contact entry but no
    // message, so it can appear in a list of conversations while it has no transcript to open.
    ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts(
        "100", {{"u1", "Lan Chi", "lan.zalo", "lan.png"}, {"u2", "", "Minh Zalo", "minh.png"}},
        {{"g1", "Nhóm Bán", "g1.png", {"a.png", "b.png"}, 5, 0}, {"g-empty", "Nhóm Trống", "", {}, 0, 0}}));

    // g1: a customer's line and, newer, the bot's reply.
    inbox({.thread = "g1", .id = "m1", .uid = "u1", .name = "Lan", .text = "chào shop", .ago = 50min});
    // Carries the inbox row's id as its source, so the transcript shows the two as one message.
    // The reply after it has no source and is ten minutes newer, which makes it the line that the
    // list shows for g1.
    history({.thread = "g1", .source = "m1", .role = "user", .who = "Lan", .text = "chào shop", .ago = 50min});
    history({.thread = "g1", .role = "bot", .text = "Dạ em chào", .ago = 40min});
    // The batch is what ties a message to a session: without a session in the request, g1 still
    // reports 1001 because m1 was carried by this batch.
    batch("B1", "1001", "g1", {"m1"});
    // g-photo: a cached photo without text; its markers-only line is newer.
    photo_ = cacheFile(work_, "100", "g-photo", "p1-0a0b0c0d.jpg", "JPEGBYTES-0123456789");
    // The size is the length of the bytes written above: nine letters, a dash and ten digits make
    // 20. Later range and length checks rely on it.
    inbox({.thread = "g-photo", .id = "p1", .uid = "u2", .name = "Minh", .url = "https://zalo.example/p1.jpg",
           .kind = "photo", .path = photo_, .type = "image/jpeg", .size = 20, .ago = 30min});
    // One minute newer than its inbox row, so a test can tell which of the two gave the
    // conversation its time.
    history({.thread = "g-photo", .source = "p1", .role = "user", .who = "Minh",
             .text = "[media Zalo đã lưu: " + photo_ + "]\n[khách đã gửi photo]", .ago = 29min});
    batch("B2", "1001", "g-photo", {"p1"});
    // g-noname: no contact, no group name; a cache marker in capitals.
    inbox({.thread = "g-noname", .id = "n1", .name = "Bé",
           .text = "[MEDIA ZALO ĐÃ LƯU: /tmp/x/n1-0badbeef.jpg]\nxem nè", .ago = 20min});
    // d1: a direct chat without text, media, contact or name.
    inbox({.thread = "d1", .id = "dm1", .group = false, .uid = "u9", .ago = 10min});
    // Never listed: a group no rule names, a direct chat of an account without all_dm.
    inbox({.thread = "g-other", .id = "o1", .text = "ngoài luồng", .ago = 9min});
    inbox({.account = "200", .thread = "g2", .id = "m2", .name = "An", .text = "hello", .ago = 5min});
    inbox({.account = "200", .thread = "d2", .id = "dm2", .group = false, .name = "Bình", .text = "hi", .ago = 1min});
  }

  // Stores the whole of rules_. A test adds to rules_ and calls this; the running daemon uses the
  // new list from the next request on, without a restart.
  void saveRules() { ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.rules", rules_.dump())); }

  // Describes an inbox row by only the fields that matter to a test. Designated initialisers must
  // follow the order of the fields here, so moving one breaks the callers. ago counts back from
  // base_: the larger it is, the older the row.
  struct Row {
    std::string account = "100";
    std::string thread{};
    std::string id{};
    bool group = true;
    std::string uid{};
    std::string name{};
    std::string text{};
    std::string url{}, kind{}, title{}, path{}, type{};
    int64_t size = 0;
    std::chrono::seconds ago{0};
  };
  // Fails when the store doesn't take the row as new, so a message id reused by mistake shows up
  // here and not as a puzzling result later.
  void inbox(const Row& r) {
    store::ZaloInboxMessage m;
    m.account_id = r.account;
    m.thread_id = r.thread;
    m.msg_id = r.id;
    m.is_group = r.group;
    m.from_uid = r.uid;
    m.d_name = r.name;
    m.text = r.text;
    m.media_url = r.url;
    m.media_kind = r.kind;
    m.media_title = r.title;
    m.media_path = r.path;
    m.media_type = r.type;
    m.media_size = r.size;
    m.created_at = base_.add(-r.ago);
    auto put = store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m);
    ASSERT_TRUE(put && put->inserted) << r.id;
  }
  // One line of a conversation's history. An empty source means that the line isn't tied to an
  // inbox message, as with the bot's replies.
  struct Line {
    std::string account = "100";
    std::string thread{};
    std::string source{};
    std::string role{};
    std::string who{};
    std::string text{};
    std::chrono::seconds ago{0};
  };
  void history(const Line& l) {
    store::ZaloHistory h;
    h.account_id = l.account;
    h.thread_id = l.thread;
    h.source_msg_id = l.source;
    h.role = l.role;
    h.who = l.who;
    h.text = l.text;
    h.created_at = base_.add(-l.ago);
    ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(h));
  }
  // Opens a batch and closes it at once, leaving a finished record that these messages went to
  // session sid. The slot is always "default", whatever account is given.
  void batch(const std::string& id, const std::string& sid, const std::string& thread,
             const std::vector<std::string>& msgs, const std::string& account = "100") {
    store::ZaloBatch b;
    b.id = id;
    b.sid = sid;
    b.slot_id = "default";
    b.account_id = account;
    b.thread_id = thread;
    b.msg_ids = msgs;
    b.created_at = base_.add(-60min);
    ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));
    ASSERT_OK(store::ZaloBatches(*store_).CloseZaloBatch(id));
  }
  // A file in the cache folder of the account and thread in `project`.
  static std::string cacheFile(const std::string& project, const std::string& account, const std::string& thread,
                               const std::string& name, const std::string& bytes) {
    std::string dir = cacheDir(project, account, thread);
    fs::create_directories(dir);
    test::writeFile(dir + "/" + name, bytes);
    return dir + "/" + name;
  }
  // Builds the folder names with the same functions as the media cache itself, so the files land
  // where the daemon looks for them: project root, then a key for the account, then one for the
  // thread.
  static std::string cacheDir(const std::string& project, const std::string& account, const std::string& thread) {
    return zalo::zcaMediaRoot(project) + "/" + zalo::zcaMediaKey(account) + "/" + zalo::zcaMediaKey(thread);
  }

  test::RawReply get(const std::string& path) const { return daemon_->call("GET", path); }
  // For requests that should succeed. A wrong status is reported without ending the test, and a
  // body that isn't JSON becomes null.
  json list(const std::string& path) const {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }
  // Reads when the conversation's control last changed and sends that time back as "expected", so
  // each call names the state it means to replace. It must be read again for every call, because a
  // change moves it. The conversation needs at least one message, or there is no detail to read.
  test::RawReply takeover(const std::string& account, const std::string& thread, bool human) {
    auto detail = get("/zalo/inbox/conversation?account_id=" + account + "&thread_id=" + thread);
    std::string expected = json::parse(detail.body)["control"].value("changed_at", kZero);
    json body = {{"account_id", account}, {"thread_id", thread}, {"human", human}, {"expected", expected}};
    return daemon_->call("POST", "/zalo/inbox/control", body.dump());
  }
  void startBridge() {
    ASSERT_EQ(daemon_->call("POST", "/zalo/zca/start").status, 204);
    // The start request returns before the login is done, so the status is polled for up to a
    // minute.
    ASSERT_TRUE(eventually([&] {
      auto r = get("/zalo/zca");
      return r.status == 200 && json::parse(r.body).value("connected", false);
    }, 60s)) << daemon_->log();
  }
  // The texts the stand-in was asked to send, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    std::string text = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
    for (std::string_view line : split(text, "\n")) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == "sendMessage") out.push_back(j["args"][0].value("msg", ""));
    }
    return out;
  }
  // Counts the bot's lines of a thread of account 100. The tests compare the number around a send
  // to see whether it was written to the history.
  int64_t botLines(const std::string& thread) {
    auto lines = store::ZaloHistories(*store_).ZaloHistoryFor("100", thread, 200);
    int64_t n = 0;
    for (const store::ZaloHistory& h : lines.value())
      if (h.role == "bot") ++n;
    return n;
  }

  test::TempDir tmp_;
  std::string home_ = tmp_.join("home");
  std::string work_ = tmp_.join("work");
  std::string other_ = tmp_.join("other");
  std::string user_ = tmp_.join("user");
  // Taken once per test, so row ages count from a single instant and the expected timestamps can
  // be worked out exactly.
  Time base_ = Time::now().utc();
  std::string photo_;
  json rules_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(ZaloWorkbenchE2E, ConversationListsFollowTheScopeOfTheRequest) {
  // Newest first by the latest of row and history line: 10, 20, 29 and 40 minutes, then the group
  // without messages at the end. The global view puts 200/g2 in front, as it is only five minutes
  // old.
  const std::vector<std::string> mine = {"100/d1", "100/g-noname", "100/g-photo", "100/g1", "100/g-empty"};
  std::vector<std::string> global = {"200/g2"};
  global.insert(global.end(), mine.begin(), mine.end());
  // A session that no rule names, or whose slot has no account or isn't registered, gets an empty
  // list with status 200. Only a session bound to two slots is an error, because it is then
  // unclear whose conversations to show. Session ids match by exact letter case.
  struct Case {
    std::string name, query;
    int status;
    std::vector<std::string> threads;
  } cases[] = {
      {"global", "", 200, global},
      {"blanks-only session is the global view", "?session_id=%20%20", 200, global},
      {"a session's own rules", "?session_id=1001", 200, mine},
      {"the other slot's session", "?session_id=1002", 200, {"200/g2"}},
      {"exact letter case", "?session_id=s-case", 200, {"100/g1"}},
      {"another letter case does not match", "?session_id=S-CASE", 200, {}},
      {"no rule names it", "?session_id=9999", 200, {}},
      {"its slot never logged in", "?session_id=s-nolog", 200, {}},
      {"its slot is not configured", "?session_id=s-noslot", 200, {}},
      {"bound to two slots", "?session_id=s-two", 409, {}},
  };
  for (const Case& c : cases) {
    auto r = get("/zalo/inbox/conversations" + c.query);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(r), "session đang được gắn với nhiều tài khoản Zalo") << c.name;
      continue;
    }
    json j = json::parse(r.body);
    ASSERT_TRUE(j.is_array()) << c.name;
    EXPECT_EQ(threadsOf(j), c.threads) << c.name;
  }

  json heads = list("/zalo/inbox/conversations?session_id=1001");
  ASSERT_EQ(heads.size(), 5u);
  std::map<std::string, json> by;
  // The thread id is enough as a key here, since a session's view holds conversations of one
  // account only.
  for (const json& h : heads) by[h["thread_id"]] = h;
  // Every head of a scoped view names the session.
  for (const json& h : heads) EXPECT_EQ(h.value("session_id", ""), "1001") << h.dump();
  EXPECT_EQ(by["g1"]["title"], "Nhóm Bán");
  EXPECT_EQ(by["g1"]["avatar"], "g1.png");
  EXPECT_EQ(by["g1"]["member_avatars"], json({"a.png", "b.png"}));
  EXPECT_EQ(by["g1"]["member_count"], 5);
  // The newer bot line wins over the customer's row: it gives both the text, with "Bạn: " in
  // front, and the time of 40 minutes ago instead of 50.
  EXPECT_EQ(by["g1"]["last_text"], "Bạn: Dạ em chào");
  EXPECT_EQ(by["g1"]["created_at"], formatRFC3339Nano(base_.add(-40min)));
  EXPECT_EQ(by["g1"]["state"], "pending");
  EXPECT_EQ(by["g1"]["session_name"], "Bán hàng");
  EXPECT_EQ(by["g1"]["session_agent"], "no-such-agent");
  // The newest line of g-photo holds nothing but markers, so the preview falls back to a label for
  // the kind of media, while the time still comes from that line.
  EXPECT_EQ(by["g-photo"]["last_text"], "Hình ảnh");
  EXPECT_EQ(by["g-photo"]["created_at"], formatRFC3339Nano(base_.add(-29min)));
  EXPECT_EQ(by["g-noname"]["title"], "Nhóm Zalo");
  // The marker is removed in spite of its capitals, and the line break it leaves in front is
  // trimmed from the preview.
  EXPECT_EQ(by["g-noname"]["last_text"], "xem nè");
  EXPECT_EQ(by["d1"]["title"], "Liên hệ Zalo");
  EXPECT_EQ(by["d1"]["last_text"], "Tin nhắn mới");
  EXPECT_EQ(by["d1"]["is_group"], false);
  EXPECT_FALSE(by["d1"].contains("avatar"));
  // Comparing the whole object means that an extra key would fail too. The session status is taken
  // from the reply itself, from the last head, which is g-empty, so its value isn't fixed here.
  EXPECT_EQ(by["g-empty"], (json{{"account_id", "100"}, {"thread_id", "g-empty"}, {"title", "Nhóm Trống"},
                                 {"is_group", true}, {"last_text", ""}, {"state", ""}, {"created_at", kZero},
                                 {"session_id", "1001"}, {"session_name", "Bán hàng"},
                                 {"session_agent", "no-such-agent"},
                                 {"session_status", heads.back().value("session_status", "")}}));

  // Globally, the group without messages is listed once although two scopes
  // of its account list it, and heads outside a batch have no session.
  rules_.push_back({{"id", "r9"}, {"account_slot", kSlot4}, {"groups", {"g-empty"}}, {"session", "s-more"}});
  saveRules();
  json all = list("/zalo/inbox/conversations");
  EXPECT_EQ(threadsOf(all), global);
  for (const json& h : all)
    if (h["thread_id"] == "g-noname") {
      EXPECT_FALSE(h.contains("session_id")) << h.dump();
    }
}

TEST_F(ZaloWorkbenchE2E, LimitsAndTheRecentMessagesWithCacheMarkersHidden) {
  // k1 to k3 are hidden whatever their letter case or the blanks around the path. k4 has a
  // relative path, k5 a file name without the message id and suffix of the others, and k6 no path,
  // so they stay as ordinary text. Only the marker goes: k1 keeps the line break behind it, unlike
  // the trimmed preview of the conversation list.
  struct Marker {
    std::string id, text, visible;
  } markers[] = {
      {"k1", "[media Zalo đã lưu: /tmp/x/k1-0badbeef.jpg]\nxem", "\nxem"},
      {"k2", "[MEDIA ZALO ĐÃ LƯU: /tmp/x/k2-0badbeef.jpg]", ""},
      {"k3", "[Media Zalo Đã Lưu:   /tmp/x/k3-0badbeef.png  ]", ""},
      {"k4", "[media Zalo đã lưu: tmp/x/k4-0badbeef.jpg]", "[media Zalo đã lưu: tmp/x/k4-0badbeef.jpg]"},
      {"k5", "[media Zalo đã lưu: /tmp/x/photo.jpg]", "[media Zalo đã lưu: /tmp/x/photo.jpg]"},
      {"k6", "[media Zalo đã lưu: ]", "[media Zalo đã lưu: ]"},
  };
  for (const Marker& m : markers) inbox({.thread = "g-markers", .id = m.id, .text = m.text});
  // Seven seeded rows and six markers fit under the limit of 50, so the lookups below find every
  // row.
  json recent = list("/zalo/inbox?limit=50");
  std::map<std::string, json> by;
  for (const json& r : recent) by[r["message_id"]] = r;
  for (const Marker& m : markers) EXPECT_EQ(by[m.id]["text"], m.visible) << m.id;
  EXPECT_EQ(by["m1"]["from_name"], "Lan");
  EXPECT_EQ(by["m1"]["state"], "pending");
  EXPECT_EQ(by["m1"]["is_group"], true);
  // This list isn't narrowed by the rules: dm2 belongs to a direct chat that the conversation list
  // leaves out.
  EXPECT_EQ(by["dm2"]["account_id"], "200");
  EXPECT_EQ(by["m1"]["created_at"], formatRFC3339Nano(base_.add(-50min)));

  // Enough rows and conversations for both defaults to cut.
  json groups = json::array();
  // Now 68 rows stand against a default of 20, and 61 conversations against one of 50. The ages
  // start at an hour and grow by a second, so the seeded conversations stay in front and bulk-0 is
  // the newest of the new ones.
  for (int i = 0; i < 55; ++i) {
    std::string g = fmt::format("bulk-{}", i);
    groups.push_back(g);
    inbox({.thread = g, .id = "b" + std::to_string(i), .text = "x", .ago = std::chrono::seconds(3600 + i)});
  }
  rules_.push_back({{"id", "r9"}, {"account_slot", "default"}, {"groups", groups}, {"session", "1001"}});
  saveRules();
  // Blanks around the number and a plus sign are accepted: %207%20 is " 7 " and %2B3 is "+3".
  // Values outside 1 to 50, fractions and words are refused, not moved to the nearest limit.
  struct Case {
    std::string path;
    int status;
    size_t size;
  } cases[] = {
      {"/zalo/inbox", 200, 20},
      {"/zalo/inbox?limit=%207%20", 200, 7},
      {"/zalo/inbox?limit=%2B3", 200, 3},
      {"/zalo/inbox?limit=0", 400, 0},
      {"/zalo/inbox?limit=51", 400, 0},
      {"/zalo/inbox?limit=abc", 400, 0},
      {"/zalo/inbox/conversations", 200, 50},
      {"/zalo/inbox/conversations?limit=%207%20", 200, 7},
      {"/zalo/inbox/conversations?limit=0", 400, 0},
      {"/zalo/inbox/conversations?limit=51", 400, 0},
      {"/zalo/inbox/conversations?limit=abc", 400, 0},
      {"/zalo/inbox/conversations?limit=7.5", 400, 0},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    ASSERT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(r), "limit phải từ 1 đến 50") << c.path;
    } else {
      EXPECT_EQ(json::parse(r.body).size(), c.size) << c.path;
    }
  }
  // Newest first: the first seven conversations are the seven newest.
  json seven = list("/zalo/inbox/conversations?limit=7");
  // The five seeded conversations with messages come first, then the two newest bulk groups.
  // g-empty has no time of its own and falls behind them.
  EXPECT_EQ(threadsOf(seven), (std::vector<std::string>{"200/g2", "100/d1", "100/g-noname", "100/g-photo", "100/g1",
                                                        "100/bulk-0", "100/bulk-1"}));
}

// Reads a stream's chunks into `buf` until `pred` holds or the limit passes.
template <class Pred>
bool readUntil(test::RawConn& c, std::string& buf, Pred pred, std::chrono::milliseconds limit = 30s) {
  // One deadline covers the whole wait and each read gets only the time left, so a stream that
  // keeps sending other data can't stretch it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto chunk = c.readChunk(left);
    // No chunk means that the stream ended or the time ran out; the condition alone then decides
    // the result.
    if (!chunk) return pred();
    buf += *chunk;
  }
  return true;
}

// Counts events together with their closing blank line, so one that has only partly arrived isn't
// counted yet.
size_t changes(const std::string& buf) {
  size_t n = 0;
  for (size_t at = buf.find("event: inbox\ndata: {}\n\n"); at != std::string::npos;
       at = buf.find("event: inbox\ndata: {}\n\n", at + 1))
    ++n;
  return n;
}

// Keeps what was read so far next to its connection. Held by pointer, the connection can be
// dropped with reset(), which plays a client going away.
struct Stream {
  std::unique_ptr<test::RawConn> conn;
  std::string buf;
  test::RawReply head;
};

TEST_F(ZaloWorkbenchE2E, TheStreamSignalsChangesInItsView) {
  // The body of an event stream has no end to wait for, so the request goes over a raw connection
  // and only the header is read here.
  auto open = [&](const std::string& query) {
    Stream s;
    s.conn = std::make_unique<test::RawConn>(daemon_->port());
    EXPECT_TRUE(s.conn->send(test::requestText(daemon_->port(), "GET", "/zalo/inbox/events" + query,
                                               test::CallOptions{}.withToken(daemon_->token()))));
    s.head = s.conn->readHeader();
    return s;
  };
  // All four streams are open, and have had their ready event read and cleared, before the first
  // change, so the counts below start at zero.
  Stream global = open(""), mine = open("?session_id=1001"), theirs = open("?session_id=1002"),
         nobody = open("?session_id=9999");
  for (Stream* s : {&global, &mine, &theirs, &nobody}) {
    ASSERT_EQ(s->head.status, 200) << s->head.body;
    EXPECT_EQ(s->head.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(s->head.header("Cache-Control"), "no-store");
    EXPECT_EQ(s->head.header("X-Accel-Buffering"), "no");
    ASSERT_TRUE(readUntil(*s->conn, s->buf, [&] { return s->buf.size() >= 22; }));
    EXPECT_EQ(s->buf, "event: ready\ndata: {}\n\n");
    s->buf.clear();
  }
  // The clash of two slots is answered as a plain 409 with an error body, before any stream
  // begins.
  auto two = daemon_->call("GET", "/zalo/inbox/events?session_id=s-two");
  EXPECT_EQ(two.status, 409);
  EXPECT_EQ(errorOf(two), "session đang được gắn với nhiều tài khoản Zalo");

  // A group of the session's rules, a direct chat (all_dm), the other slot's group.
  ASSERT_EQ(takeover("100", "g1", true).status, 200);
  ASSERT_EQ(takeover("100", "d1", true).status, 200);
  ASSERT_EQ(takeover("200", "g2", true).status, 200);
  // Each change reaches the global view, which makes three. Session 1001 sees g1 and d1 but not
  // g2, and 1002 sees g2 alone.
  EXPECT_TRUE(readUntil(*global.conn, global.buf, [&] { return changes(global.buf) >= 3; })) << global.buf;
  EXPECT_TRUE(readUntil(*mine.conn, mine.buf, [&] { return changes(mine.buf) >= 2; })) << mine.buf;
  EXPECT_TRUE(readUntil(*theirs.conn, theirs.buf, [&] { return changes(theirs.buf) >= 1; })) << theirs.buf;
  // Whatever else was going to arrive has arrived by a later signal.
  ASSERT_EQ(takeover("100", "g1", false).status, 200);
  EXPECT_TRUE(readUntil(*mine.conn, mine.buf, [&] { return changes(mine.buf) >= 3; })) << mine.buf;
  EXPECT_TRUE(readUntil(*global.conn, global.buf, [&] { return changes(global.buf) >= 4; }));
  // Silence can only be shown by waiting, so these two checks take their full two seconds when the
  // test passes.
  EXPECT_FALSE(readUntil(*nobody.conn, nobody.buf, [&] { return !nobody.buf.empty(); }, 2s)) << nobody.buf;
  EXPECT_FALSE(readUntil(*theirs.conn, theirs.buf, [&] { return changes(theirs.buf) > 1; }, 2s)) << theirs.buf;
  std::string four;
  for (int i = 0; i < 4; ++i) four += "event: inbox\ndata: {}\n\n";
  // The whole buffer is compared, not just the count, so an event of another kind in between would
  // fail.
  EXPECT_EQ(global.buf, four);

  // Clients that go away never hold a publisher up; a new stream still hears.
  for (Stream* s : {&mine, &theirs, &nobody}) s->conn.reset();
  // The value alternates, starting with true on a conversation handed back just above, so each of
  // the twelve calls is a real change to announce with three clients gone.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(takeover("100", "g1", i % 2 == 0).status, 200) << i;
  Stream later = open("?session_id=1001");
  ASSERT_TRUE(readUntil(*later.conn, later.buf, [&] { return later.buf.size() >= 22; }));
  // d1 has been held by the operator since the first round, so handing it back is a change that
  // the new stream must hear.
  ASSERT_EQ(takeover("100", "d1", false).status, 200);
  EXPECT_TRUE(readUntil(*later.conn, later.buf, [&] { return changes(later.buf) >= 1; })) << later.buf;
}

TEST_F(ZaloWorkbenchE2E, ADetailMergesHistoryAndInbox) {
  // Missing ids give 400 before anything is looked up. g-empty is listed as a conversation but has
  // no message, so there is nothing to open. A thread outside the session's rules gets the same
  // 404 and text as one that was never seen.
  struct Refusal {
    std::string name, query;
    int status;
    std::string error;
  } refusals[] = {
      {"no account", "?thread_id=g1", 400, "cần account_id và thread_id"},
      {"blank thread", "?account_id=100&thread_id=%20", 400, "cần account_id và thread_id"},
      {"unseen thread", "?account_id=100&thread_id=g-never", 404, "không thấy hội thoại Zalo"},
      {"only a contact group", "?account_id=100&thread_id=g-empty", 404, "không thấy hội thoại Zalo"},
      {"not the session's", "?account_id=100&thread_id=g1&session_id=1002", 404, "không thấy hội thoại Zalo"},
      {"two slots", "?account_id=100&thread_id=g1&session_id=s-two", 409,
       "session đang được gắn với nhiều tài khoản Zalo"},
  };
  for (const Refusal& c : refusals) {
    auto r = get("/zalo/inbox/conversation" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }

  // A thread no rule forwards still opens in the global view.
  EXPECT_EQ(get("/zalo/inbox/conversation?account_id=100&thread_id=g-other").status, 200);

  // The blanks around both ids are trimmed before the lookup.
  json g1 = list("/zalo/inbox/conversation?account_id=%20100&thread_id=g1%20");
  EXPECT_EQ(g1["control"], (json{{"human", false}, {"changed_at", kZero}, {"taken_at", kZero}}));
  EXPECT_EQ(g1["conversation"]["last_text"], "chào shop") << "the detail's head keeps the inbox row's preview";
  EXPECT_EQ(g1["conversation"]["session_id"], "1001");
  // The inbox row m1 and its history line become one message, so there are two entries and not
  // three. The avatar comes from the contact of the row's sender, since a history line holds only
  // a name.
  ASSERT_EQ(g1["messages"].size(), 2u) << g1.dump();
  EXPECT_EQ(g1["messages"][0], (json{{"role", "user"}, {"who", "Lan"}, {"avatar", "lan.png"}, {"text", "chào shop"},
                                     {"created_at", formatRFC3339Nano(base_.add(-50min))}}));
  EXPECT_EQ(g1["messages"][1], (json{{"role", "bot"}, {"text", "Dạ em chào"},
                                     {"created_at", formatRFC3339Nano(base_.add(-40min))}}));

  // The cached photo, with a second row whose photo kind wins over a video type.
  const std::string clip = cacheFile(work_, "100", "g-photo", "p2-0a0b0c0e.mp4", "MP4");
  // p2 has no history line, so the transcript takes it from the inbox row alone. At 31 minutes it
  // is older than p1 and comes first.
  inbox({.thread = "g-photo", .id = "p2", .name = "Minh", .url = "https://zalo.example/p2", .kind = "photo",
         .title = "  clip  ", .path = clip, .type = "video/mp4", .size = 3, .ago = 31min});
  json photo = list("/zalo/inbox/conversation?account_id=100&thread_id=g-photo");
  ASSERT_EQ(photo["messages"].size(), 2u) << photo.dump();
  const json& p1 = photo["messages"][1];
  EXPECT_EQ(p1["text"], "\n[khách đã gửi photo]");
  EXPECT_EQ(p1["transport_markers"], (json{{{"line", 0}}, {{"line", 1}}}));
  EXPECT_EQ(p1["avatar"], "minh.png");
  // The client gets a link built from ids, never the path on disk. The session is part of it,
  // because the media route needs one to find the project that holds the file.
  EXPECT_EQ(p1["media"], (json{{"url", "/zalo/inbox/media?account_id=100&message_id=p1&session_id=1001&thread_id=g-photo"},
                               {"kind", "image"}, {"type", "image/jpeg"}, {"size", 20}}));
  const json& p2 = photo["messages"][0];
  EXPECT_EQ(p2["text"], "");
  EXPECT_FALSE(p2.contains("transport_markers"));
  EXPECT_EQ(p2["media"]["kind"], "image");
  EXPECT_EQ(p2["media"]["title"], "clip");
  // The session is the one of the conversation's newest row, also for a row no batch carried.
  EXPECT_EQ(p2["media"]["url"], "/zalo/inbox/media?account_id=100&message_id=p2&session_id=1001&thread_id=g-photo");

  // Lines without a source id pair with inbox rows by name and text, once each.
  history({.thread = "g-legacy", .role = "user", .who = " Lan ", .text = "hỏi giá ", .ago = 9min});
  inbox({.thread = "g-legacy", .id = "L1", .uid = "u1", .name = "Lan", .text = "hỏi giá", .ago = 9min});
  inbox({.thread = "g-legacy", .id = "L2", .uid = "u1", .name = "Lan", .text = "hỏi giá", .ago = 8min});
  json legacy = list("/zalo/inbox/conversation?account_id=100&thread_id=g-legacy");
  ASSERT_EQ(legacy["messages"].size(), 2u) << legacy.dump();
  EXPECT_EQ(legacy["messages"][0]["created_at"], formatRFC3339Nano(base_.add(-9min)));
  EXPECT_EQ(legacy["messages"][0]["avatar"], "lan.png");
  EXPECT_EQ(legacy["messages"][1]["who"], "Lan");
  EXPECT_EQ(legacy["messages"][1]["created_at"], formatRFC3339Nano(base_.add(-8min)));

  // 250 incoming messages with 50 replies among the newest: 200 history
  // lines and 200 inbox rows, the 50 rows older than the history shown alone.
  for (int i = 0; i < 250; ++i) {
    // Ages run from 3000 seconds for t0 down to 510 for t249. From t200 on, a reply follows each
    // message by five seconds, so times never tie and the order is fixed.
    const auto ago = std::chrono::seconds(3000 - 10 * i);
    const std::string id = "t" + std::to_string(i);
    inbox({.thread = "g-long", .id = id, .name = "Lan", .text = "tin " + std::to_string(i), .ago = ago});
    history({.thread = "g-long", .source = id, .role = "user", .who = "Lan", .text = "tin " + std::to_string(i),
             .ago = ago});
    if (i >= 200) history({.thread = "g-long", .role = "bot", .text = "đáp", .ago = ago - std::chrono::seconds(5)});
  }
  json lng = list("/zalo/inbox/conversation?account_id=100&thread_id=g-long");
  // The newest 200 history lines are the 50 replies and t100 to t249; the newest 200 rows are t50
  // to t249. Rows t50 to t99 have no line within that range and stand alone, so 50 + 150 + 50 =
  // 250, beginning at "tin 50".
  ASSERT_EQ(lng["messages"].size(), 250u);
  EXPECT_EQ(lng["messages"][0]["text"], "tin 50");
  EXPECT_EQ(lng["messages"][49]["text"], "tin 99");
  EXPECT_EQ(lng["messages"][50]["text"], "tin 100");
  EXPECT_EQ(lng["messages"][249]["text"], "đáp");
}

TEST_F(ZaloWorkbenchE2E, TheOperatorWritesThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(startBridge());
  // The thread has to exist, or the request would already fail as an unknown conversation. Account
  // 300 belongs to no slot, so the refusal comes from the search for the account.
  inbox({.account = "300", .thread = "g3", .id = "x3", .text = "ai"});
  auto send = [&](const json& body, const std::string& query = "") {
    return daemon_->call("POST", "/zalo/inbox/send" + query, body.dump());
  };
  auto msg = [](std::string account, std::string thread, bool group, std::string text) {
    return json{{"account_id", account}, {"thread_id", thread}, {"is_group", group}, {"message", text}};
  };
  // An empty error means that only the status is checked. is_group has to agree with the stored
  // conversation in both directions. Account 200 has a slot, but only the default slot's bridge
  // was started, hence 409 and not 404.
  struct Refusal {
    std::string name;
    json body;
    std::string query;
    int status;
    std::string error;
  } refusals[] = {
      {"unknown key", {{"account_id", "100"}, {"thread_id", "g1"}, {"message", "x"}, {"force", true}}, "", 400, ""},
      {"blank message", msg("100", "g1", true, "  \n "), "", 400, "cần account_id, thread_id và message"},
      {"no thread", msg("100", " ", true, "x"), "", 400, "cần account_id, thread_id và message"},
      {"unseen thread", msg("100", "g-never", true, "x"), "", 404, "không thấy hội thoại Zalo"},
      {"a direct chat sent as a group", msg("100", "d1", true, "x"), "", 400, "is_group không khớp hội thoại Zalo"},
      {"a group sent as a direct chat", msg("100", "g1", false, "x"), "", 400, "is_group không khớp hội thoại Zalo"},
      {"not the session's", msg("100", "g1", true, "x"), "?session_id=1002", 404, "không thấy hội thoại Zalo"},
      {"two slots", msg("100", "g1", true, "x"), "?session_id=s-two", 409,
       "session đang được gắn với nhiều tài khoản Zalo"},
      {"an account no slot has", msg("300", "g3", true, "x"), "", 404, "không tìm thấy tài khoản Zalo"},
      {"the other slot is not connected", msg("200", "g2", true, "x"), "", 409, "chưa đăng nhập Zalo — không gửi được"},
  };
  for (const Refusal& c : refusals) {
    auto r = send(c.body, c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.name;
    }
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(botLines("g1"), 1);

  // A thread the operator holds takes the operator's message, blanks and all.
  ASSERT_EQ(takeover("100", "g1", true).status, 200);
  auto ok = send(msg("100", "g1", true, "  xin chào  "), "?session_id=1001");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body), (json{{"sent", true}}));
  // Blanks matter only for deciding whether a message is empty; the text itself goes out
  // unchanged.
  EXPECT_EQ(sent(), (std::vector<std::string>{"  xin chào  "}));
  EXPECT_EQ(botLines("g1"), 2);
  json detail = list("/zalo/inbox/conversation?account_id=100&thread_id=g1");
  // The operator's message is recorded in the history with the role "bot", so it reads like any
  // other answer of the account.
  EXPECT_EQ(detail["messages"].back()["role"], "bot");
  EXPECT_FALSE(detail["messages"].back().contains("avatar"));
  EXPECT_FALSE(detail["messages"].back().contains("media"));

  // A send the bridge refuses leaves no history line.
  json failing = kScenario;
  failing["calls"] = {{"sendMessage", {{"throw", {{"message", "bị chặn"}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", failing.dump());
  auto bad = send(msg("100", "d1", false, "thử"));
  EXPECT_GE(bad.status, 500) << bad.body;
  EXPECT_NE(bad.status, 200);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(botLines("d1"), 0);
}

TEST_F(ZaloWorkbenchE2E, MediaIsServedOnlyFromTheConversationsOwnCache) {
  auto media = [&](const std::string& id, const std::string& extra = "", const std::string& thread = "g-photo") {
    return get("/zalo/inbox/media?account_id=100&thread_id=" + thread + "&message_id=" + id + extra);
  };
  auto whole = media("p1");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "JPEGBYTES-0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  // Both ends of a range count: bytes 4 to 8 of "JPEGBYTES-0123456789" are the five letters
  // "BYTES".
  auto part = daemon_->call("GET", "/zalo/inbox/media?account_id=100&thread_id=g-photo&message_id=p1",
                            test::CallOptions{}.withHeaders({"Range: bytes=4-8"}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "BYTES");
  EXPECT_EQ(part.header("Content-Range"), "bytes 4-8/20");
  // A range that starts at 100 lies beyond the 20 bytes and gives 416, not an empty part.
  auto beyond = daemon_->call("GET", "/zalo/inbox/media?account_id=100&thread_id=g-photo&message_id=p1",
                              test::CallOptions{}.withHeaders({"Range: bytes=100-"}));
  EXPECT_EQ(beyond.status, 416);
  auto since = daemon_->call("GET", "/zalo/inbox/media?account_id=100&thread_id=g-photo&message_id=p1",
                             test::CallOptions{}.withHeaders({"If-Modified-Since: " + whole.header("Last-Modified")}));
  EXPECT_EQ(since.status, 304);
  {
    // HEAD must name the same 20 bytes as GET and send none of them.
    test::RawConn c(daemon_->port());
    ASSERT_TRUE(c.send(test::requestText(daemon_->port(), "HEAD",
                                         "/zalo/inbox/media?account_id=100&thread_id=g-photo&message_id=p1",
                                         test::CallOptions{}.withToken(daemon_->token()))));
    auto head = c.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "20");
    EXPECT_EQ(head.body, "");
  }

  // Rows of the same conversation (its session 1001, project demo) whose
  // recorded file is not an acceptable file of its own cache folder.
  const std::string own = cacheDir(work_, "100", "g-photo");
  // Each of these paths leads to something that exists, so a 404 can't come from a missing file.
  // They break one rule each: another thread, another account, another project, a name without the
  // id and suffix form, a link, and a folder.
  const std::string elsewhere_thread = cacheFile(work_, "100", "g1", "q1-0a0b0c0d.jpg", "T");
  const std::string elsewhere_account = cacheFile(work_, "200", "g-photo", "q2-0a0b0c0d.jpg", "A");
  const std::string elsewhere_project = cacheFile(other_, "100", "g-photo", "q3-0a0b0c0d.jpg", "P");
  const std::string unowned = cacheFile(work_, "100", "g-photo", "photo.jpg", "U");
  // The link leads to a photo that is served under its own name, so it is refused for being a link
  // and not for its target.
  fs::create_symlink(photo_, own + "/q5-0a0b0c0d.jpg");
  fs::create_directories(own + "/q6-0a0b0c0d.jpg");
  // Starts with the right folder as text but climbs out of it to the file of g1, so comparing the
  // beginning of the path wouldn't be enough.
  const std::string climbing = own + "/../" + zalo::zcaMediaKey("g1") + "/q1-0a0b0c0d.jpg";
  struct Refused {
    std::string id, path;
  } refused[] = {{"q1", elsewhere_thread}, {"q2", elsewhere_account}, {"q3", elsewhere_project},
                 {"q4", unowned},          {"q5", own + "/q5-0a0b0c0d.jpg"}, {"q6", own + "/q6-0a0b0c0d.jpg"},
                 {"q7", climbing}};
  for (const Refused& r : refused) {
    inbox({.thread = "g-photo", .id = r.id, .url = "https://zalo.example/" + r.id, .kind = "photo", .path = r.path,
           .type = "image/jpeg", .ago = 25min});
    // With a batch, the session and its project are found for each row, which leaves the recorded
    // path as the only reason to refuse.
    batch("B-" + r.id, "1001", "g-photo", {r.id});
  }
  for (const Refused& r : refused) {
    auto got = media(r.id);
    EXPECT_EQ(got.status, 404) << r.id << ": " << got.body;
    EXPECT_EQ(errorOf(got), "media Zalo không còn trong cache") << r.id;
  }

  // Without a recorded path: a marker in the history, then the cache folder's
  // own listing; typed by the recorded type, else by the extension.
  const std::string marked = cacheFile(work_, "100", "g-photo", "h1-0a0b0c0d.png", "MARKED");
  inbox({.thread = "g-photo", .id = "h1", .url = "https://zalo.example/h1", .kind = "photo", .ago = 24min});
  history({.thread = "g-photo", .source = "h1", .role = "user",
           .text = "[media Zalo đã lưu: " + marked + "]\n[khách đã gửi photo]", .ago = 24min});
  const std::string listed_url = "https://zalo.example/l1";
  // Neither the row nor a history line names this file. It can be found only because its name is
  // built from the message id and the URL, as the cache names its own files.
  cacheFile(work_, "100", "g-photo", zalo::zcaMediaName("l1", listed_url, ".ogg"), "LISTED");
  inbox({.thread = "g-photo", .id = "l1", .url = listed_url, .kind = "voice", .ago = 23min});
  // An extension without a known type falls back to application/octet-stream.
  const std::string odd = cacheFile(work_, "100", "g-photo", "o1-0a0b0c0d.zzqq", "ODD");
  inbox({.thread = "g-photo", .id = "o1", .url = "https://zalo.example/o1", .kind = "file", .path = odd, .ago = 22min});
  // Uses p1's file again: the recorded type wins over the .jpg extension, and a row may point at a
  // file named after another message of the same conversation.
  inbox({.thread = "g-photo", .id = "o2", .url = "https://zalo.example/o2", .kind = "file", .path = photo_,
         .type = "application/x-custom", .ago = 21min});
  for (const char* id : {"h1", "l1", "o1", "o2"}) batch(std::string("B-") + id, "1001", "g-photo", {id});
  struct Served {
    std::string id, body, type;
  } served[] = {{"h1", "MARKED", "image/png"},
                {"l1", "LISTED", "audio/ogg"},
                {"o1", "ODD", "application/octet-stream"},
                {"o2", "JPEGBYTES-0123456789", "application/x-custom"}};
  for (const Served& s : served) {
    auto got = media(s.id);
    ASSERT_EQ(got.status, 200) << s.id << ": " << got.body;
    EXPECT_EQ(got.body, s.body) << s.id;
    EXPECT_EQ(got.header("Content-Type"), s.type) << s.id;
  }

  // The listing also gives the transcript's descriptor its path and size.
  json detail = list("/zalo/inbox/conversation?account_id=100&thread_id=g-photo");
  // Without this flag the loop would also pass when no message matched.
  bool found = false;
  for (const json& m : detail["messages"]) {
    if (!m.contains("media") || m["media"]["url"].get<std::string>().find("message_id=l1") == std::string::npos)
      continue;
    found = true;
    // The kind "voice" is shown as "audio". The row was stored with size 0, so the 6 can only come
    // from the file itself, the length of "LISTED".
    EXPECT_EQ(m["media"]["kind"], "audio");
    EXPECT_EQ(m["media"]["size"], 6);
  }
  EXPECT_TRUE(found) << detail.dump();

  // An unknown message and a conversation outside the session share one text, while a known
  // message whose file can't be reached gets the one about the cache.
  struct Refusal {
    std::string name, query;
    int status;
    std::string error;
  } refusals[] = {
      {"no message id", "?account_id=100&thread_id=g-photo", 400, "cần account_id, thread_id và message_id"},
      {"unknown message", "?account_id=100&thread_id=g-photo&message_id=zz", 404, "không thấy media Zalo"},
      {"not the session's", "?account_id=100&thread_id=g-photo&message_id=p1&session_id=1002", 404,
       "không thấy media Zalo"},
      {"two slots", "?account_id=100&thread_id=g-photo&message_id=p1&session_id=s-two", 409,
       "session đang được gắn với nhiều tài khoản Zalo"},
      {"no batch, no session", "?account_id=100&thread_id=g-photo&message_id=p2x", 404,
       "media Zalo không còn trong cache"},
  };
  // The path is the same good file as p1's, but no batch carried this row. Without a session there
  // is no project to look in, so the request fails until one is named.
  inbox({.thread = "g-photo", .id = "p2x", .url = "https://zalo.example/p1.jpg", .kind = "photo", .path = photo_});
  for (const Refusal& c : refusals) {
    auto r = get("/zalo/inbox/media" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
  // The scope's own session serves a row no batch carried.
  EXPECT_EQ(get("/zalo/inbox/media?account_id=100&thread_id=g-photo&message_id=p2x&session_id=1001").status, 200);
}

}  // namespace workbench_e2e
}  // namespace tv
