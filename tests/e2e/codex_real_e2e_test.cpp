// The real Codex CLI (the pinned npm package, 0.177.3) as the daemon's agent,
// met as a new user meets it: in a folder it does not trust, signed in with
// an API key against a model service, and not signed in at all. The model
// service is the fake provider's Responses API form on loopback (the only
// wire Codex speaks), reached through a provider entry of Codex's own
// config.toml. Codex runs offline on a temporary home: no update check, no
// analytics; the rest of what it fetches at start fails at once without a
// network and Codex goes on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/screen.h"
#include "base/text.h"
#include "platform/pty.h"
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

// The platform's build that npm installed through the package's optional
// dependency, when it is the pinned release.
std::string codexProgram() {
  return test::pinnedNpmProgram({"@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
                                 "@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex"},
                                "0.177.3");
}

class CodexRealE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    const std::string program = codexProgram();
    ASSERT_FALSE(program.empty()) << "run scripts/setup.sh: it installs the npm packages (@openai/codex 0.177.3)";
    std::filesystem::create_directories(binDir());
    std::filesystem::create_symlink(program, binDir() + "/codex");
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting("agent.enabled.codex", "1"));
    ASSERT_OK((*st)->Close());
    user_ = tmp_.join("realhome");
    codex_home_ = tmp_.join("codex");
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(codex_home_);
  }

  // Codex's config.toml: offline, and with `model` its model service at the
  // stand-in (a provider of its own, the key read from OPENAI_API_KEY, over
  // plain HTTP: the stand-in takes no WebSocket).
  void writeConfig(const test::FakeProvider* model) {
    std::string toml = "check_for_update_on_startup = false\n";
    if (model)
      toml += "model_provider = \"standin\"\nmodel = \"fake-model\"\n\n"
              "[model_providers.standin]\nname = \"Loopback stand-in\"\nbase_url = \"" +
              model->base() +
              "/v1\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\nsupports_websockets = false\n";
    // The key Codex writes into its configuration on its first start: a home
    // that has run Codex before has it, and Codex then leaves the file alone.
    toml += "\n[analytics]\nenabled = false\n\n[tui]\nscreen_reader_detection_done = true\n";
    test::writeFile(config(), toml);
  }
  std::string config() const { return codex_home_ + "/config.toml"; }

  void startCodexDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"HOME=" + user_, "CODEX_HOME=" + codex_home_};
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(startDaemon(env));
  }

  std::string spawnCodex() {
    auto r = call("POST", "/sessions", R"({"project":"demo","agent":"codex"})");
    EXPECT_EQ(r.status, 201) << r.body << daemonOutput();
    return spawned(r).value("id", "");
  }

  test::RawReply prompt(const std::string& sid, const std::string& text) {
    return test::httpCall(port_, "POST", "/sessions/" + sid + "/prompt",
                          test::CallOptions().withBody(json{{"text", text}}.dump()).withToken(token_).withLimit(180s));
  }

  std::string transcript(const std::string& sid) const { return test::readFile(home_ + "/logs/" + sid + ".log"); }

  // Codex's own request for the conversation's title, sent beside the first
  // turn (which of the two comes first varies): it quotes the prompt inside
  // its own instructions. Its turn metadata names it.
  static bool titleRequest(const json& req) {
    const json headers = req.value("headers", json::object());
    const json meta = json::parse(headers.value("x-codex-turn-metadata", "{}"), nullptr, false);
    return meta.is_object() && meta.value("thread_source", "") == "thread_title";
  }

  // The user texts of the conversation's requests the model service
  // received, in order (Codex's own context blocks, in angle brackets, and
  // its title requests left out).
  static std::vector<std::string> userTexts(const test::FakeProvider& model) {
    std::vector<std::string> out;
    for (const json& req : model.requests()) {
      if (req.value("path", "") != "/v1/responses" || !req["body"].is_object() || titleRequest(req)) continue;
      for (const json& item : req["body"].value("input", json::array())) {
        if (item.value("role", "") != "user" || !item["content"].is_array()) continue;
        for (const json& c : item["content"]) {
          const std::string text = c.value("text", "");
          if (!text.empty() && text.front() != '<') out.push_back(text);
        }
      }
    }
    return out;
  }

  std::string user_, codex_home_;
};

// Signed in with a key, the model service at the stand-in: a prompt sent the
// moment the session is spawned reaches the model as it was typed, and the
// model's answer streams back in the prompt's reply. Codex marks its state,
// so no ready probe is typed: its screen never says "Unrecognized command".
TEST_F(CodexRealE2E, APromptSentRightAfterTheSpawnReachesTheModelAndItsAnswerStreamsBack) {
  test::FakeProvider model;
  writeConfig(&model);
  const std::string answer = "đáp-lời-từ-mô-hình-thay-thế";
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon({"OPENAI_API_KEY=reply;b64=" + encodeBase64(answer)}));
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());
  const std::string typed = "xin chào từ codex thật";
  auto r = prompt(sid, typed);
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  test::PromptStream s = test::readPromptStream(r.body);
  EXPECT_EQ(s.reason, "idle");
  EXPECT_NE(agent::NormalizeForMatch(s.output).find(agent::NormalizeForMatch(answer)), std::string::npos)
      << s.output.substr(0, 4000);
  EXPECT_EQ(agent::NormalizeForMatch(s.output).find("unrecognizedcommand"), std::string::npos)
      << s.output.substr(0, 4000);
  // The first user text of the conversation is the prompt, whole.
  std::vector<std::string> texts = userTexts(model);
  ASSERT_FALSE(texts.empty()) << test::readFile(model.log()).substr(0, 2000);
  EXPECT_EQ(texts.front(), typed);
  const std::string screen = agent::NormalizeForMatch(transcript(sid));
  EXPECT_EQ(screen.find("unrecognizedcommand"), std::string::npos) << transcript(sid).substr(0, 4000);
  EXPECT_EQ(screen.find("tellvane-ready-probe"), std::string::npos);
  EXPECT_EQ(session(sid).value("status", ""), "idle");
  // With the launch's -c override Codex runs its app server inside the
  // session's process, never the shared background one that would outlive it.
  EXPECT_FALSE(std::filesystem::exists(codex_home_ + "/app-server-daemon/daemon.pid"));
  // Codex's conversation is found from its rollout (the session's tag is in
  // the developer message Codex writes after the rollout's first line): the
  // session's conversation id becomes the rollout's.
  auto rolloutIDs = [&] {
    std::vector<std::string> ids;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(codex_home_ + "/sessions", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("rollout-") && name.ends_with(".jsonl") && name.size() > 42)
        ids.push_back(name.substr(name.size() - 42, 36));
    }
    return ids;
  };
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> ids = rolloutIDs();
    return ids.size() == 1 && session(sid).value("claude_session_id", "") == ids.front();
  }, 60s)) << session(sid).dump() << "\n" << json(rolloutIDs()).dump();
}

// Text typed into Codex's composer through `tellvane attach` and not sent:
// the session's first prompt is refused saying so, and nothing is typed
// after the text (nor a probe, which Codex would take as part of it). Once
// the person has erased it, the prompt reaches the model as it was sent.
TEST_F(CodexRealE2E, ThePersonsUnsentTextInTheComposerIsNotSentWithThePrompt) {
  test::FakeProvider model;
  writeConfig(&model);
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon({"OPENAI_API_KEY=text"}));
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 60s)) << session(sid);
  test::AttachTerminal term(home_, port_, sid, 120, 32);
  ASSERT_TRUE(term);
  // Its screen replayed: the attach has the terminal, no echo of its own.
  ASSERT_TRUE(term.readUntil("shortcuts"));
  ASSERT_TRUE(term.type("DRAFTX2 mine"));
  ASSERT_TRUE(term.readUntil("mine")) << transcript(sid).substr(0, 4000);
  auto r = prompt(sid, "lượt đầu sau bản nháp");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(json::parse(r.body, nullptr, false).value("error", "").find("ô nhập của agent \"codex\" đang có chữ chưa gửi"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(userTexts(model).empty()) << test::readFile(model.log()).substr(0, 2000);
  ASSERT_TRUE(term.type(std::string(12, '\x7f')));
  test::RawReply after;
  ASSERT_TRUE(eventually([&] {
    after = prompt(sid, "lượt đầu sau bản nháp");
    return after.status != 409;
  }, 30s)) << after.body;
  ASSERT_EQ(after.status, 200) << after.body << daemonOutput();
  EXPECT_EQ(test::readPromptStream(after.body).reason, "idle") << after.body;
  std::vector<std::string> texts = userTexts(model);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "lượt đầu sau bản nháp");
  ASSERT_TRUE(term.type("\x1d"));
  EXPECT_TRUE(term.readUntil("[detached from " + sid + "]"));
}

// A key the model service refuses: Codex reconnects five times, then marks
// its turn "error" under "■ unexpected status 401 Unauthorized: …". The
// prompt's answer ends with that failure as not signed in, and the next
// prompt is refused with the same words.
TEST_F(CodexRealE2E, ARefusedKeyEndsThePromptAsNotSignedIn) {
  test::FakeProvider model;
  writeConfig(&model);
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon({"OPENAI_API_KEY=e401"}));
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());
  auto r = prompt(sid, "1. first step");
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  test::PromptStream s = test::readPromptStream(r.body);
  const std::string said = "agent \"codex\" is not signed in (■ unexpected status 401 Unauthorized: invalid api key";
  EXPECT_NE(s.error.find("session " + sid + " ended: " + said), std::string::npos) << r.body.substr(0, 2000);
  EXPECT_EQ(s.reason, "");
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s)) << session(sid);
  EXPECT_TRUE(session(sid).value("credential_failure", false)) << session(sid).dump();
  auto again = prompt(sid, "hello");
  EXPECT_EQ(again.status, 409);
  const std::string refused = json::parse(again.body, nullptr, false).value("error", "");
  EXPECT_TRUE(refused.starts_with("session " + sid + " is not live (exited or orphaned) — spawn a new one: " + said))
      << refused;
}

// A schedule that injects into a Codex session whose key the model service
// refuses: the run fails with Codex's own words for the refused key, and the
// session's row shows the verdict and is ended, as after a prompt's answer.
TEST_F(CodexRealE2E, AScheduleInjectingIntoARefusedKeyFailsWithCodexsWords) {
  test::FakeProvider model;
  writeConfig(&model);
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon({"OPENAI_API_KEY=e401"}));
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; }, 60s)) << session(sid);
  json body = {{"name", "báo cáo sáng"}, {"target_sid", sid},     {"enabled", false},
               {"schedule_kind", "daily"}, {"action_mode", "inject"}, {"at_hour", 9},
               {"at_minute", 0},           {"timezone", "Asia/Ho_Chi_Minh"}, {"prompt", "tóm tắt hôm nay"}};
  auto made = call("POST", "/schedules", body.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string job = json::parse(made.body).value("id", "");
  ASSERT_EQ(call("POST", "/schedules/" + job + "/run").status, 202);
  json run;
  ASSERT_TRUE(eventually([&] {
    auto r = call("GET", "/schedules/" + job + "/runs");
    json runs = r.status == 200 ? json::parse(r.body, nullptr, false).value("runs", json::array()) : json::array();
    if (runs.empty()) return false;
    run = runs[0];
    return run.value("status", "") != "running";
  }, 60s)) << run.dump() << session(sid).dump();
  const std::string line = "■ unexpected status 401 Unauthorized: invalid api key, url: " + model.base() + "/v1/responses";
  EXPECT_EQ(run.value("status", ""), "failed") << run.dump();
  EXPECT_EQ(run.value("error", ""), "không tiêm được prompt: agent \"codex\" is not signed in (" + line +
                                        ") — sign it in, then start a new session")
      << run.dump();
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "exited"; }, 30s)) << session(sid);
  json row = session(sid);
  EXPECT_TRUE(row.value("credential_failure", false)) << row.dump();
  EXPECT_EQ(row.value("credential_note", ""), line) << row.dump();
  // The schedule's prompt was typed and sent.
  std::vector<std::string> texts = userTexts(model);
  ASSERT_FALSE(texts.empty()) << test::readFile(model.log()).substr(0, 2000);
  EXPECT_EQ(texts.front(), "tóm tắt hôm nay");
}

// In a folder Codex does not trust (a Git checkout it has never seen), the
// start-up stands at "Trust this folder?": a prompt sent at once is refused
// naming it, nothing is typed (no probe, no Enter, which would trust the
// folder for good in Codex's config.toml). The person answers in the
// terminal; the next prompt goes through.
TEST_F(CodexRealE2E, AFolderCodexDoesNotTrustTakesNoPromptUntilThePersonAnswersInTheTerminal) {
  test::ProcOptions git;
  git.cwd = work_;
  ASSERT_EQ(test::runProcess({"git", "init", "-q"}, git).exit_code, 0);
  test::FakeProvider model;
  writeConfig(&model);
  const std::string before = test::readFile(config());
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon({"OPENAI_API_KEY=text"}));
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());

  auto r = prompt(sid, "hello");
  EXPECT_EQ(r.status, 409) << r.body << daemonOutput();
  const std::string refused = json::parse(r.body, nullptr, false).value("error", "");
  EXPECT_NE(refused.find("stands at the start-up dialog \"Trust this folder?\" of agent \"codex\""),
            std::string::npos)
      << r.body;
  EXPECT_NE(refused.find("answer it in the session's terminal (tellvane attach " + sid), std::string::npos) << r.body;
  EXPECT_EQ(session(sid).value("status", ""), "waiting-input");
  const std::string screen = agent::NormalizeForMatch(transcript(sid));
  EXPECT_NE(screen.find("trustthisfolder?"), std::string::npos) << transcript(sid).substr(0, 4000);
  EXPECT_EQ(screen.find("tellvane-ready-probe"), std::string::npos);
  EXPECT_EQ(test::readFile(config()), before);
  EXPECT_TRUE(userTexts(model).empty());

  {
    test::AttachTerminal term(home_, port_, sid, 120, 32);
    ASSERT_TRUE(term);
    ASSERT_TRUE(term.readUntil("Trust"));
    // Enter takes the dialog's default, "1. Trust and continue".
    ASSERT_TRUE(term.type("\r"));
    ASSERT_TRUE(term.readUntil("shortcuts")) << transcript(sid).substr(0, 4000);
    ASSERT_TRUE(term.type("\x1d"));
    ASSERT_TRUE(term.readUntil("[detached from " + sid + "]"));
    EXPECT_EQ(term.wait().value_or(99), 0u);
  }
  // Codex kept the person's answer in its configuration.
  EXPECT_NE(test::readFile(config()).find("trust_level = \"trusted\""), std::string::npos) << test::readFile(config());
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") != "running"; }, 60s)) << session(sid);
  auto again = prompt(sid, "sau hộp thoại");
  ASSERT_EQ(again.status, 200) << again.body << daemonOutput();
  EXPECT_EQ(test::readPromptStream(again.body).reason, "idle");
  // The first thing the model was asked (Codex then asks it for a title).
  std::vector<std::string> texts = userTexts(model);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "sau hộp thoại");
}

// No key, no auth.json: Codex shows its sign-in menu, where Enter would
// start a browser sign-in. The session is judged not signed in with Codex's
// own words and ended; nothing is typed into the menu.
TEST_F(CodexRealE2E, NotSignedInTheSessionIsJudgedSoAndTheMenuGetsNoKey) {
  writeConfig(nullptr);
  ASSERT_NO_FATAL_FAILURE(startCodexDaemon());
  const std::string sid = spawnCodex();
  ASSERT_FALSE(sid.empty());
  auto r = prompt(sid, "hello");
  EXPECT_EQ(r.status, 409) << r.body << daemonOutput();
  const std::string refused = json::parse(r.body, nullptr, false).value("error", "");
  EXPECT_NE(refused.find("session " + sid + " ended: agent \"codex\" is not signed in ("), std::string::npos)
      << r.body;
  EXPECT_NE(refused.find("Sign in with ChatGPT"), std::string::npos) << r.body;
  ASSERT_TRUE(eventually([&] {
    const std::string st = session(sid).value("status", "");
    return st == "exited" || st == "failed";
  }, 60s)) << session(sid);
  json row = session(sid);
  EXPECT_TRUE(row.value("credential_failure", false)) << row.dump();
  EXPECT_NE(row.value("credential_note", "").find("Sign in with ChatGPT"), std::string::npos) << row.dump();
  // The menu's own words, and nothing typed into it.
  const std::string screen = agent::NormalizeForMatch(transcript(sid));
  EXPECT_NE(screen.find("signinwithdevicecode"), std::string::npos) << transcript(sid).substr(0, 4000);
  EXPECT_EQ(screen.find("tellvane-ready-probe"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(codex_home_ + "/auth.json"));
}

}  // namespace
}  // namespace tv
