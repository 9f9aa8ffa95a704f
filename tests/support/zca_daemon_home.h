// The fixture of end-to-end tests of the Zalo pipeline: DaemonHome with the
// zca-js stand-in installed where a user's copy goes, the default slot's
// bridge started and logged in, and one idle session of project "demo".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "support/daemon_home.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"

namespace tv::test {

class ZcaDaemonHome : public DaemonHome {
 protected:
  // Call from SetUp: the bridge runs the stand-in with `scenario`.
  void startWithBridge(const nlohmann::json& scenario) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    std::filesystem::create_directories(user_);
    installFakeZca(bridgeDir());
    writeFile(bridgeDir() + "/fakezca-scenario.json", scenario.dump());
    writeFile(bridgeDir() + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
    ASSERT_NO_FATAL_FAILURE(startZca());
    nlohmann::json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sid_ = s.value("id", "");
    ASSERT_TRUE(idle()) << daemonOutput();
  }

  // The daemon, started (again) with the bridge switched on and logged in.
  void startZca() {
    ASSERT_NO_FATAL_FAILURE(startDaemon({"HOME=" + user_, "XDG_CACHE_HOME=" + tmp_.join("cache")}));
    RawReply started = call("POST", "/zalo/zca/start");
    ASSERT_EQ(started.status, 204) << (started.ok ? started.body : "no complete reply") << "\n" << daemonOutput();
    ASSERT_TRUE(connected(true)) << daemonOutput();
  }

  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }
  bool idle() const {
    return eventually([&] { return session(sid_).value("status", "") == "idle"; }, std::chrono::seconds(60));
  }
  // Whether the default slot's bridge reports `want` as its connection.
  bool connected(bool want) const {
    return eventually([&] {
      auto r = call("GET", "/zalo/zca");
      return r.status == 200 && nlohmann::json::parse(r.body).value("connected", false) == want;
    }, std::chrono::seconds(60));
  }
  // Hands the stand-in one control step (written aside, then renamed in).
  void control(const nlohmann::json& step) {
    std::string dir = bridgeDir() + "/fakezca-control";
    std::filesystem::create_directories(dir);
    std::string name = fmt::format("{:06}.json", ++controls_);
    writeFile(dir + "/." + name, step.dump());
    std::filesystem::rename(dir + "/." + name, dir + "/" + name);
  }
  // The batch prompts the agent took, in order.
  std::vector<std::string> batches() const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : records())
      if (r.contains("prompt") && r["prompt"].get<std::string>().find("[Tin gom #L") != std::string::npos)
        out.push_back(r["prompt"]);
    return out;
  }
  std::unique_ptr<store::Store> openStore() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }

  std::string user_ = tmp_.join("user");
  std::string sid_;

 private:
  int controls_ = 0;
};

}  // namespace tv::test
