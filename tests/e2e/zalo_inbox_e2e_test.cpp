// Incoming Zalo messages on the real daemon, with the zca-js stand-in in the
// bridge folder of a temporary HOME and the rules saved over HTTP: what
// reaches the durable inbox and in which state, and a message reported twice.
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_contacts.h"
#include "store/zalo_inbox.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

const json kInboxScenario = {{"ownId", "100"},
                        {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
                        {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}};

class ZaloInboxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(user_);
    test::installFakeZca(bridgeDir());
    test::writeFile(bridgeDir() + "/fakezca-scenario.json", kInboxScenario.dump());
    test::writeFile(bridgeDir() + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
    start();
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }

  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }
  void start() {
    test::DaemonOptions opt;
    opt.home = home_;
    opt.env = {"HOME=" + user_, "XDG_CACHE_HOME=" + tmp_.join("cache")};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    ASSERT_EQ(daemon_->call("POST", "/zalo/zca/start").status, 204);
    ASSERT_TRUE(eventually([&] {
      auto r = daemon_->call("GET", "/zalo/zca");
      return r.status == 200 && json::parse(r.body).value("connected", false);
    }, 60s)) << daemon_->log();
  }
  void emit(const std::string& id, const std::string& thread, bool group, const std::string& from,
            const std::string& content) {
    std::string dir = bridgeDir() + "/fakezca-control";
    fs::create_directories(dir);
    std::string name = fmt::format("{:06}.json", ++controls_);
    json step = {{"emit", "message"},
                 {"args", json::array({{{"type", group ? 1 : 0}, {"threadId", thread},
                                        {"data", {{"msgId", id}, {"uidFrom", from}, {"dName", "Lan"},
                                                  {"content", content}}}}})}};
    test::writeFile(dir + "/." + name, step.dump());
    fs::rename(dir + "/." + name, dir + "/" + name);
  }
  // A message from "5" in each case's thread; once every one has its row,
  // the group name each row was given.
  struct NamedCase {
    std::string id, thread;
    bool group;
    std::string name;
  };
  void expectGroupNames(const std::vector<NamedCase>& cases) {
    for (const NamedCase& c : cases) {
      threads_[c.id] = c.thread;
      emit(c.id, c.thread, c.group, "5", "chào");
    }
    ASSERT_TRUE(eventually([&] {
      for (const NamedCase& c : cases)
        if (state(c.id).empty()) return false;
      return true;
    }, 60s)) << daemon_->log();
    for (const NamedCase& c : cases)
      EXPECT_EQ(rowField(c.id, &store::ZaloInboxMessage::group_name), c.name) << c.id;
  }
  // The row's state, "" when there is none.
  std::string state(const std::string& id) const { return rowField(id, &store::ZaloInboxMessage::state); }
  std::string rowField(const std::string& id, std::string store::ZaloInboxMessage::*field) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    if (!st) return "<store>";
    auto row = store::ZaloInbox(**st).ZaloInboxMessageFor("100", threads_.at(id), id);
    return row && *row ? (**row).*field : "";
  }
  int64_t rows() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    if (!st) return -1;
    auto n = store::ZaloInbox(**st).RecentZaloInboxMessages(50);
    return n ? static_cast<int64_t>(n->size()) : -1;
  }

  test::TempDir tmp_;
  std::string home_ = tmp_.join("home");
  std::string user_ = tmp_.join("user");
  std::unique_ptr<test::Daemon> daemon_;
  int controls_ = 0;
  std::map<std::string, std::string> threads_;
};

TEST_F(ZaloInboxE2E, MessagesReachTheInboxOnceInTheirState) {
  json rules = json::array({
      {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", "s-one"}},
  });
  auto saved = daemon_->call("PUT", "/zalo/zca/rules", rules.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  struct Case {
    std::string id, thread;
    bool group;
    std::string from, content, state;  // "" : no row
  } cases[] = {
      {"own", "g1", true, "100", "tôi", ""},
      {"blank", "g1", true, "5", "", ""},
      {"routed", "g1", true, "5", "chào", "pending"},
      {"dm", "5", false, "5", "chào", "done"},
      {"elsewhere", "g9", true, "5", "chào", "done"},
  };
  for (const Case& c : cases) {
    threads_[c.id] = c.thread;
    emit(c.id, c.thread, c.group, c.from, c.content);
  }
  ASSERT_TRUE(eventually([&] {
    for (const Case& c : cases)
      if (state(c.id) != c.state) return false;
    return true;
  }, 60s)) << daemon_->log();
  EXPECT_EQ(rows(), 3);

  // Reported again, a settled message is refused; a pending one still makes one row.
  emit("dm", "5", false, "5", "chào");
  emit("routed", "g1", true, "5", "chào");
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("zca inbox: bỏ tin đã hoàn tất") != std::string::npos; },
                         60s))
      << daemon_->log();
  EXPECT_EQ(rows(), 3);
}

// The library's group messages name no group: the daemon names one from the
// contacts it holds for the account (an earlier run's sync here, as this
// run's has no groups).
TEST_F(ZaloInboxE2E, AGroupMessageIsNamedFromTheGroupsTheDaemonHolds) {
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("zca: đã đồng bộ danh bạ") != std::string::npos; }, 60s))
      << daemon_->log();
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    store::ZaloGroup g;
    g.group_id = "g1";
    g.name = "Nhóm A";
    Error e = store::ZaloContacts(**st).ReplaceZaloContacts("100", {}, {g});
    ASSERT_TRUE(e.ok()) << e.message();
  }
  expectGroupNames({
      {"n1", "g1", true, "Nhóm A"},
      {"n2", "g2", true, ""},   // a group nobody listed
      {"n3", "g1", false, ""},  // a private message is never a group's
  });
}

// A group in the lists the daemon fetched through the slot's bridge is named
// from them first, over the stored contacts, also once the bridge that gave
// them was started again and names none itself (its own names are gone and
// Zalo now fails the group list); the contacts still name a group those
// lists do not hold.
TEST_F(ZaloInboxE2E, AGroupMessageIsNamedFromTheSlotsFetchedGroupsFirst) {
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("zca: đã đồng bộ danh bạ") != std::string::npos; }, 60s))
      << daemon_->log();
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    store::ZaloGroup listed, only_stored;
    listed.group_id = "g1";
    listed.name = "Tên cũ trong danh bạ";
    only_stored.group_id = "g2";
    only_stored.name = "Nhóm Hai";
    Error e = store::ZaloContacts(**st).ReplaceZaloContacts("100", {}, {listed, only_stored});
    ASSERT_TRUE(e.ok()) << e.message();
  }
  auto scenario_is = [&](const json& scenario) {
    test::writeFile(bridgeDir() + "/fakezca-scenario.json.tmp", scenario.dump());
    fs::rename(bridgeDir() + "/fakezca-scenario.json.tmp", bridgeDir() + "/fakezca-scenario.json");
  };
  json scenario = kInboxScenario;
  scenario["groups"] = {{"g1", {{"name", "Nhóm Một"}, {"totalMember", 3}}}};
  scenario_is(scenario);
  auto groups = daemon_->call("GET", "/zalo/zca/groups");
  ASSERT_EQ(groups.status, 200) << groups.body;
  ASSERT_EQ(json::parse(groups.body)["groups"][0]["name"], "Nhóm Một") << groups.body;

  scenario["calls"] = {{"getAllGroups", {{"throw", {{"message", "hết phiên"}}}}}};
  scenario_is(scenario);
  ASSERT_EQ(daemon_->call("POST", "/zalo/zca/stop").status, 204);
  ASSERT_EQ(daemon_->call("POST", "/zalo/zca/start").status, 204);
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("zca: chưa đồng bộ được danh bạ") != std::string::npos; },
                         60s))
      << daemon_->log();
  ASSERT_TRUE(eventually([&] {
    auto r = daemon_->call("GET", "/zalo/zca");
    return r.status == 200 && json::parse(r.body).value("connected", false);
  }, 60s)) << daemon_->log();

  expectGroupNames({{"f1", "g1", true, "Nhóm Một"}, {"f2", "g2", true, "Nhóm Hai"}});
}

// A group no listing named (joined during the run): the bridge asks Zalo for
// it once, and every row of the group, the one stored before the answer too,
// gets its name.
TEST_F(ZaloInboxE2E, AGroupJoinedDuringTheRunIsNamedOnceZaloAnswers) {
  ASSERT_TRUE(eventually([&] { return daemon_->log().find("zca: đã đồng bộ danh bạ") != std::string::npos; }, 60s))
      << daemon_->log();
  json scenario = kInboxScenario;
  scenario["groups"] = {{"g7", {{"groupId", "g7"}, {"name", "Nhóm mới vào"}, {"memberIds", json::array()}}}};
  scenario["calls"] = {{"getAllGroups", {{"result", {{"version", "1"}, {"gridVerMap", json::object()}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", scenario.dump());
  for (const char* id : {"j1", "j2"}) {
    threads_[id] = "g7";
    emit(id, "g7", true, "5", "chào");
  }
  ASSERT_TRUE(eventually([&] {
    return rowField("j1", &store::ZaloInboxMessage::group_name) == "Nhóm mới vào" &&
           rowField("j2", &store::ZaloInboxMessage::group_name) == "Nhóm mới vào";
  }, 60s)) << daemon_->log();
  threads_["j3"] = "g7";
  emit("j3", "g7", true, "5", "chào");
  ASSERT_TRUE(eventually([&] { return rowField("j3", &store::ZaloInboxMessage::group_name) == "Nhóm mới vào"; }, 60s))
      << daemon_->log();
  int asked = 0;
  const std::string calls = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
  for (std::string_view line : split(calls, "\n")) {
    json call = json::parse(std::string(line), nullptr, false);
    if (call.is_object() && call.value("call", "") == "getGroupInfo" && call["args"] == json::array({"g7"})) ++asked;
  }
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tv
