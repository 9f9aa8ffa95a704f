// The real OpenCode (the pinned npm package) as the daemon's agent: spawned
// and prompted at once, with the fake provider's Anthropic form on loopback in
// place of its model service (OpenCode takes the Anthropic provider when a
// key is in its environment), which records the request the model would get.
// OpenCode runs offline on a temporary home: no model catalogue fetch, no
// update check, no plugin or language-server download.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class OpenCodeRealE2E : public test::DaemonHome {};

// The program npm installed: the package's own bin entry once its install
// script has put the platform's build there, else that build itself.
std::string openCodeProgram() {
  const std::string modules = std::string(TV_SOURCE_DIR) + "/node_modules/";
  for (const char* candidate :
       {"opencode-ai/bin/opencode.exe", "opencode-linux-x64/bin/opencode", "opencode-linux-x64-baseline/bin/opencode",
        "opencode-linux-arm64/bin/opencode"}) {
    const std::string path = modules + candidate;
    if (!std::filesystem::exists(path)) continue;
    test::ProcOptions o;
    o.timeout = 60s;
    o.set_env = {"HOME=" + std::filesystem::temp_directory_path().string()};
    test::ProcResult r = test::runProcess({path, "--version"}, o);
    if (r.exit_code == 0 && r.out.find("1.19.5") != std::string::npos) return path;
  }
  return "";
}

TEST_F(OpenCodeRealE2E, APromptSentRightAfterTheSpawnReachesTheModel) {
  const std::string program = openCodeProgram();
  ASSERT_FALSE(program.empty()) << "run scripts/setup.sh: it installs the npm packages (opencode-ai 1.19.5)";
  std::filesystem::create_directories(binDir());
  std::filesystem::create_symlink(program, binDir() + "/opencode");
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting("agent.enabled.opencode", "1"));
    ASSERT_OK((*st)->Close());
  }
  test::FakeProvider model;
  const std::string user = tmp_.join("realhome");
  for (const char* d : {"", "/config", "/data", "/cache", "/state"}) std::filesystem::create_directories(user + d);
  startDaemon({"HOME=" + user, "XDG_CONFIG_HOME=" + user + "/config", "XDG_DATA_HOME=" + user + "/data",
               "XDG_CACHE_HOME=" + user + "/cache", "XDG_STATE_HOME=" + user + "/state",
               "ANTHROPIC_BASE_URL=" + model.base() + "/v1", "ANTHROPIC_API_KEY=text",
               "OPENCODE_DISABLE_MODELS_FETCH=1", "OPENCODE_DISABLE_AUTOUPDATE=1",
               "OPENCODE_DISABLE_DEFAULT_PLUGINS=1", "OPENCODE_DISABLE_LSP_DOWNLOAD=1"});

  auto r = call("POST", "/sessions", R"({"project":"demo","agent":"opencode"})");
  ASSERT_EQ(r.status, 201) << r.body << daemonOutput();
  const std::string sid = spawned(r).value("id", "");
  ASSERT_FALSE(sid.empty());
  // At once: OpenCode has only sent its terminal queries yet.
  const std::string typed = "xin chào từ opencode thật";
  test::RawConn conn(port_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(request("POST", "/sessions/" + sid + "/prompt", json{{"text", typed}}.dump())));
  test::RawReply head = conn.readHeader(90s);
  ASSERT_EQ(head.status, 200) << head.body << "\n--- daemon\n" << daemonOutput();

  // The model's request holds what was typed. The turn goes on after that
  // (the stand-in's answers do not end it); closing the stream ends it.
  auto reached = [&] {
    for (const json& req : model.requests())
      if (req.dump().find(typed) != std::string::npos) return true;
    return false;
  };
  bool seen = false;
  for (auto until = Clock::now() + 120s; !seen && Clock::now() < until;) {
    (void)conn.readChunk(200ms);
    seen = reached();
  }
  EXPECT_TRUE(seen) << test::readFile(model.log()).substr(0, 2000) << "\n--- screen\n"
                    << test::readFile(home_ + "/logs/" + sid + ".log").substr(0, 4000);
}

}  // namespace
}  // namespace tv
