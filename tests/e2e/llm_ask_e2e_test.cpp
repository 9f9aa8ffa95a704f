// The gateway's ask and chat hooks on the real daemon: a live session of the
// fake agent asks with its own hook capability, and the fake provider answers
// as the self-declared OpenAI-compatible base, its scenario named by each key.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/ask.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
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

class LlmAskE2E : public test::DaemonHome {
 protected:
  static void SetUpTestSuite() {
    test::FakeProvider::Options o;
    o.slow_seconds = 70;
    fake_ = new test::FakeProvider(o);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // The daemon with `settings` stored first, one idle session, and the fake
  // provider as the self-declared base with model "fake-model".
  void start(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    if (!settings.empty()) {
      auto st = store::Store::Open(home_ + "/tellvane.db");
      ASSERT_TRUE(st);
      for (const auto& [k, v] : settings) ASSERT_OK(store::Settings(**st).SetSetting(k, v));
      ASSERT_OK((*st)->Close());
    }
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    sid_ = spawnIdle();
    auto r = call("PUT", "/llm/custom", json{{"goc", fake_->base()}, {"model", "fake-model"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    seen_ = fake_->requests().size();
  }
  std::string spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    std::string sid = s.value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return sid;
  }
  std::string addKey(const std::string& key) const {
    auto r = call("PUT", "/llm/key", json{{"ma", "tuychon"}, {"khoa", key}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("bam", "");
  }
  test::RawReply hook(const std::string& method, const std::string& word, const std::string& sid,
                      const std::string& body, const std::string& auth) const {
    test::CallOptions o;
    o.body = body;
    o.limit = 120s;
    if (!auth.empty()) o.headers = {"Authorization: " + auth};
    return test::httpCall(port_, method, "/hooks/llm/" + word + "/" + sid, o);
  }
  test::RawReply ask(const json& body) const { return ask(sid_, body.dump()); }
  test::RawReply ask(const std::string& sid, const std::string& body) const {
    return hook("POST", "ask", sid, body, "Bearer " + hookCapability(sid));
  }
  json chat(const std::string& sid) const {
    auto r = hook("GET", "chat", sid, "", "Bearer " + hookCapability(sid));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static std::string error(const test::RawReply& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
  // The provider requests since the last call.
  std::vector<json> sent() {
    auto all = fake_->requests();
    std::vector<json> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  // The ledger state of a stored key as GET /llm/providers shows it.
  std::string keyState(const std::string& bam) const {
    json all = json::parse(call("GET", "/llm/providers").body, nullptr, false);
    for (const json& p : all["nha"])
      for (const json& k : p["khoa"])
        if (k["bam"] == bam) return k.value("trang", "");
    return "<no key>";
  }
  std::string chatPath(const std::string& sid) const { return home_ + "/yarrowgate/sessions/" + sid + ".json"; }

  static inline test::FakeProvider* fake_ = nullptr;
  std::string sid_;
  size_t seen_ = 0;
};

TEST_F(LlmAskE2E, RefusalsComeBeforeAnyProviderCall) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string cap = "Bearer " + hookCapability(sid_);
  struct Case {
    std::string word, method, sid, body, auth;
    int status;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"ask", "POST", sid_, R"({"hoi":""})", cap, 400, "thiếu trường hoi"},
      {"ask", "POST", sid_, R"({"he":"x"})", cap, 400, "thiếu trường hoi"},
      {"ask", "POST", sid_, "{\"hoi\":", cap, 400, "thân JSON không đọc được: "},
      {"ask", "POST", sid_, R"({"hoi":1})", cap, 400, "thân JSON không đọc được: "},
      {"ask", "POST", sid_, R"({"hoi":"x"})", "Bearer wrong", 401, "invalid llm-ask hook capability"},
      {"ask", "POST", sid_, R"({"hoi":"x"})", "", 401, "invalid llm-ask hook capability"},
      {"ask", "POST", "9999", R"({"hoi":"x"})", cap, 404, "session not found"},
      {"chat", "GET", sid_, "", "Bearer wrong", 401, "invalid llm-chat hook capability"},
      {"chat", "GET", "9999", "", cap, 404, "session not found"},
      {"ask", "POST", sid_, R"({"hoi":" ","bogus":[1]})", cap, 503, std::string(llm::kNoCredentialsText)},
  };
  for (const Case& c : cases) {
    auto r = hook(c.method, c.word, c.sid, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.word << " " << c.body << ": " << r.body;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error(r).starts_with(c.error)) << r.body;
    else
      EXPECT_EQ(error(r), c.error) << c.body;
  }
  // Over the cap.
  auto big = ask(sid_, R"({"hoi":")" + std::string(8u << 20, 'a') + R"("})");
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(error(big).starts_with("thân JSON không đọc được: ")) << error(big);

  // A question of one blank and keys the record lacks: answered.
  addKey("text");
  auto r = ask(sid_, R"({"hoi":" ","bogus":[1]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(LlmAskE2E, StickyFailoverLeavesARefusedKeyAsideAndA502NamesOnlyTheLastFailure) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string refused = addKey("e401"), good = addKey("text");
  auto r = ask({{"hoi", "first"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = sent();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer e401");
  EXPECT_EQ(calls[1]["headers"]["authorization"], "Bearer text");
  EXPECT_EQ(keyState(refused), "khoá bị từ chối");
  EXPECT_EQ(keyState(good), "sẵn");
  EXPECT_NE(daemonOutput().find("llm: khoá hỏng, thử khoá kế"), std::string::npos);

  // The refused key is not tried again.
  ASSERT_EQ(ask({{"hoi", "second"}}).status, 200);
  calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer text");

  // Every key failing: 502 with the last failure only.
  for (const std::string& bam : {refused, good})
    ASSERT_EQ(call("DELETE", "/llm/key", json{{"ma", "tuychon"}, {"bam", bam}}.dump()).status, 200);
  addKey("e429");
  addKey("e503");
  auto failed = ask({{"hoi", "third"}});
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_TRUE(error(failed).starts_with("không nhà nào trả lời: ")) << failed.body;
  EXPECT_NE(error(failed).find("service unavailable"), std::string::npos) << failed.body;
  EXPECT_EQ(error(failed).find("too many requests"), std::string::npos) << failed.body;
  EXPECT_EQ(sent().size(), 2u);
}

// An address written as OpenAI-compatible providers write theirs, "/v1" and
// all, is asked at "/v1/chat/completions", not under a second "/v1".
TEST_F(LlmAskE2E, AnAddressWrittenWithItsV1IsAskedOnceUnderIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = call("PUT", "/llm/custom", json{{"goc", fake_->base() + "/v1/"}, {"model", "fake-model"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  addKey("text");
  auto asked = ask({{"hoi", "xin chào"}});
  EXPECT_EQ(asked.status, 200) << asked.body;
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/chat/completions");
}

// A provider whose refusal repeats the credentials it was sent, as they came,
// written with JSON escapes (deeper than are read, too), or with its first
// character in another encoding: the key reaches neither the log, the listing,
// the check's reply, the agent nor the ledger's account of it replayed by a
// later ask; its fingerprint stands in its place.
TEST_F(LlmAskE2E, AProviderThatEchoesTheKeyLeavesOnlyItsFingerprint) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string secret = "sk-live-A1b2C3d4/E5f6G7h8J9k0";
  // The secret in any form it is echoed in: plain, its tail past the "/",
  // and the \u escape of its "A" that only the every-character form writes.
  const std::string leaks[] = {secret, "E5f6G7h8J9k0", "u0041"};
  for (const std::string form : {"", "u", "all", "slash", "deep", "deeper", "pct", "entity"}) {
    SCOPED_TRACE("esc=" + form);
    const std::string key = "echo;id=" + secret + (form.empty() ? "" : ";esc=" + form);
    const std::string bam = addKey(key);
    ASSERT_EQ(bam, llm::keyFingerprint(key));

    auto asked = ask({{"hoi", "chào"}});
    EXPECT_EQ(asked.status, 502) << asked.body;
    auto checked = call("POST", "/llm/check", json{{"ma", "tuychon"}, {"bam", bam}}.dump());
    ASSERT_EQ(checked.status, 200) << checked.body;
    auto listed = call("GET", "/llm/providers");
    ASSERT_EQ(listed.status, 200);
    auto replayed = ask({{"hoi", "lại"}});
    EXPECT_EQ(replayed.status, 502) << replayed.body;
    ASSERT_EQ(sent().size(), 2u) << "the check and the first ask reached the provider";

    struct Place {
      std::string name, text;
    };
    const Place places[] = {
        {"check reply", checked.body},
        {"ask reply", asked.body},
        {"provider listing", listed.body},
        {"ledger replayed", replayed.body},
        {"daemon.log", test::readFile(home_ + "/daemon.log")},
        {"daemon output", daemonOutput()},
    };
    for (const Place& p : places) {
      SCOPED_TRACE(p.name);
      for (const std::string& leak : leaks) EXPECT_EQ(p.text.find(leak), std::string::npos) << p.text;
    }
    // Escapes go with the key they spell; an encoding the masking does not
    // read keeps its first character's form, and the rest is masked.
    const bool read_whole = form != "deeper" && form != "pct" && form != "entity";
    for (const Place& p : {places[0], places[1], places[2], places[3]}) {
      SCOPED_TRACE(p.name);
      if (read_whole)
        EXPECT_NE(p.text.find("rejected " + bam + " (Authorization: Bearer " + bam), std::string::npos) << p.text;
      else
        EXPECT_NE(p.text.find(bam), std::string::npos) << p.text;
    }
    ASSERT_EQ(call("DELETE", "/llm/key", json{{"ma", "tuychon"}, {"bam", bam}}.dump()).status, 200);
  }
}

TEST_F(LlmAskE2E, AProviderQuotingAnotherStoredKeyLeavesOnlyThatKeysFingerprint) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string other = "sk-other-Q9w8E7r6T5y4U3i2";
  const std::string other_bam = addKey(other);
  for (const char* esc : {"", ";esc=all"}) {
    SCOPED_TRACE(esc);
    const std::string bam = addKey("echo;also=" + other + esc);
    auto checked = call("POST", "/llm/check", json{{"ma", "tuychon"}, {"bam", bam}}.dump());
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_NE(checked.body.find("(also: " + other_bam + ")"), std::string::npos) << checked.body;
    for (const std::string& text : {checked.body, call("GET", "/llm/providers").body,
                                    test::readFile(home_ + "/daemon.log"), daemonOutput()})
      for (const std::string& leak : {other, std::string("Q9w8E7r6T5y4U3i2"), std::string("u0051")})
        EXPECT_EQ(text.find(leak), std::string::npos) << text;
  }
}

TEST_F(LlmAskE2E, ConversationIsSentRecordedShownAndRecalledAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  addKey("text");
  auto r = ask({{"he", "be brief"}, {"hoi", "q1"}, {"viec", "traloi"}, {"tran_ra", 50}});
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = json::parse(r.body);
  EXPECT_EQ(reply, json({{"chu", "xin chào"}, {"nha", "tuychon"}, {"model", "fake-model-reported"},
                         {"vao_tok", 12}, {"ra_tok", 3}}));
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  const json& first = calls[0]["body"];
  EXPECT_EQ(first["model"], "fake-model");
  EXPECT_EQ(first["max_tokens"], 50);
  EXPECT_FALSE(first.value("tools", json::array()).empty()) << first.dump();
  EXPECT_EQ(first["messages"], json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"q1"}])"));

  const std::string form =
      R"({"__yarrow__":1,"model":"fake-model-reported","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"q1"},{"role":"assistant","content":"xin chào"}]})";
  EXPECT_EQ(test::readFile(chatPath(sid_)), form);

  // The next ask carries the history.
  ASSERT_EQ(ask({{"he", "be brief"}, {"hoi", "q2"}}).status, 200);
  calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["messages"],
            json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"q1"},)"
                        R"({"role":"assistant","content":"xin chào"},{"role":"user","content":"q2"}])"));
  const std::string two = test::readFile(chatPath(sid_));

  // An automation ask: no history, no tools, nothing recorded.
  ASSERT_EQ(ask({{"hoi", "background"}, {"tu_dong", true}}).status, 200);
  calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["body"].contains("tools")) << calls[0]["body"].dump();
  EXPECT_EQ(calls[0]["body"]["messages"], json::parse(R"([{"role":"user","content":"background"}])"));
  EXPECT_EQ(test::readFile(chatPath(sid_)), two);

  json shown = chat(sid_);
  EXPECT_EQ(shown, json::parse(R"({"model":"fake-model-reported","luot":[{"vai":"user","chu":"q1"},)"
                               R"({"vai":"assistant","chu":"xin chào"},{"vai":"user","chu":"q2"},)"
                               R"({"vai":"assistant","chu":"xin chào"}]})"));

  // The gateway agent's path was stored at the start, once.
  auto stored = [&] {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    std::string v = st ? store::Settings(**st).Setting("agent.path.yarrowgate", "").value_or("") : "";
    if (st) (void)(*st)->Close();
    return v;
  };
  EXPECT_EQ(stored(), std::filesystem::canonical(test::tellvaneBinary()).string());

  // A daemon that died: the restored session recalls the conversation from its file.
  std::string before = hookCapability(sid_);
  ASSERT_TRUE(daemon_->kill());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(eventually([&] { return hookCapability(sid_) != before && session(sid_).value("status", "") == "idle"; },
                         60s))
      << daemonOutput();
  if (int64_t pid = session(sid_).value("pid", int64_t{0}); pid > 0) agents_.push_back(static_cast<pid_t>(pid));
  seen_ = fake_->requests().size();
  ASSERT_EQ(ask({{"hoi", "q3"}}).status, 200);
  calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"]["messages"].size(), 5u) << calls[0]["body"].dump();
  EXPECT_EQ(calls[0]["body"]["messages"][0], json({{"role", "user"}, {"content", "q1"}}));
  std::string log = test::readFile(home_ + "/daemon.log");
  size_t first_line = log.find("yarrowgate: ghi đường dẫn agent");
  EXPECT_NE(first_line, std::string::npos);
  EXPECT_EQ(log.find("yarrowgate: ghi đường dẫn agent", first_line + 1), std::string::npos) << log;
}

TEST_F(LlmAskE2E, AutomationReplyThroughTheDaemonLeavesNoTrace) {
  ASSERT_NO_FATAL_FAILURE(start());
  addKey("text");
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_TRUE(st);
  llm::NoSubProxy proxy;
  llm::KeyStore keys(home_);
  llm::GatewaySettings settings(**st, proxy);
  llm::AutomationDoor door;
  door.keys = &keys;
  door.settings = &settings;
  door.capability = [this](std::string_view sid) -> std::optional<std::string> {
    if (sid != sid_) return std::nullopt;
    return hookCapability(sid_);
  };
  door.base_url = daemon_->base();
  auto got = llm::askAutomationLLM(background(), &door, sid_, "reply as the page", "a customer asks");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "xin chào");
  auto calls = sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["body"].contains("tools"));
  EXPECT_EQ(calls[0]["body"]["max_tokens"], 600);
  EXPECT_FALSE(std::filesystem::exists(chatPath(sid_)));
  EXPECT_EQ(chat(sid_), json::parse(R"({"model":"","luot":[]})"));
  (void)(*st)->Close();
}

TEST_F(LlmAskE2E, PurgeDeletesTheChatFileBeforeTheRowAndFailsWhenItCannot) {
  ASSERT_NO_FATAL_FAILURE(start());
  addKey("text");
  ASSERT_EQ(ask({{"hoi", "remember me"}}).status, 200);
  ASSERT_TRUE(std::filesystem::exists(chatPath(sid_)));
  auto gone = call("DELETE", "/sessions/" + sid_ + "?purge=1");
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(std::filesystem::exists(chatPath(sid_)));
  EXPECT_TRUE(session(sid_).is_null());

  // A chat file that cannot be deleted: the purge fails with why, the row stays.
  std::string other = spawnIdle();
  std::filesystem::create_directories(chatPath(other) + "/held");
  auto refused = call("DELETE", "/sessions/" + other + "?purge=1");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(error(refused).find(chatPath(other)), std::string::npos) << refused.body;
  EXPECT_FALSE(session(other).is_null());
  std::filesystem::remove_all(chatPath(other));
  EXPECT_EQ(call("DELETE", "/sessions/" + other + "?purge=1").status, 204);
  EXPECT_TRUE(session(other).is_null());
}

TEST_F(LlmAskE2E, PastTheProfilesLimitEveryUntriedKeyTimesOut) {
  ASSERT_NO_FATAL_FAILURE(start({{"llm.profile", "speed"}}));
  std::string slow = addKey("slow"), next = addKey("text");
  auto began = std::chrono::steady_clock::now();
  auto r = ask({{"hoi", "take your time"}});
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(error(r).starts_with("không nhà nào trả lời: quá giờ")) << r.body;
  EXPECT_GE(took, 44s);
  EXPECT_LT(took, 65s);
  EXPECT_EQ(keyState(slow), "quá giờ");
  EXPECT_EQ(keyState(next), "quá giờ");
  // The untried key failed before any request of its own.
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace tv
