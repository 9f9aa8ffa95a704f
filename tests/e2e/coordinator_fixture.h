// The fixture of the coordinator's end-to-end tests: stored and live
// sessions, the book as stored, the operator's config save and the agents'
// hook door of the real daemon.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/book.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv::test {

// One refused call of a table: the calling session, the body, the status
// and the error text expected.
struct CoordinatorRefusal {
  const char* name;
  std::string sid;
  nlohmann::json body;
  int status;
  std::string error;
};

// The watcher's tick in these tests' daemons (5 s in the product): the
// deliveries and notices the tests wait for come within a fraction of a
// second.
inline constexpr std::chrono::milliseconds kCoordinatorTestTick{200};
inline std::string coordinatorTestTickEnv() {
  return "TELLVANE_TEST_COORDINATOR_TICK_MS=" + std::to_string(kCoordinatorTestTick.count());
}

class CoordinatorE2E : public DaemonHome {
 protected:
  using json = nlohmann::json;

  CoordinatorE2E() { daemon_env_.push_back(coordinatorTestTickEnv()); }

  // Stored (not live) sessions and settings, written before the daemon starts.
  void seedSession(const std::string& id, Time at = Time::fromUnix(1760000000)) {
    withStore([&](store::Store& st) { ASSERT_OK(store::Sessions(st).AddSession(sessionRow(id, "demo", "exited", at))); });
  }
  void setSetting(const std::string& key, const std::string& value) {
    withStore([&](store::Store& st) { ASSERT_OK(store::Settings(st).SetSetting(key, value)); });
  }
  // The test's own connection to the home's database; the daemon re-reads
  // the book on every call, so a book written here is what it reads next.
  void withStore(const std::function<void(store::Store&)>& fn) {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    fn(**st);
    ASSERT_OK((*st)->Close());
  }
  void writeBook(const json& book) { setSetting(std::string(coord::kCoordinatorsKey), book.dump()); }

  std::string spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    std::string sid = s.value("id", "");
    EXPECT_TRUE(::tv::test::eventually([&] { return session(sid).value("status", "") == "idle"; }, std::chrono::seconds(60))) << daemonOutput();
    return sid;
  }
  json book() const {
    auto r = call("GET", "/coordinators");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  RawReply put(const std::string& sid, const json& body) const {
    return call("PUT", "/coordinators/" + sid, body.dump());
  }
  static json config(int64_t revision, std::vector<std::string> managed, bool enabled = true) {
    return json{{"revision", revision}, {"enabled", enabled},  {"observe_all", false}, {"assign", true},
                {"notify", false},      {"overdue_minutes", 30}, {"managed", managed}};
  }
  RawReply hook(const std::string& method, const std::string& sid, const std::string& action,
                      const std::string& query, const json& body, const std::string& auth = "") const {
    CallOptions o;
    if (method == "POST") o.body = body.dump();
    o.headers = {"Authorization: " + (auth.empty() ? "Bearer " + hookCapability(sid) : auth)};
    return httpCall(port_, method, "/hooks/coordinator/" + sid + "/" + action + (query.empty() ? "" : "?" + query), o);
  }
  RawReply assign(const std::string& coord, const json& body) const {
    return hook("POST", coord, "assign", "", body);
  }
  static std::string error(const RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  static json parsed(const RawReply& r) { return json::parse(r.body, nullptr, false); }

  // The book as stored, to change tasks the delivery would move.
  json storedBook() {
    json out;
    withStore([&](store::Store& st) {
      auto v = store::Settings(st).Setting(coord::kCoordinatorsKey, R"({"configs":[],"tasks":[]})");
      ASSERT_TRUE(v);
      out = json::parse(*v);
    });
    return out;
  }
  void setTaskState(const std::string& id, const std::string& state) {
    json b = storedBook();
    for (json& t : b["tasks"])
      if (t["id"] == id) t["state"] = state;
    writeBook(b);
  }
};

}  // namespace tv::test
