// The real Claude Code (the pinned npm package) against the daemon's hooks:
// run headless with the hook settings the daemon gave a session, against the
// fake provider on loopback in place of its model service, which records the
// request the model would get.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "agent/screen.h"
#include "base/text.h"
#include "platform/pty.h"
#include "support/daemon_home.h"
#include "support/fake_provider.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

// The value after `flag` in a recorded command line; "" when absent.
std::string argAfter(const json& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

// The package's own launcher finds its native program, whether or not its
// install script copied that program over its placeholder.
std::string claudeLauncher() {
  return std::string(TV_SOURCE_DIR) + "/node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs";
}

class ClaudeCodeRealE2E : public test::DaemonHome {
 protected:
  // The daemon, starting the real program as its `claude` against `model`:
  // the program's first run done and its key ("text") taken, the folder
  // trusted by the daemon itself; `settings` its user settings (none when
  // null), `env` more of the daemon's environment.
  void startWithRealClaude(const test::FakeProvider& model, const json& settings = nullptr,
                           const std::vector<std::string>& env = {}) {
    const std::string claude = claudeLauncher();
    ASSERT_TRUE(std::filesystem::exists(claude)) << "run scripts/setup.sh: it installs the npm packages";
    const std::string wrapper = binDir() + "/claude";
    std::filesystem::remove(wrapper);
    test::writeFile(wrapper, "#!/bin/sh\nexec node " + claude + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec);
    std::filesystem::create_directories(claudeDir());
    test::writeFile(claudeDir() + "/.claude.json",
                    json{{"hasCompletedOnboarding", true},
                         {"theme", "dark"},
                         {"customApiKeyResponses", {{"approved", json::array({"text"})}, {"rejected", json::array()}}}}
                        .dump());
    if (!settings.is_null()) test::writeFile(claudeDir() + "/settings.json", settings.dump());
    std::filesystem::create_directories(tmp_.join("realhome"));
    // As root it takes its permission-skipping flag only inside a sandbox.
    std::vector<std::string> all = {"HOME=" + tmp_.join("realhome"), "ANTHROPIC_BASE_URL=" + model.base(),
                                    "ANTHROPIC_API_KEY=text", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                    "DISABLE_AUTOUPDATER=1", "IS_SANDBOX=1"};
    all.insert(all.end(), env.begin(), env.end());
    ASSERT_NO_FATAL_FAILURE(startDaemon(all));
  }
};

// The real program's environment for a headless run against `model`, signed
// in with `key` (the fake provider's scenario).
test::ProcOptions claudeRun(const test::TempDir& tmp, const std::string& cwd, const test::FakeProvider& model,
                            const std::string& key) {
  test::ProcOptions o;
  o.cwd = cwd;
  o.timeout = 180s;
  o.set_env = {"HOME=" + tmp.join("realhome"),
               "CLAUDE_CONFIG_DIR=" + tmp.join("realclaude"),
               "ANTHROPIC_BASE_URL=" + model.base(),
               "ANTHROPIC_API_KEY=" + key,
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
               "DISABLE_AUTOUPDATER=1"};
  o.unset_env = {"CLAUDECODE", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  std::filesystem::create_directories(tmp.join("realhome"));
  return o;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(ClaudeCodeRealE2E, APromptTypedByHandReachesTheModelWithTheSessionsRules) {
  const std::string claude = claudeLauncher();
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
  const std::string prefix = "QUY TẮC PHIÊN: trả lời ngắn", suffix = "NHẮC CUỐI: kiểm tra lại";
  json rules = {{"prompt_prefix", prefix}, {"prompt_prefix_on", true}, {"prompt_suffix", suffix},
                {"prompt_suffix_on", true}, {"remind_every", 0}};
  ASSERT_EQ(call("PATCH", "/sessions/" + sid, rules.dump()).status, 200);

  test::ProcOptions o = claudeRun(tmp_, work_, model, "text");
  o.set_env.insert(o.set_env.end(), {"TELLVANE_SESSION_ID=" + sid,
                                     "TELLVANE_HOST_URL=http://127.0.0.1:" + std::to_string(port_),
                                     "TELLVANE_STOP_HOOK_TOKEN=" + hookCapability(sid)});
  // A short prompt, then a paste longer than what Claude Code passes on as
  // it is beside a prompt (10000 characters): each reaches the model once,
  // with both rules.
  const std::string typed[] = {"xin chào từ claude thật", "dán dài: " + std::string(10100, 'd')};
  std::string conversationFlag = "--session-id";
  for (const std::string& text : typed) {
    SCOPED_TRACE(text.substr(0, 30));
    const size_t seen = model.requests().size();
    test::ProcResult run =
        test::runProcess({"node", claude, "-p", text, "--settings", settings, conversationFlag, conv}, o);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err << "\n--- daemon\n" << daemonOutput();

    // The model's request holds what was typed once and, beside it, the
    // session's rules in full.
    bool typedSeen = false;
    const std::vector<json> requests = model.requests();
    for (size_t i = seen; i < requests.size(); ++i) {
      const std::string body = requests[i].dump();
      if (body.find(text) == std::string::npos) continue;
      typedSeen = true;
      EXPECT_EQ(occurrences(body, text), 1u) << body.substr(0, 4000);
      EXPECT_NE(body.find(prefix), std::string::npos) << body.substr(0, 4000);
      EXPECT_NE(body.find(suffix), std::string::npos) << body.substr(0, 4000);
      EXPECT_EQ(body.find("persisted-output"), std::string::npos) << body.substr(0, 4000);
    }
    EXPECT_TRUE(typedSeen) << test::readFile(model.log()).substr(0, 4000);
    // The next run goes on in the session's conversation.
    conversationFlag = "--resume";
  }
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("đã bọc prompt gõ tay") != std::string::npos; }, 5s))
      << daemonOutput();
}

// A key Anthropic refuses, taken from ANTHROPIC_API_KEY: what the real
// program prints for it, shown by a session, makes it count as signed out.
TEST_F(ClaudeCodeRealE2E, ARefusedKeyLeavesTheSessionSignedOut) {
  const std::string claude = claudeLauncher();
  ASSERT_TRUE(std::filesystem::exists(claude)) << "run scripts/setup.sh: it installs the npm packages";
  test::FakeProvider model;
  test::ProcOptions o = claudeRun(tmp_, work_, model, "e401key");
  o.set_env.push_back("CLAUDE_CODE_MAX_RETRIES=0");
  test::ProcResult run = test::runProcess({"node", claude, "-p", "xin chào"}, o);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string printed = run.out + run.err;
  ASSERT_NE(printed.find("Invalid API key · Fix external API key"), std::string::npos) << printed;

  startDaemon();
  auto r = call("POST", "/sessions", R"({"project":"demo"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string sid = spawned(r)["id"];
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
  const std::string screen = tmp_.join("refused.txt");
  test::writeFile(screen, printed);
  json prompt = {{"text", "::replay " + screen + "\n::quit 1"}};
  (void)call("POST", "/sessions/" + sid + "/prompt", prompt.dump());
  ASSERT_TRUE(eventually([&] { return session(sid).contains("credential_failure"); }, 30s)) << session(sid).dump();
  EXPECT_EQ(session(sid)["credential_failure"], true);
  EXPECT_EQ(session(sid).value("credential_note", ""), "Invalid API key · Fix external API key") << session(sid).dump();
}

// The real program with no credentials at all (no key, no sign-in), in a
// home whose first-run steps are done and whose folder is trusted: headless,
// and answering a prompt typed in its terminal. What it shows, shown by a
// session, makes the session count as signed out.
TEST_F(ClaudeCodeRealE2E, NoCredentialsAtAllLeaveTheSessionSignedOut) {
  const std::string claude = claudeLauncher();
  ASSERT_TRUE(std::filesystem::exists(claude)) << "run scripts/setup.sh: it installs the npm packages";
  test::FakeProvider model;
  test::ProcOptions o = claudeRun(tmp_, work_, model, "");
  std::erase_if(o.set_env, [](const std::string& e) { return e.starts_with("ANTHROPIC_API_KEY="); });
  o.unset_env.push_back("ANTHROPIC_API_KEY");
  std::filesystem::create_directories(tmp_.join("realclaude"));
  test::writeFile(tmp_.join("realclaude/.claude.json"),
                  json{{"hasCompletedOnboarding", true},
                       {"theme", "dark"},
                       {"projects", {{work_, {{"hasTrustDialogAccepted", true}}}}}}
                      .dump());

  test::ProcResult run = test::runProcess({"node", claude, "-p", "xin chào"}, o);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const std::string headless = run.out + run.err;
  ASSERT_NE(headless.find("Not logged in · Please run /login"), std::string::npos) << headless;

  // In its terminal: once it has drawn its prompt and asked what the
  // terminal is (answered as xterm does), a prompt typed there.
  std::vector<std::string> env = o.set_env;
  env.insert(env.end(), {"TERM=xterm-256color", std::string("PATH=") + std::getenv("PATH")});
  auto pty = platform::Pty::Start({"node", claude}, work_, env, 120, 32);
  ASSERT_TRUE(pty) << pty.error().message();
  std::string seen;
  for (const std::string want : {"shift+tab to cycle", "\x1b[c"})
    ASSERT_NE(test::readTerminalUntil(**pty, seen, 0, want).find(want), std::string::npos) << seen;
  ASSERT_TRUE((*pty)->Write("\x1b[?62;22c", 5s).ok());
  const size_t typedAt = seen.size();
  ASSERT_TRUE((*pty)->Write("xin chào", 5s).ok());
  // Its echo puts a cursor move in place of the blank.
  ASSERT_NE(test::readTerminalUntil(**pty, seen, typedAt, "chào").find("chào"), std::string::npos) << seen;
  ASSERT_TRUE((*pty)->Write("\r", 5s).ok());
  const std::string answered = test::readTerminalUntil(**pty, seen, typedAt, "run /login");
  ASSERT_NE(answered.find("Not logged in · Please run /login"), std::string::npos) << answered;
  (void)(*pty)->Close();

  startDaemon();
  // The note is the turn's answer, or the footer drawn under it.
  struct Case {
    std::string name, printed;
    std::vector<std::string> notes;
  };
  for (const Case& c : {Case{"headless", headless, {"Not logged in · Please run /login"}},
                        Case{"in its terminal", answered,
                             {"Not logged in · Please run /login", "Not logged in · run /login"}}}) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/sessions", R"({"project":"demo"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string sid = spawned(r)["id"];
    ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << daemonOutput();
    const std::string screen = tmp_.join("signed-out-" + sid + ".txt");
    test::writeFile(screen, c.printed);
    // The program stays at its prompt after such a turn: the next prompt is
    // refused, and the session ends signed out.
    json prompt = {{"text", "::replay " + screen}};
    (void)call("POST", "/sessions/" + sid + "/prompt", prompt.dump());
    auto next = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"lần nữa"})");
    EXPECT_NE(next.body.find("is not signed in"), std::string::npos) << next.status << " " << next.body;
    ASSERT_TRUE(eventually([&] { return session(sid).contains("credential_failure"); }, 30s)) << session(sid).dump();
    EXPECT_EQ(session(sid)["credential_failure"], true);
    for (const json& rec : records()) EXPECT_NE(rec.value("prompt", ""), "lần nữa") << rec.dump();
    const std::string note = session(sid).value("credential_note", "");
    EXPECT_NE(std::find(c.notes.begin(), c.notes.end(), note), c.notes.end()) << session(sid).dump();
  }
}

// The real program as the daemon's agent, in a home that has not accepted
// its Bypass Permissions warning: the spawn's first prompt is held once the
// start-up watch has judged the warning (the row says so), the person
// accepts it through attach, and a prompt sent at once, while the first
// prompt is still held, reaches the model after it. The first answer quotes
// both dialogs; the conversation continued after a stop redraws it as
// history, which is no dialog: the row reads idle and the next prompt goes
// through.
TEST_F(ClaudeCodeRealE2E, TheBypassWarningAnsweredOnceJudgedAndAConversationQuotingDialogs) {
  test::FakeProvider model;
  // The held first prompt looks seldom whether it may go, so the prompt
  // sent once the warning is accepted comes while it is still held.
  ASSERT_NO_FATAL_FAILURE(startWithRealClaude(model, nullptr, {"TELLVANE_TEST_FIRST_PROMPT_LOOK_MS=4000"}));
  // The first of the model's requests that holds `said`; -1 when none does.
  auto requestWith = [&](const std::string& said) -> int {
    const std::vector<json> requests = model.requests();
    for (size_t i = 0; i < requests.size(); ++i)
      if (requests[i].dump().find(said) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  auto reachedModel = [&](const std::string& said) { return requestWith(said) >= 0; };
  const std::string quoted =
      "It asked \"Trust this folder?\" over \"❯ 1. Yes, I trust this folder\", then \"WARNING: Claude Code running "
      "in Bypass Permissions mode\" over \"2. Yes, I accept\" (Enter to confirm · Esc to cancel).";
  const std::string first = "lượt đầu của claude thật [[fake:reply;b64=" + encodeBase64(quoted) + "]]";
  auto r = call("POST", "/sessions", json{{"project", "demo"}, {"initial_prompt", first}}.dump());
  ASSERT_EQ(r.status, 201) << r.body << daemonOutput();
  const json made = spawned(r);
  const std::string sid = made.value("id", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(made.value("first_prompt", ""), "waiting") << r.body;
  // The start-up watch judges the warning: the first prompt is held.
  ASSERT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "held"; }, 90s))
      << session(sid).dump() << daemonOutput();
  EXPECT_NE(session(sid).value("first_prompt_note", "").find("Bypass Permissions"), std::string::npos)
      << session(sid).dump();
  auto prompt = [&](const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(120s));
  };
  const std::string second = "câu thứ hai [[fake:reply;b64=" + encodeBase64("trả lời thứ hai") + "]]";
  std::future<test::RawReply> next;
  {
    test::AttachTerminal term(home_, port_, sid, 120, 32);
    ASSERT_TRUE(term);
    const std::string transcript = home_ + "/logs/" + sid + ".log";
    ASSERT_TRUE(term.readUntil("accept")) << test::readFile(transcript);
    ASSERT_TRUE(term.type("\x1b[B"));
    ASSERT_TRUE(term.type("\r"));
    ASSERT_TRUE(term.readUntil("agents")) << test::readFile(transcript);
    // Sent at once, while the first prompt is still held.
    next = std::async(std::launch::async, [&] { return prompt(second); });
    ASSERT_TRUE(term.type("\x1d"));
    (void)term.wait();
  }
  ASSERT_TRUE(eventually([&] { return reachedModel("lượt đầu của claude thật"); }, 60s))
      << session(sid).dump() << daemonOutput();
  ASSERT_TRUE(eventually([&] { return session(sid).value("first_prompt", "") == "sent"; }, 30s)) << session(sid).dump();
  test::RawReply answered = next.get();
  ASSERT_EQ(answered.status, 200) << answered.body << daemonOutput();
  // It may have joined the first prompt's turn, which Claude Code queues;
  // it never goes before it.
  EXPECT_TRUE(eventually([&] { return reachedModel("câu thứ hai"); }, 60s)) << daemonOutput();
  EXPECT_LT(requestWith("lượt đầu của claude thật"), requestWith("câu thứ hai"));
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 60s)) << session(sid).dump();

  // Continued: the history quoting both dialogs is redrawn above its prompt.
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s));
  auto c = call("POST", "/sessions/" + sid + "/continue");
  ASSERT_EQ(c.status, 200) << c.body << daemonOutput();
  EXPECT_FALSE(json::parse(c.body).value("fresh", true)) << c.body;
  test::RawReply relaunched;
  relaunched.status = 200;
  relaunched.body = json::parse(c.body)["session"].dump();
  spawned(relaunched);
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") != "running"; }, 60s))
      << session(sid).dump() << daemonOutput();
  EXPECT_EQ(session(sid).value("status", ""), "idle") << session(sid).dump();
  auto third = prompt("câu thứ ba [[fake:reply;b64=" + encodeBase64("trả lời thứ ba") + "]]");
  ASSERT_EQ(third.status, 200) << third.body << daemonOutput();
  EXPECT_TRUE(eventually([&] { return reachedModel("câu thứ ba"); }, 60s)) << daemonOutput();
  EXPECT_EQ(daemonOutput().find("phiên đang đứng ở hộp thoại tin cậy thư mục"), std::string::npos) << daemonOutput();
}

// The real program as the daemon's agent, its model service refusing the
// key at a prompt's first tries (the program retries a 401 three times
// here, ten by default): the answer says at once that the key is refused,
// the session is not ended while the program retries, its fourth try is
// answered, and so is the next prompt. Once the program has given up on a
// key refused at every try, the session ends with the verdict as not signed
// in, and the next prompt is refused with it.
TEST_F(ClaudeCodeRealE2E, ARefusedKeyThatRecoversKeepsTheSessionAndOneGivenUpEndsIt) {
  test::FakeProvider model;
  // The Bypass Permissions warning accepted for good.
  ASSERT_NO_FATAL_FAILURE(startWithRealClaude(model, json{{"skipDangerousModePermissionPrompt", true}},
                                              {"CLAUDE_CODE_MAX_RETRIES=3"}));
  const std::string sid = spawn("claude-code");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 60s))
      << session(sid).dump() << daemonOutput();
  auto prompt = [&](const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(120s));
  };
  const std::string transcript = home_ + "/logs/" + sid + ".log";
  // The line as the screen shows it when read: its wait counts down
  // ("retrying in 3s", then 2s, …) while the program waits to try again.
  auto retrying = [](const std::string& said) {
    const std::string head = "agent \"claude-code\" has its key refused (✻ 401 invalid x-api-key · retrying in ";
    const std::string tail = "s · attempt 3/3) — it is still retrying; once it gives up, sign it in, then start a new "
                             "session";
    if (!said.starts_with(head) || !said.ends_with(tail) || said.size() <= head.size() + tail.size()) return false;
    const std::string secs = said.substr(head.size(), said.size() - head.size() - tail.size());
    return std::all_of(secs.begin(), secs.end(), [](char c) { return c >= '0' && c <= '9'; });
  };

  // Refused three times, answered at the fourth.
  auto first = prompt("lần một [[fake:reply;b64=" + encodeBase64("TRALOI4") + ";refuse=3]]");
  ASSERT_EQ(first.status, 200) << first.body << daemonOutput();
  EXPECT_TRUE(retrying(test::readPromptStream(first.body).error)) << first.body;
  ASSERT_TRUE(eventually([&] { return test::readFile(transcript).find("TRALOI4") != std::string::npos; }, 60s))
      << session(sid).dump() << daemonOutput();
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 30s)) << session(sid).dump();
  EXPECT_FALSE(session(sid).contains("credential_failure")) << session(sid).dump();
  auto next = prompt("lần hai [[fake:reply;b64=" + encodeBase64("TRALOI5") + "]]");
  ASSERT_EQ(next.status, 200) << next.body << daemonOutput();
  test::PromptStream answered = test::readPromptStream(next.body);
  EXPECT_EQ(answered.error, "") << next.body;
  EXPECT_EQ(answered.reason, "idle") << next.body;
  EXPECT_NE(test::readFile(transcript).find("TRALOI5"), std::string::npos);

  // Refused at every try: the program gives up with "Invalid API key".
  auto refused = prompt("lần ba [[fake:e401key]]");
  ASSERT_EQ(refused.status, 200) << refused.body << daemonOutput();
  EXPECT_TRUE(retrying(test::readPromptStream(refused.body).error)) << refused.body;
  ASSERT_TRUE(eventually(
      [&] {
        // Redrawn over cells it already drew, the program moves the cursor
        // past the blanks between words: read the words as the screen does.
        return agent::NormalizeForMatch(test::readFile(transcript)).find("fixexternalapikey") != std::string::npos;
      },
      60s))
      << session(sid).dump();
  // Ended with the verdict once it has given up, with no prompt after.
  const std::string line = "Invalid API key · Fix external API key";
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s)) << session(sid).dump();
  EXPECT_EQ(session(sid).value("credential_note", ""), line) << session(sid).dump();
  auto after = prompt("lần bốn");
  EXPECT_EQ(after.status, 409) << after.body;
  EXPECT_EQ(json::parse(after.body, nullptr, false).value("error", ""),
            "session " + sid + " is not live (exited or orphaned) — spawn a new one: agent \"claude-code\" is not "
            "signed in (" + line + ") — sign it in, then start a new session")
      << after.body;
  for (const json& req : model.requests()) EXPECT_EQ(req.dump().find("lần bốn"), std::string::npos);
}

// A spawn's first prompt on a key the model service refuses at every try:
// once the program has given up, the session is ended with the verdict its
// row shows, as after a prompt's answer; the row is not left running.
TEST_F(ClaudeCodeRealE2E, AFirstPromptOnARefusedKeyEndsTheSessionOnceTheProgramGivesUp) {
  test::FakeProvider model;
  ASSERT_NO_FATAL_FAILURE(startWithRealClaude(model, json{{"skipDangerousModePermissionPrompt", true}},
                                              {"CLAUDE_CODE_MAX_RETRIES=1"}));
  auto r = call("POST", "/sessions",
                json{{"project", "demo"}, {"agent", "claude-code"}, {"initial_prompt", "lượt đầu [[fake:e401key]]"}}
                    .dump());
  ASSERT_EQ(r.status, 201) << r.body << daemonOutput();
  const std::string sid = spawned(r).value("id", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 60s))
      << session(sid).dump() << test::readFile(home_ + "/logs/" + sid + ".log").substr(0, 4000);
  json row = session(sid);
  EXPECT_TRUE(row.value("credential_failure", false)) << row.dump();
  EXPECT_EQ(row.value("credential_note", ""), "Invalid API key · Fix external API key") << row.dump();
  EXPECT_EQ(row.value("first_prompt", ""), "sent") << row.dump();
  bool asked = false;
  for (const json& req : model.requests()) asked = asked || req.dump().find("lượt đầu") != std::string::npos;
  EXPECT_TRUE(asked) << test::readFile(model.log()).substr(0, 2000);
}

// Text typed into Claude Code's input box through `tellvane attach`, past
// its start-up, and not sent: a prompt over HTTP is refused saying so, and
// the model gets nothing of it; erased by the person, the next prompt
// reaches the model alone.
TEST_F(ClaudeCodeRealE2E, ThePersonsUnsentTextInTheInputBoxIsNotSentWithAPrompt) {
  test::FakeProvider model;
  ASSERT_NO_FATAL_FAILURE(startWithRealClaude(model));
  const std::string sid = spawn("claude-code");
  const std::string transcript = home_ + "/logs/" + sid + ".log";
  test::AttachTerminal term(home_, port_, sid, 120, 32);
  ASSERT_TRUE(term);
  ASSERT_TRUE(term.readUntil("accept")) << test::readFile(transcript);
  ASSERT_TRUE(term.type("\x1b[B"));
  ASSERT_TRUE(term.type("\r"));
  ASSERT_TRUE(term.readUntil("agents")) << test::readFile(transcript);
  ASSERT_TRUE(term.type("HANDPARTY half"));
  ASSERT_TRUE(term.readUntil("half")) << test::readFile(transcript);
  auto prompt = [&](const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(120s));
  };
  const std::string sent = "APIY prompt [[fake:reply;b64=" + encodeBase64("đã nhận") + "]]";
  auto refused = prompt(sent);
  EXPECT_EQ(refused.status, 409) << refused.body << daemonOutput();
  EXPECT_NE(json::parse(refused.body, nullptr, false).value("error", "").find(
                "ô nhập của agent \"claude-code\" đang có chữ chưa gửi"),
            std::string::npos)
      << refused.body;
  auto modelGot = [&](const std::string& said) {
    for (const json& req : model.requests())
      if (req.dump().find(said) != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(modelGot("APIY"));
  EXPECT_FALSE(modelGot("HANDPARTY"));

  ASSERT_TRUE(term.type(std::string(14, '\x7f')));
  test::RawReply after;
  ASSERT_TRUE(eventually([&] {
    after = prompt(sent);
    return after.status != 409;
  }, 30s)) << after.body;
  ASSERT_EQ(after.status, 200) << after.body << daemonOutput();
  EXPECT_TRUE(eventually([&] { return modelGot("APIY prompt"); }, 60s)) << daemonOutput();
  EXPECT_FALSE(modelGot("HANDPARTY"));
  ASSERT_TRUE(term.type("\x1d"));
  EXPECT_TRUE(term.readUntil("[detached from " + sid + "]"));
}

}  // namespace
}  // namespace tv
