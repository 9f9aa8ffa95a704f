// The fixture of end-to-end tests that drive sessions: a temporary home with
// project "demo" (its folder `work`) and claude-code enabled, the fake agent
// installed as `claude` in a bin folder, and the real daemon started on it
// on request. Every agent a test records with spawned() is killed at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tv::test {

class DaemonHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (or starts again) the daemon with daemon_env_ and `extra_env` and
  // waits until it serves; the fake agents it starts append to recordPath().
  void startDaemon(const std::vector<std::string>& extra_env = {});
  // The same, the fake agents it starts playing `scenario` (a scenario
  // file's JSON, FAKEAGENT_SCENARIO), written to tmp_.join("scenario.json"),
  // which a test may write again for the agents it spawns later.
  void startWith(const std::string& scenario);

  std::string binDir() const { return tmp_.join("bin"); }
  std::string binPath() const;
  // CLAUDE_CONFIG_DIR of the daemon and its agents.
  std::string claudeDir() const { return tmp_.join("claude"); }
  // One JSON line per agent start (argv, env) and per prompt it took.
  std::string recordPath() const { return tmp_.join("agents.jsonl"); }
  std::vector<nlohmann::json> records() const;
  std::string daemonOutput() const;

  // One call with the daemon's token.
  RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const;
  // One MCP tools/call of `tool` with `arguments`, as a client posts it to
  // /mcp; the reply's JSON-RPC object (null when it is none).
  nlohmann::json mcpTool(const std::string& tool, const nlohmann::json& arguments) const;
  // The request text of such a call, for a connection the test keeps open.
  std::string request(const std::string& method, const std::string& path, const std::string& body) const;

  // Records the agent of a spawn reply's session for the clean-up; the session.
  nlohmann::json spawned(const RawReply& r);
  // Spawns a session of `agent` in the seeded project "demo" (201 expected);
  // its id.
  std::string spawn(const std::string& agent);
  // The session `sid` as GET /sessions lists it; null when it is not listed.
  nlohmann::json session(const std::string& sid) const;
  // The newest start record of the agent of `sid` (argv and environment),
  // found by the session id in its environment; null before it is recorded.
  nlohmann::json startRecord(const std::string& sid) const;
  // The hook capability that launch was given ("" before it is recorded).
  std::string hookCapability(const std::string& sid) const;

  TempDir tmp_;
  std::string home_, work_, token_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::vector<pid_t> agents_;
  // NAME=value entries every start of the fixture's daemon gets, such as the
  // shortened timers of base/timer_seam.h (TELLVANE_TEST_<NAME>_MS).
  std::vector<std::string> daemon_env_;
};

}  // namespace tv::test
