// A rules save onboards its target sessions on the real daemon with the
// fake Claude Code: the text typed once and its 16-hex mark stored, nothing
// sent again for an identical save, sent again after the core rules changed
// or the agent compacted its context, a session that is not live skipped;
// and a relaunch carrying the standing instruction with the role block.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "zalo/onboarding.h"
#include "zalo/prompt_text.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

// Saving rules makes the daemon type an onboarding text into each live target session and store a
// hash of that text as the session's mark; a later save types again only if the text differs from
// the mark or the mark was emptied. The tests recognise those texts among the agents' recorded
// prompts by this opening sentence, then compare them with the mark and the daemon's log. A second
// path, the relaunch of a session, is checked through the agent's command line instead.
constexpr std::string_view kOpening = "Tao đang dùng mày làm agent xử lý tin nhắn Zalo.";

class ZaloOnboardingE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a
  // session that never becomes idle is reported and its id still returned.
  std::string spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    std::string sid = s.value("id", "");
    EXPECT_TRUE(idle(sid)) << daemonOutput();
    return sid;
  }
  bool idle(const std::string& sid) const {
    return eventually([&] { return session(sid).value("status", "") == "idle"; }, 60s);
  }
  // The onboarding texts the agents took, in order.
  std::vector<std::string> onboardings() const {
    // Records without a prompt are passed over, and the opening may stand anywhere in the prompt,
    // so text placed before it does not hide an onboarding.
    std::vector<std::string> out;
    for (const json& r : records())
      if (r.contains("prompt") && r["prompt"].get<std::string>().find(kOpening) != std::string::npos)
        out.push_back(r["prompt"]);
    return out;
  }
  std::string mark(const std::string& sid) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st.has_value());
    if (!st) return "";
    auto v = store::Settings(**st).Setting("zalo.onboarded." + sid, "<none>");
    return v ? *v : "";
  }
  void saveRules(const json& rules) const {
    auto r = call("PUT", "/zalo/zca/rules", rules.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Counts over all the output so far, so the expected numbers in the tests are running totals and
  // not counts per save.
  size_t logCount(const std::string& line) const {
    const std::string out = daemonOutput();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }
  // The id is derived from the session, "r-9999" for session "9999", so rules for different
  // sessions in one save do not clash. An empty role leaves the key out altogether.
  static json rule(const std::string& sid, const std::string& role = "") {
    json r = {{"id", "r-" + sid}, {"session", sid}, {"all_dm", true}};
    if (!role.empty()) r["role"] = role;
    return r;
  }
};

TEST_F(ZaloOnboardingE2E, ASaveTeachesEachLiveTargetOncePerVersion) {
  const std::string sid = spawnIdle();
  // No session "9999" was spawned, so one save covers both a live target and one that must be
  // skipped.
  saveRules(json::array({rule(sid), rule("9999")}));
  ASSERT_TRUE(eventually([&] { return onboardings().size() == 1; }, 60s)) << daemonOutput();
  // The agent having the text does not yet show that the daemon has finished with it, so the log
  // line is awaited too before the mark is read.
  ASSERT_TRUE(eventually([&] { return logCount("zca: đã gửi hướng dẫn vào session") == 1; }, 60s)) << daemonOutput();
  const std::string text = onboardings()[0];
  // The text contains this daemon's port and the session's own id, so two sessions get different
  // texts and different marks.
  EXPECT_NE(text.find("POST http://127.0.0.1:" + std::to_string(port_) + "/zalo/zca/reply"), std::string::npos);
  EXPECT_NE(text.find("/hooks/zalo/history/" + sid + "?thread="), std::string::npos);
  EXPECT_TRUE(std::regex_match(mark(sid), std::regex("[0-9a-f]{16}"))) << mark(sid);
  // The hash is taken over the prompt exactly as the agent received it, so any change to the text
  // on its way would show here.
  EXPECT_EQ(mark(sid), zalo::zcaOnboardingHash(text));
  EXPECT_EQ(logCount("zca: chưa gửi được hướng dẫn vì session chưa chạy"), 1u);
  EXPECT_NE(daemonOutput().find("sid=9999"), std::string::npos);
  ASSERT_TRUE(idle(sid));

  // The same save again: nothing typed.
  saveRules(json::array({rule(sid), rule("9999")}));
  // Waiting for this line proves that the save was handled; without it the count below could pass
  // before the daemon had acted. Only the live session logs it, hence 1 although the save has two
  // rules.
  ASSERT_TRUE(eventually([&] { return logCount("zca: hướng dẫn không đổi, không gửi lại") == 1; }, 60s))
      << daemonOutput();
  EXPECT_EQ(onboardings().size(), 1u);

  // Other core rules make another text, which is typed and marked.
  auto put = call("PUT", "/zalo/zca/settings", R"({"core_rules":"chỉ nói về giá"})");
  ASSERT_EQ(put.status, 200) << put.body;
  saveRules(json::array({rule(sid)}));
  ASSERT_TRUE(eventually([&] { return onboardings().size() == 2; }, 60s)) << daemonOutput();
  // The core rules close the text, so the new ones must be its very last words.
  EXPECT_TRUE(onboardings()[1].ends_with("chỉ nói về giá")) << onboardings()[1].substr(onboardings()[1].size() - 80);
  // Polled because the text can reach the agent before its mark is stored.
  ASSERT_TRUE(eventually([&] { return mark(sid) == zalo::zcaOnboardingHash(onboardings()[1]); }, 60s));
  ASSERT_TRUE(idle(sid));

  // A compaction empties the mark: the next save teaches again.
  json post = {{"session_id", session(sid).value("claude_session_id", "")}, {"hook_event_name", "PostCompact"},
               {"trigger", "auto"}};
  test::CallOptions o;
  o.body = post.dump();
  o.headers = {"Authorization: Bearer " + hookCapability(sid)};
  ASSERT_EQ(test::httpCall(port_, "POST", "/hooks/claude/postcompact/" + sid, o).status, 204);
  EXPECT_EQ(mark(sid), "");
  saveRules(json::array({rule(sid)}));
  ASSERT_TRUE(eventually([&] { return onboardings().size() == 3; }, 60s)) << daemonOutput();
  // Rules and core rules are unchanged, so the text is identical and the emptied mark alone caused
  // the third sending.
  EXPECT_EQ(onboardings()[2], onboardings()[1]);
}

TEST_F(ZaloOnboardingE2E, ARelaunchCarriesTheStandingInstructionAndRoleBlock) {
  const std::string sid = spawnIdle();
  saveRules(json::array({rule(sid, "bán hàng\nlễ phép")}));
  ASSERT_TRUE(eventually([&] { return !mark(sid).empty(); }, 60s)) << daemonOutput();
  ASSERT_TRUE(idle(sid));
  // The session is ended first so that continuing it launches the agent anew, with a fresh command
  // line to inspect.
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto cont = call("POST", "/sessions/" + sid + "/continue");
  ASSERT_EQ(cont.status, 200) << cont.body;
  ASSERT_TRUE(idle(sid));

  // The expected instruction is built with the zalo functions from a rule holding just the role,
  // so the saved rule's id and all_dm play no part in it.
  zalo::ZcaRule r;
  r.role = "bán hàng\nlễ phép";
  const std::string standing =
      zalo::zcaIntroPrompt("http://127.0.0.1:" + std::to_string(port_), zalo::zcaGroupDetail(r));
  std::string prompt;
  // Polled until a start record has the option with a value after it and that value mentions Zalo.
  // The check on at + 1 keeps a trailing option from being read past the end, and prompt keeps the
  // last value seen for the failure messages.
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> argv = startRecord(sid)["argv"];
    auto at = std::find(argv.begin(), argv.end(), "--append-system-prompt");
    if (at == argv.end() || at + 1 == argv.end()) return false;
    prompt = at[1];
    return prompt.find("TIN ZALO: ") != std::string::npos;
  }));
  EXPECT_NE(prompt.find(standing), std::string::npos) << prompt;
  // The role's line break turns into " · ", so "bán hàng\nlễ phép" appears as "bán hàng · lễ phép"
  // and the block stays on one line.
  EXPECT_NE(prompt.find("NGUYÊN TẮC THƯỜNG TRỰC CỦA PHIÊN NÀY (áp cho mọi lô, không nhắc lại ở từng lô): - Vai trò "
                        "của bạn: bán hàng · lễ phép"),
            std::string::npos)
      << prompt;
  EXPECT_NE(daemonOutput().find("zca: tiêm khối vai vào kênh chỉ dẫn"), std::string::npos);
}

}  // namespace
}  // namespace tv
