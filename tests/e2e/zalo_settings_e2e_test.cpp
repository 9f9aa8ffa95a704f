// A slot's settings and routing rules on the real daemon: normalisation and
// defaults, the per-slot keys, the rule checks with their 400 texts, ids and
// kept hook files, the hook-file rule, parallel saves for two slots, and
// forgetting a slot's saved login with the zca-js stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::tv::test::eventually;

// Runs each test in its own temporary home and user folder. The daemon comes up only when the test
// calls start(), so a test can first write the database or the bridge folder that a fresh daemon
// should find. Requests then go through call() or callJSON(), while setting() looks past HTTP at
// the text stored in the database. Members are destroyed in reverse order, so daemon_ goes before
// the folder it runs in.
class ZaloSettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(user_);
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }
  // A failed ASSERT leaves only this helper, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to end as well. daemon_ is set before the checks, which lets TearDown stop a daemon that
  // started but never became ready.
  void start() {
    test::DaemonOptions opt;
    opt.home = home_;
    // HOME decides where the daemon looks for .config/tellvane; pointing it at user_ keeps the
    // real user's login out of the test.
    opt.env = {"HOME=" + user_};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }
  test::RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return daemon_->call(method, path, body);
  }
  // The status check doesn't end the test, and a body that isn't JSON becomes a discarded value
  // instead of an exception, so the caller's own checks still run and report. A GET passes
  // nullptr, which is sent as the text null.
  json callJSON(const std::string& method, const std::string& path, const json& body, int want = 200) const {
    auto r = call(method, path, body.dump());
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Gives an empty string when the body isn't a JSON object or has no error key, so a match with a
  // non-empty text also shows that the reply had the JSON error form.
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }
  std::string setting(const std::string& key) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    if (!st) return "";
    auto v = store::Settings(**st).Setting(key, "<none>");
    EXPECT_OK((*st)->Close());
    return v ? *v : "";
  }
  // Registers one more slot on each call and returns its generated id. A reply that isn't JSON
  // throws here and fails the test at once.
  std::string newSlot() const {
    auto r = call("POST", "/zalo/zca/accounts", R"({"label":"B"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).value("id", "");
  }
  std::string hooksDir() const { return home_ + "/zalo-hooks"; }
  // Call it after start(), when the hook folder exists. The mode is set by chmod once the file is
  // written, because the umask could strip bits from a newly created file, such as the group write
  // bit of 0620.
  std::string hookFile(const std::string& name, mode_t mode = 0600) const {
    std::string path = hooksDir() + "/" + name;
    test::writeFile(path, "def before(p):\n    return None\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Must stay the first member: home_ and user_ are built from it, and members are initialised in
  // the order they are declared.
  test::TempDir tmp_;
  std::string home_ = tmp_.join("home"), user_ = tmp_.join("user");
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(ZaloSettingsE2E, SettingsAreNormalisedWithDefaultsAndPerSlotKeys) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto fresh = callJSON("GET", "/zalo/zca/settings", nullptr);
  EXPECT_EQ(fresh["open_with"], "zca-js");
  EXPECT_EQ(fresh["scope"], "all");
  EXPECT_EQ(fresh["delay_min"], 2);
  EXPECT_EQ(fresh["delay_max"], 6);
  EXPECT_EQ(fresh["undo_every"], 0);
  EXPECT_EQ(fresh["core_rules_custom"], false);
  // Only the opening words of the built-in rules are compared, so the rest of that text can change
  // without breaking the test.
  EXPECT_TRUE(fresh["core_rules"].get<std::string>().starts_with("không bịa thông tin;"));

  struct Case {
    json body;
    int64_t min, max, undo;
    std::string scope;
  };
  // Swapped bounds are put in order (50 and 10 become 10 and 50), the delays are held to 0..120
  // and undo_every to at most 500. "PICKED" in capitals and the unknown "browser" fall back to the
  // defaults. A PUT replaces the whole set: the third body names no delays, and they return to 2
  // and 6 instead of keeping 0 and 120 from the second.
  const Case cases[] = {
      {{{"delay_min", 50}, {"delay_max", 10}}, 10, 50, 0, "all"},
      {{{"delay_min", 500}, {"delay_max", -3}, {"undo_every", 900}}, 0, 120, 500, "all"},
      {{{"scope", "PICKED"}, {"open_with", "browser"}}, 2, 6, 0, "all"},
      {{{"scope", "picked"}, {"undo_every", 7}}, 2, 6, 7, "picked"},
  };
  for (const Case& c : cases) {
    auto put = callJSON("PUT", "/zalo/zca/settings", c.body);
    auto got = callJSON("GET", "/zalo/zca/settings", nullptr);
    // The reply and a later read must agree, which shows that the corrected values were stored and
    // not just echoed.
    for (const json& j : {put, got}) {
      EXPECT_EQ(j["delay_min"], c.min) << c.body;
      EXPECT_EQ(j["delay_max"], c.max) << c.body;
      EXPECT_EQ(j["undo_every"], c.undo) << c.body;
      EXPECT_EQ(j["scope"], c.scope) << c.body;
      EXPECT_EQ(j["open_with"], "zca-js") << c.body;
    }
  }

  // A slot's own keys; multi-line core rules come back on one line.
  std::string slot = newSlot();
  // The reply shows the core rules trimmed, with the line break turned into " · " and the double
  // space made single. The stored text, read further down, is only trimmed and keeps both, so the
  // one-line form is made on the way out.
  auto put = callJSON("PUT", "/zalo/zca/accounts/" + slot + "/settings",
                      {{"delay_min", 4}, {"delay_max", 9}, {"core_rules", "  một\nhai  ba  "}});
  EXPECT_EQ(put["core_rules"], "một · hai ba");
  EXPECT_EQ(put["core_rules_custom"], true);
  // Core rules of blanks alone count as none, so the slot goes back to the built-in text.
  auto blank = callJSON("PUT", "/zalo/zca/settings", {{"core_rules", "   "}});
  EXPECT_EQ(blank["core_rules_custom"], false);
  // An id of the right form that no slot has gives 404, not a set of defaults.
  EXPECT_EQ(call("GET", "/zalo/zca/accounts/za-000000000000000000000000/settings").status, 404);
  EXPECT_EQ(call("PUT", "/zalo/zca/settings", "[").status, 400);
  // The daemon is stopped first, so the stored keys are read when it can no longer change them.
  daemon_->stop();
  EXPECT_EQ(setting("zalo.zca.account." + slot + ".delay_min"), "4");
  EXPECT_EQ(setting("zalo.zca.account." + slot + ".core_rules"), "một\nhai  ba");
  // The default slot's keys carry no account part. Its last body named no delay, yet the filled-in
  // 2 is stored as a value of its own.
  EXPECT_EQ(setting("zalo.zca.delay_min"), "2");
}

TEST_F(ZaloSettingsE2E, RulesAreCheckedNormalisedAndKeepTheirHookFiles) {
  ASSERT_NO_FATAL_FAILURE(start());
  const json base = {{"session", "s1"}, {"all_dm", true}};
  // Copies the valid base rule and lets the patch override single keys, so a refusal below comes
  // from the patched keys alone.
  auto with = [&](json patch) {
    json r = base;
    r.update(patch);
    return r;
  };
  struct Refusal {
    json rule;
    std::string text;
  };
  // Together with the goal and template below this passes the limit by one: 15000 for the role and
  // 3000 for the goal make 18000, and the template adds 2001, giving 20001 against 20000. The
  // blanks around the goal are not counted. The later accepted rule has 15000 + 5000, exactly
  // 20000.
  const std::string big(15000, 'a');
  const Refusal refusals[] = {
      {with({{"session", "  "}}), "quy tắc thiếu session đích"},
      {with({{"all_dm", false}}),
       "quy tắc không có nguồn nào: chọn ít nhất một nhóm, hoặc bật Tất cả tin nhắn cá nhân"},
      {with({{"role", big}, {"goal", " " + std::string(3000, 'b') + " "}, {"template", std::string(2001, 'c')}}),
       "chữ đi kèm MỌI lô dài 20001 ký tự (hướng dẫn nhóm 18000 + mẫu tiêm prompt 2001), vượt trần 20000. Phần này "
       "bơm lại ở từng tin nên phải gọn; rút ngắn rồi lưu lại"},
      {with({{"kb_scopes", {"a b"}}}), "scope \"a b\" chỉ được chứa chữ, số, gạch ngang hoặc gạch dưới"},
  };
  for (const Refusal& c : refusals) {
    auto r = call("PUT", "/zalo/zca/rules", json::array({c.rule}).dump());
    // The rule in the failure message is cut to 80 characters, since one case holds about 20000.
    EXPECT_EQ(r.status, 400) << c.rule.dump().substr(0, 80);
    EXPECT_EQ(errorOf(r), c.text);
  }
  // Exactly at the budget is fine.
  callJSON("PUT", "/zalo/zca/rules", json::array({with({{"role", big}, {"template", std::string(5000, 'c')}})}));

  std::string hook = hookFile("h.py");
  // The first two rules share the id r1 and go past both ends of the debounce range: -5 is stored
  // as 0 and 900 as 600. The scopes are trimmed, lowercased and freed of duplicates, and "shared"
  // is dropped, so three entries shrink to "sales" and a list with only "shared" leaves no key at
  // all.
  auto saved = callJSON(
      "PUT", "/zalo/zca/rules",
      json::array({with({{"id", "r1"}, {"debounce_sec", -5}, {"filter_script", hook},
                         {"kb_scopes", {"Sales", " sales ", "shared"}}}),
                   with({{"id", "r1"}, {"debounce_sec", 900}, {"groups", nullptr}, {"all_dm", true}}),
                   with({{"kb_scopes", {"shared"}}})}));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["account_slot"], "default");
  EXPECT_EQ(saved[1]["id"], "r1");  // ids are assigned while storing
  auto got = callJSON("GET", "/zalo/zca/rules", nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["id"], "r1");
  // The first holder of r1 keeps it. The repeated id and the missing one are replaced by new ids
  // that end in the rule's place in the list counted from zero, -1 and -2.
  EXPECT_TRUE(got[1]["id"].get<std::string>().starts_with("fw-")) << got[1];
  EXPECT_TRUE(got[1]["id"].get<std::string>().ends_with("-1")) << got[1];
  EXPECT_TRUE(got[2]["id"].get<std::string>().ends_with("-2")) << got[2];
  EXPECT_EQ(got[0]["debounce_sec"], 0);
  EXPECT_EQ(got[1]["debounce_sec"], 600);
  EXPECT_EQ(got[1]["groups"], json::array());
  EXPECT_EQ(got[0]["kb_scopes"], json::array({"sales"}));
  EXPECT_FALSE(got[2].contains("kb_scopes"));
  EXPECT_EQ(got[0]["filter_script"], hook);

  // Saved again without the script, the rule with that id keeps it.
  auto again = callJSON("PUT", "/zalo/zca/rules", json::array({with({{"id", "r1"}})}));
  EXPECT_EQ(again[0]["filter_script"], hook);
  EXPECT_EQ(callJSON("GET", "/zalo/zca/rules", nullptr)[0]["filter_script"], hook);

  // One session, one slot; an empty list empties only its own slot.
  std::string slot = newSlot();
  // r1 of the default slot still holds session s1, so the second slot can't take it. This shows
  // only while storing, which is why it answers 500 with the general text and not 400 like the
  // rule checks.
  auto clash = call("PUT", "/zalo/zca/accounts/" + slot + "/rules", json::array({base}).dump());
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(errorOf(clash), "không ghi được quy tắc");
  callJSON("PUT", "/zalo/zca/accounts/" + slot + "/rules", json::array({with({{"session", "s2"}})}));
  callJSON("PUT", "/zalo/zca/rules", json::array());
  EXPECT_EQ(callJSON("GET", "/zalo/zca/rules", nullptr), json::array());
  auto other = callJSON("GET", "/zalo/zca/accounts/" + slot + "/rules", nullptr);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["account_slot"], slot);
  EXPECT_EQ(call("GET", "/zalo/zca/accounts/za-000000000000000000000000/rules").status, 404);
}

TEST_F(ZaloSettingsE2E, AHookFileMustBeAPrivateFileInsideTheHookFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct stat st{};
  // Starting the daemon is enough to create the hook folder, open to its owner alone; no rule has
  // to be saved first.
  ASSERT_EQ(::stat(hooksDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string good = hookFile("good.py");
  test::writeFile(tmp_.join("outside.py"), "x = 1\n");
  // The link and the folder link lie inside the hook folder but lead out of it, so the cases can
  // tell a check of the path's text from one of where it really ends.
  fs::create_symlink(tmp_.join("outside.py"), hooksDir() + "/link.py");
  fs::create_directories(hooksDir() + "/sub");
  fs::create_directory_symlink(tmp_.path(), hooksDir() + "/away");
  std::string shared = hookFile("shared.py", 0620);
  struct Case {
    std::string path, text;
  };
  const std::string dir_text = "tệp hook phải nằm trong thư mục " + hooksDir();
  // The first case names an existing file but is relative. A folder and a link as the last part
  // get the same text as a missing file. A path through the linked folder counts as outside, and
  // sub/../good.py is refused too, although it leads back to a file that is accepted under its
  // plain path.
  const Case cases[] = {
      {"zalo-hooks/good.py", "filter_script phải là đường dẫn TUYỆT ĐỐI: zalo-hooks/good.py"},
      {hooksDir() + "/sub", "không thấy tệp hook tại " + hooksDir() + "/sub"},
      {hooksDir() + "/missing.py", "không thấy tệp hook tại " + hooksDir() + "/missing.py"},
      {tmp_.join("outside.py"), dir_text},
      {hooksDir() + "/link.py", "không thấy tệp hook tại " + hooksDir() + "/link.py"},
      {hooksDir() + "/away/outside.py", dir_text},
      {hooksDir() + "/sub/../good.py", dir_text},
      {shared, "tệp hook không được để người khác ghi: " + shared},
  };
  for (const Case& c : cases) {
    json rule = {{"session", "s1"}, {"all_dm", true}, {"filter_script", c.path}};
    auto r = call("PUT", "/zalo/zca/rules", json::array({rule}).dump());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(errorOf(r), c.text) << c.path;
  }
  // None of the refused saves left a rule behind. The same rule with good.py then passes, so the
  // path alone decided the cases above.
  EXPECT_EQ(callJSON("GET", "/zalo/zca/rules", nullptr), json::array());
  json rule = {{"session", "s1"}, {"all_dm", true}, {"filter_script", good}};
  callJSON("PUT", "/zalo/zca/rules", json::array({rule}));
}

TEST_F(ZaloSettingsE2E, TheStartRelaunchesRuleTargetsOnceAndLogsWhatFails) {
  {
    // The rules must be in the database before the daemon starts, because the relaunch works on
    // what it finds then. Writing them directly also gets past the rule checks, which would refuse
    // the blank session of r2.
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    ASSERT_OK(store::Settings(**st).SetSetting(
        "zalo.zca.rules", R"([{"id":"r1","all_dm":true,"session":"nosuch"},{"id":"r2","all_dm":true,"session":" "}])"));
    ASSERT_OK((*st)->Close());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // The relaunch may finish after the daemon reports ready, so the log is polled instead of read
  // once.
  EXPECT_TRUE(eventually([&] { return daemon_->log().find("zca: không dựng lại được session đích của quy tắc") !=
                                      std::string::npos; }))
      << daemon_->log();
  std::string log = daemon_->log();
  EXPECT_NE(log.find("nosuch"), std::string::npos);
  EXPECT_NE(log.find("r1"), std::string::npos);
}

TEST_F(ZaloSettingsE2E, ParallelSavesForTwoSlotsBothSurvive) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string slot = newSlot();
  // The rules of both slots live in one stored list, so a save has to read it, change its own part
  // and write it all back. Two saves that overlap without taking turns would lose one; ten rounds
  // give them more chances to meet.
  for (int round = 0; round < 10; ++round) {
    auto save = [&](const std::string& path, const std::string& sid) {
      json rule = {{"session", sid}, {"all_dm", true}, {"id", sid}};
      auto r = call("PUT", path, json::array({rule}).dump());
      EXPECT_EQ(r.status, 200) << r.body;
    };
    // Session names are new in each round, so a lost save shows the previous round's name (a4
    // where a5 is expected) and can't pass on leftovers.
    std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    std::thread t1(save, "/zalo/zca/rules", a), t2(save, "/zalo/zca/accounts/" + slot + "/rules", b);
    t1.join();
    t2.join();
    auto mine = callJSON("GET", "/zalo/zca/rules", nullptr), theirs =
        callJSON("GET", "/zalo/zca/accounts/" + slot + "/rules", nullptr);
    ASSERT_EQ(mine.size(), 1u) << round;
    ASSERT_EQ(theirs.size(), 1u) << round;
    EXPECT_EQ(mine[0]["session"], a);
    EXPECT_EQ(theirs[0]["session"], b);
  }
}

// A stored list that cannot be read is not taken for empty: a save for one
// slot would otherwise write every other slot's rules away.
TEST_F(ZaloSettingsE2E, AnUnreadableStoredListFailsTheSaveAndStaysAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    // The text is valid JSON, but the session is a number where a string belongs, so it can't be
    // read as a list of rules.
    ASSERT_OK(store::Settings(**st).SetSetting("zalo.zca.rules", "[{\"session\": 7}]"));
    ASSERT_OK((*st)->Close());
  }
  json rule = {{"session", "1001"}, {"all_dm", true}};
  for (const std::string& path : {std::string("/zalo/zca/rules"), "/zalo/zca/accounts/" + newSlot() + "/rules"}) {
    auto r = call("PUT", path, json::array({rule}).dump());
    EXPECT_EQ(r.status, 500) << path << " " << r.body;
    EXPECT_EQ(errorOf(r), "không ghi được quy tắc") << path;
  }
  // The hook route changes a rule in the same list and must fail in the same way.
  auto hook = call("POST", "/zalo/zca/hook", json{{"rule", "r1"}, {"filter_script", ""}}.dump());
  EXPECT_EQ(hook.status, 500) << hook.body;
  // The exact text is compared, space included, so even a rewrite with equal content would be
  // noticed.
  EXPECT_EQ(setting("zalo.zca.rules"), "[{\"session\": 7}]");
}

TEST_F(ZaloSettingsE2E, ForgetDropsTheSavedLoginAndTheNextStartShowsAQr) {
  const std::string bridge = user_ + "/.config/tellvane/zalo-zca";
  test::installFakeZca(bridge);
  test::writeFile(bridge + "/fakezca-scenario.json",
                  json({{"ownId", "100"}, {"profiles", {{"100", {{"zaloName", "Bot"}}}}},
                        {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}})
                      .dump());
  // With a saved login in place the first start connects without showing a QR code.
  test::writeFile(bridge + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
  ASSERT_NO_FATAL_FAILURE(start());
  auto info = [&] { return json::parse(call("GET", "/zalo/zca").body); };
  ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
  ASSERT_TRUE(eventually([&] { return info().value("connected", false); })) << daemon_->log();

  auto r = call("POST", "/zalo/zca/forget");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(fs::exists(bridge + "/credentials.json"));
  // The wish to run is cleared as soon as the request returns, while the bridge process may take a
  // moment to end, so only that is polled. A missing "running" counts as true and can't end the
  // wait early.
  EXPECT_FALSE(info()["desired_on"].get<bool>());
  EXPECT_EQ(call("POST", "/zalo/zca/accounts/za-000000000000000000000000/forget").status, 404);
  EXPECT_TRUE(eventually([&] { return !info().value("running", true); }));

  ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
  fs::create_directories(bridge + "/fakezca-control");
  test::writeFile(bridge + "/fakezca-control/.000001.json", R"({"qr":{"type":0,"data":{"image":"AAAA"}}})");
  fs::rename(bridge + "/fakezca-control/.000001.json", bridge + "/fakezca-control/000001.json");
  EXPECT_TRUE(eventually([&] { return info().value("qr", "") == "data:image/png;base64,AAAA"; })) << daemon_->log();
}

}  // namespace
}  // namespace tv
