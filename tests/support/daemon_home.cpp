#include "support/daemon_home.h"

#include <filesystem>

#include "base/text.h"
#include "platform/process.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/json_lines.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv::test {

using json = nlohmann::json;

void DaemonHome::SetUp() {
  home_ = tmp_.join("home");
  work_ = tmp_.join("work");
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  installFakeAgent(binDir(), "claude", "claude-code");
  ASSERT_OK(seedHome(home_, {projectRow("demo", work_)}, {"claude-code"}));
}

void DaemonHome::TearDown() {
  daemon_.reset();
  for (pid_t p : agents_) (void)platform::killProcessTree(p);
}

void DaemonHome::startDaemon(const std::vector<std::string>& extra_env) {
  DaemonOptions o;
  o.home = home_;
  o.bin_dir = binDir();
  // Claude Code's data folder (transcripts, .claude.json) of the test, never the user's.
  o.env = {"FAKEAGENT_RECORD=" + recordPath(), "CLAUDE_CONFIG_DIR=" + claudeDir()};
  o.env.insert(o.env.end(), daemon_env_.begin(), daemon_env_.end());
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.output = tmp_.join("daemon-out.txt");
  daemon_ = std::make_unique<Daemon>(o);
  const bool ready = daemon_->ready();
  // Read once it serves: a daemon whose port another process took before
  // its bind was started again on another one.
  port_ = daemon_->port();
  ASSERT_TRUE(ready) << daemon_->startError() << daemonOutput();
  token_ = daemon_->token();
}

std::string DaemonHome::binPath() const { return pathWith(binDir()); }

std::vector<json> DaemonHome::records() const {
  return jsonLines(recordPath());
}

std::string DaemonHome::daemonOutput() const { return readFile(tmp_.join("daemon-out.txt")); }

RawReply DaemonHome::call(const std::string& method, const std::string& path, const std::string& body) const {
  return httpCall(port_, method, path, CallOptions().withBody(body).withToken(token_));
}

json DaemonHome::mcpTool(const std::string& tool, const json& arguments) const {
  json body = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}};
  auto r = httpCall(port_, "POST", "/mcp",
                    CallOptions()
                        .withBody(body.dump())
                        .withToken(token_)
                        .withLimit(std::chrono::seconds(60))
                        .withHeaders({"Content-Type: application/json", "Accept: application/json, text/event-stream"}));
  EXPECT_EQ(r.status, 200) << r.body;
  return json::parse(r.body, nullptr, false);
}

std::string DaemonHome::request(const std::string& method, const std::string& path, const std::string& body) const {
  return requestText(port_, method, path, CallOptions().withBody(body).withToken(token_));
}

void DaemonHome::startWith(const std::string& scenario) {
  const std::string path = tmp_.join("scenario.json");
  writeFile(path, scenario);
  ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKEAGENT_SCENARIO=" + path}));
}

std::string DaemonHome::spawn(const std::string& agent) {
  auto r = call("POST", "/sessions", json{{"project", "demo"}, {"agent", agent}}.dump());
  EXPECT_EQ(r.status, 201) << r.body;
  return spawned(r).value("id", "");
}

json DaemonHome::spawned(const RawReply& r) {
  json s = json::parse(r.body, nullptr, false);
  if (s.is_object() && s.contains("pid")) agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
  return s;
}

json DaemonHome::session(const std::string& sid) const {
  auto r = call("GET", "/sessions");
  if (r.status != 200) return json();
  for (const auto& s : json::parse(r.body))
    if (s["id"] == sid) return s;
  return json();
}

json DaemonHome::startRecord(const std::string& sid) const {
  json found;
  for (const json& r : records())
    if (r.contains("env") && r["env"].value("TELLVANE_SESSION_ID", "") == sid) found = r;
  return found;
}

std::string DaemonHome::hookCapability(const std::string& sid) const {
  json r = startRecord(sid);
  return r.is_object() ? r["env"].value("TELLVANE_STOP_HOOK_TOKEN", "") : "";
}

}  // namespace tv::test
