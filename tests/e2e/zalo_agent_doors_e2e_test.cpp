// What an agent serving Zalo conversations may reach on the real daemon,
// with the zca-js stand-in as the bridge: the read doors (history, media,
// knowledge, a memory job's material) behind the session's own capability
// and the thread and job access rules, and the moderation delete of the
// reply route with its ledger rows, limits and the bridge's outcomes.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/zalo_history.h"
#include "store/zalo_memory.h"
#include "support/zca_home.h"

namespace tv::zalo_agent_doors_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

class ZaloAgentDoorsE2E : public test::ZcaRuleHome {
 protected:
  void historyLines(const std::string& thread, int n) {
    auto st = openStore();
    for (int i = 1; i <= n; ++i) {
      store::ZaloHistory h;
      h.account_id = "100";
      h.thread_id = thread;
      h.source_msg_id = fmt::format("h{}", i);
      h.role = "user";
      h.who = "Lan";
      h.text = fmt::format("dòng-{:02}", i);
      h.created_at = Time::now().utc();
      ASSERT_OK(store::ZaloHistories(*st).AddZaloHistory(h));
    }
  }
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }
  // The stand-in's answer to deleteMessage; `admin`: whether group g1 lists
  // the bot among its deputies.
  void deleteAnswer(const json& behaviour, bool admin) {
    json s = json::parse(test::readFile(bridgeDir() + "/fakezca-scenario.json"));
    s["calls"]["deleteMessage"] = behaviour;
    s["groups"]["g1"] = {{"groupId", "g1"}, {"name", "Nhóm"}, {"creatorId", "7"},
                         {"adminIds", admin ? json::array({"100"}) : json::array({"8"})}};
    test::writeFile(bridgeDir() + "/fakezca-scenario.json", s.dump());
  }
};

TEST_F(ZaloAgentDoorsE2E, EveryDoorWantsTheSessionsOwnCapability) {
  const std::string wrong = "nope";
  struct Case {
    std::string path;
    std::string label;
  } cases[] = {
      {"/hooks/zalo/history/", "zalo history"},
      {"/hooks/zalo/media/", "zalo media"},
      {"/hooks/kb/query/", "kb query"},
      {"/hooks/zca/material/", "zca memory material"},
  };
  for (const Case& c : cases) {
    auto missing = hook("GET", c.path + "s-nobody?thread=g1");
    EXPECT_EQ(missing.status, 404) << c.path;
    EXPECT_EQ(errorOf(missing), "session not found") << c.path;
    auto bad = hook("GET", c.path + sid_ + "?thread=g1&q=x&job=x", "", &wrong);
    EXPECT_EQ(bad.status, 401) << c.path;
    EXPECT_EQ(errorOf(bad), "invalid " + c.label + " hook capability") << c.path;
  }
}

TEST_F(ZaloAgentDoorsE2E, HistoryAndMediaOfTheSessionsOwnThreads) {
  auto empty = hook("GET", "/hooks/zalo/history/" + sid_ + "?thread=g1");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "Hội thoại này chưa có lượt nào được lưu.");
  EXPECT_EQ(empty.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.header("X-Content-Type-Options"), "nosniff");
  ASSERT_NO_FATAL_FAILURE(historyLines("g1", 12));
  struct Case {
    std::string n;
    int shown;
  } cases[] = {{"3", 3}, {"25", 10}, {"0", 10}, {"-1", 10}, {"abc", 10}, {"", 10}};
  for (const Case& c : cases) {
    auto r = hook("GET", "/hooks/zalo/history/" + sid_ + "?thread=%20g1%20&n=" + c.n);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(fmt::format("[NGỮ CẢNH — {} lượt gần nhất CỦA RIÊNG hội thoại này]", c.shown)),
              std::string::npos)
        << c.n << ": " << r.body;
    EXPECT_NE(r.body.find("Lan: dòng-12\n"), std::string::npos) << c.n;
    EXPECT_NE(r.body.find(fmt::format("Lan: dòng-{:02}\n", 13 - c.shown)), std::string::npos) << c.n;
    EXPECT_EQ(r.body.find(fmt::format("Lan: dòng-{:02}\n", 12 - c.shown)), std::string::npos) << c.n;
  }
  auto media = hook("GET", "/hooks/zalo/media/" + sid_ + "?thread=g1");
  ASSERT_EQ(media.status, 200);
  EXPECT_EQ(media.body, "Hội thoại này không có media nào còn trên đĩa.");

  for (const std::string door : {"history", "media"}) {
    auto blank = hook("GET", "/hooks/zalo/" + door + "/" + sid_ + "?thread=%20");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(errorOf(blank), "thiếu tham số thread");
    auto other = hook("GET", "/hooks/zalo/" + door + "/" + sid_ + "?thread=g2");
    EXPECT_EQ(other.status, 404) << door;
    EXPECT_EQ(errorOf(other), "thread này không thuộc phiên của bạn");
  }
  // A rule that takes every direct message covers any thread.
  json dm = rule();
  dm["id"] = "r2";
  dm["groups"] = json::array();
  dm["all_dm"] = true;
  ASSERT_NO_FATAL_FAILURE(saveRules({rule(), dm}, false));
  ASSERT_NO_FATAL_FAILURE(historyLines("g2", 1));
  auto any = hook("GET", "/hooks/zalo/history/" + sid_ + "?thread=g2");
  ASSERT_EQ(any.status, 200) << any.body;
  EXPECT_NE(any.body.find("Lan: dòng-01\n"), std::string::npos) << any.body;
}

TEST_F(ZaloAgentDoorsE2E, KnowledgeQuestionsAreCutOnACharacterAndLeaveEvidence) {
  auto blank = hook("GET", "/hooks/kb/query/" + sid_ + "?q=%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(errorOf(blank), "thiếu tham số q");
  // 4097 bytes whose last letter takes bytes 4096 and 4097: the cut drops it whole.
  std::string q = "gia%20" + std::string(4091, 'a') + "%C3%A1";
  auto r = hook("GET", "/hooks/kb/query/" + sid_ + "?q=" + q);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body.empty());
  ASSERT_EQ(sql("SELECT count(*) FROM kb_read"), "1");
  EXPECT_NE(sql("SELECT payload FROM kb_read").find("\"channel\":\"query_hook\""), std::string::npos)
      << sql("SELECT payload FROM kb_read");
  EXPECT_NE(sql("SELECT payload FROM kb_read").find("\"delivery\":\"returned\""), std::string::npos);
  // The terms come from a whole last letter: no replacement character.
  EXPECT_EQ(sql("SELECT payload FROM kb_read").find("\\ufffd"), std::string::npos);
}

TEST_F(ZaloAgentDoorsE2E, AMemoryJobsMaterialGoesOnlyToItsStream) {
  std::string job;
  {
    auto st = openStore();
    store::ZaloMemoryEvent ev;
    ev.source_key = "k1";
    ev.project = "demo";
    ev.account_id = "100";
    ev.thread_id = "g9";
    ev.rule_id = "r9";
    ev.sid = sid_;
    ev.lines = {{"user", "Lan", "giá?"}, {"bot", "", "100k"}};
    auto own = store::ZaloMemory(*st).EnqueueZaloMemoryEvent(ev, store::kZaloMemoryClaimAll);
    ASSERT_TRUE(own && own->job);
    job = own->job->id;
    ev.source_key = "k2";
    ev.project = "other";
    ev.sid = "s-gone";
    auto foreign = store::ZaloMemory(*st).EnqueueZaloMemoryEvent(ev, store::kZaloMemoryClaimAll);
    ASSERT_TRUE(foreign && foreign->job);
    auto r = hook("GET", "/hooks/zca/material/" + sid_ + "?job=" + foreign->job->id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(errorOf(r), "không thấy đợt ghi này");
    ASSERT_EQ(logLines("zca: phiên xin material của đợt không thuộc tuyến của nó").size(), 1u) << daemonOutput();
  }
  auto r = hook("GET", "/hooks/zca/material/" + sid_ + "?job=" + job);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "--- Lô nguồn #1 ---\nNGƯỜI DÙNG (Lan): giá?\nBOT: 100k\n");
  auto missing = hook("GET", "/hooks/zca/material/" + sid_ + "?job=zmem-none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "không thấy đợt ghi này");
  auto blank = hook("GET", "/hooks/zca/material/" + sid_ + "?job=");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(errorOf(blank), "thiếu tham số job");
}

TEST_F(ZaloAgentDoorsE2E, DeletesUnderTheirRulesWithALedgerRow) {
  const std::string b = batchFor("m1", "mua bán nick");
  ASSERT_FALSE(b.empty());
  auto del = [&](const json& extra) {
    json body = {{"action", "delete"}};
    body.update(extra);
    return reply(b, body);
  };
  // Without a message id: the candidate list.
  auto list = del(json::object());
  EXPECT_EQ(list.status, 400);
  EXPECT_TRUE(errorOf(list).starts_with("action \"delete\" cần \"msg_id\" của đúng tin muốn xoá. Các tin gần nhất "))
      << errorOf(list);
  EXPECT_NE(errorOf(list).find("- msg_id=m1 · Lan · "), std::string::npos) << errorOf(list);
  EXPECT_NE(errorOf(list).find(" · \"mua bán nick\" (trong lô này)\nGọi lại kèm msg_id và reason."), std::string::npos)
      << errorOf(list);
  // Reasons.
  auto none = del({{"msg_id", "m1"}});
  EXPECT_EQ(none.status, 400);
  auto long_reason = del({{"msg_id", "m1"}, {"reason", std::string(501, 'x')}});
  EXPECT_EQ(long_reason.status, 400);
  EXPECT_EQ(errorOf(long_reason), "\"reason\" dài 501 ký tự; trần 500 — viết ngắn lại, đừng dán nội dung tin");
  auto unknown = del({{"msg_id", "m-none"}, {"reason", "spam"}});
  EXPECT_EQ(unknown.status, 404);

  // Accepted: the ledger row and the bridge call.
  std::string reason;
  for (int i = 0; i < 250; ++i) reason += "ả";  // 500 letters, 750 bytes
  auto ok = del({{"msg_id", "m1"}, {"reason", reason}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json okj = json::parse(ok.body);
  EXPECT_EQ(okj.value("deleted", ""), "m1");
  EXPECT_EQ(okj.value("closed", true), false);
  EXPECT_EQ(sql("SELECT state || '|' || msg_id || '|' || cli_msg_id || '|' || from_uid || '|' || batch_id || '|' || sid "
                "FROM zalo_deletion"),
            "deleted|m1|cm1|5|" + b + "|" + sid_);
  auto again = del({{"msg_id", "m1"}, {"reason", "spam"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "tin này đã được xoá trước đó");
}

TEST_F(ZaloAgentDoorsE2E, EachBridgeOutcomeSettlesItsRowAndTheFourthIsLimited) {
  // Three messages in one batch.
  emit("a1", "một");
  emit("a2", "hai");
  emit("a3", "ba");
  ASSERT_TRUE(eventually([&] { return prompts("[Tin gom #L").size() == 1; }, 60s)) << daemonOutput();
  std::smatch m;
  const std::string prompt = prompts("[Tin gom #L")[0];
  ASSERT_TRUE(std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]")));
  const std::string b = m[1].str();
  ASSERT_TRUE(idle());
  struct Case {
    std::string msg;
    json behaviour;
    bool admin;
    int status;
    std::string state;
    std::string error;
  } cases[] = {
      {"a1", {{"throw", {{"message", "không quyền"}, {"code", 166}}}}, false, 403, "failed",
       "tài khoản bot không phải trưởng hoặc phó nhóm nên Zalo không cho xoá tin của người khác (không quyền (mã "
       "166)); tin vẫn còn"},
      {"a2", {{"result", {{"status", 1}}}}, true, 502, "unknown",
       "Zalo không xác nhận đã xoá (status 1); ĐỪNG gửi câu giải thích; người trực sẽ đối soát sổ xoá"},
      {"a3", {{"throw", {{"message", "lạ"}, {"code", 114}}}}, true, 502, "failed",
       "Zalo từ chối xoá tin (lạ (mã 114)); tin vẫn còn"},
  };
  for (const Case& c : cases) {
    deleteAnswer(c.behaviour, c.admin);
    auto r = reply(b, {{"action", "delete"}, {"msg_id", c.msg}, {"reason", "spam"}});
    EXPECT_EQ(r.status, c.status) << c.msg << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.msg;
    EXPECT_EQ(sql("SELECT state || '|' || error FROM zalo_deletion WHERE msg_id = '" + c.msg + "'"),
              c.state + "|" + c.error)
        << c.msg;
  }
  // Failed attempts count: the fourth in ten minutes is refused with the retry time.
  auto fourth = reply(b, {{"action", "delete"}, {"msg_id", "a1"}, {"reason", "spam"}});
  EXPECT_EQ(fourth.status, 429) << fourth.body;
  EXPECT_TRUE(errorOf(fourth).starts_with("đã chạm trần xoá của hội thoại: 3/3 lượt trong 10m0s; thử lại sau "))
      << errorOf(fourth);
}

TEST_F(ZaloAgentDoorsE2E, ADeleteInAPrivateChatIsRefused) {
  json dm = rule();
  dm["groups"] = json::array();
  dm["all_dm"] = true;
  ASSERT_NO_FATAL_FAILURE(saveRules({dm}, false));
  // A direct chat: type 0.
  control({{"emit", "message"},
           {"args", json::array({{{"type", 0}, {"threadId", "5"},
                                  {"data", {{"msgId", "d1"}, {"cliMsgId", "cd1"}, {"uidFrom", "5"},
                                            {"dName", "Lan"}, {"content", "chào"}}}}})}});
  ASSERT_TRUE(eventually([&] { return prompts("[Tin gom #L").size() == 1; }, 60s)) << daemonOutput();
  std::smatch m;
  const std::string prompt = prompts("[Tin gom #L")[0];
  ASSERT_TRUE(std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]")));
  ASSERT_TRUE(idle());
  auto r = reply(m[1].str(), {{"action", "delete"}, {"msg_id", "d1"}, {"reason", "spam"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "chỉ xoá được tin trong NHÓM: Zalo không cho xoá tin của người khác ở chat riêng");
  EXPECT_EQ(sql("SELECT count(*) FROM zalo_deletion"), "0");
}

}  // namespace
}  // namespace tv::zalo_agent_doors_e2e
