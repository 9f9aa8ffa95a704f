// The real Claude Code (the pinned npm package) against the daemon's hooks:
// run headless with the hook settings the daemon gave a session, against the
// fake provider on loopback in place of its model service, which records the
// request the model would get.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/daemon_home.h"
#include "support/fake_provider.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class ClaudeCodeRealE2E : public test::DaemonHome {};

// The value after `flag` in a recorded command line; "" when absent.
std::string argAfter(const json& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

TEST_F(ClaudeCodeRealE2E, APromptTypedByHandReachesTheModelWithTheSessionsRules) {
  // The package's own launcher finds its native program, whether or not its
  // install script copied that program over its placeholder.
  const std::string claude = std::string(TV_SOURCE_DIR) + "/node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs";
  ASSERT_TRUE(std::filesystem::exists(claude)) << "run scripts/setup.sh: it installs the npm packages";
  test::FakeProvider model;
  startDaemon();

  // A session of the fake agent gives the hook settings, the conversation id
  // and the capability the real program is run with.
  auto r = call("POST", "/sessions", R"({"project":"demo"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string sid = spawned(r)["id"];
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  const json start = startRecord(sid);
  ASSERT_TRUE(start.is_object());
  const std::string settings = argAfter(start["argv"], "--settings");
  const std::string conv = argAfter(start["argv"], "--session-id");
  ASSERT_FALSE(settings.empty()) << start.dump();
  ASSERT_FALSE(conv.empty()) << start.dump();
  json rules = {{"prompt_prefix", "QUY TẮC PHIÊN: trả lời ngắn"}, {"prompt_prefix_on", true}, {"remind_every", 0}};
  ASSERT_EQ(call("PATCH", "/sessions/" + sid, rules.dump()).status, 200);

  test::ProcOptions o;
  o.cwd = work_;
  o.timeout = 180s;
  o.set_env = {"HOME=" + tmp_.join("realhome"),
               "CLAUDE_CONFIG_DIR=" + tmp_.join("realclaude"),
               "ANTHROPIC_BASE_URL=" + model.base(),
               "ANTHROPIC_API_KEY=text",
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
               "DISABLE_AUTOUPDATER=1",
               "TELLVANE_SESSION_ID=" + sid,
               "TELLVANE_HOST_URL=http://127.0.0.1:" + std::to_string(port_),
               "TELLVANE_STOP_HOOK_TOKEN=" + hookCapability(sid)};
  o.unset_env = {"CLAUDECODE", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  std::filesystem::create_directories(tmp_.join("realhome"));
  const std::string typed = "xin chào từ claude thật";
  test::ProcResult run =
      test::runProcess({"node", claude, "-p", typed, "--settings", settings, "--session-id", conv}, o);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << "\n--- daemon\n" << daemonOutput();

  // The model's request holds what was typed and, beside it, the session's rules.
  bool typedSeen = false, rulesSeen = false;
  for (const json& req : model.requests()) {
    const std::string body = req.dump();
    if (body.find(typed) == std::string::npos) continue;
    typedSeen = true;
    if (body.find("QUY TẮC PHIÊN: trả lời ngắn") != std::string::npos) rulesSeen = true;
  }
  EXPECT_TRUE(typedSeen) << test::readFile(model.log()).substr(0, 4000);
  EXPECT_TRUE(rulesSeen) << test::readFile(model.log()).substr(0, 4000);
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("đã bọc prompt gõ tay") != std::string::npos; }, 5s))
      << daemonOutput();
}

}  // namespace
}  // namespace tv
