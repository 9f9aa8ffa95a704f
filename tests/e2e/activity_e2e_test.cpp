// Session activity with the real daemon on a temporary home whose sessions
// are Codex conversations: rollouts written under a temporary CODEX_HOME the
// way Codex writes them. The refusals, the selection and its order, the
// excerpt and its revision, the usage note, the cache and what bypasses it,
// and a client that hangs up in the middle of a request.
#include <openssl/evp.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/sessions.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::tv::test::eventually;

const std::string kLimitConv = "0194a1b2-0000-7000-8000-00000000a001";
const std::string kEarlierConv = "0194a1b2-0000-7000-8000-00000000a002";
const std::string kLongConv = "0194a1b2-0000-7000-8000-00000000a003";

const std::string kLimitReply =
    "Đã chạy   test.\n\tMọi\u3000thứ xanh.\nYou've hit your usage limit. Upgrade to Pro or try again at 5:00 PM.";
const std::string kUsageNote = "You've hit your usage limit. Upgrade to Pro or try again at 5:00 PM.";

std::string activityLine(const std::string& kind, const std::string& text) {
  return json{{"timestamp", "2025-01-02T10:00:01.000Z"},
              {"type", "event_msg"},
              {"payload", {{"type", kind}, {"message", text}}}}
             .dump() +
         "\n";
}

std::string activitySha256(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

class ActivityE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    fs::create_directories(tmp_.join("user"));
    writeRollout(kLimitConv, activityLine("user_message", "chạy test") + activityLine("agent_message", kLimitReply));
    writeRollout(kEarlierConv, activityLine("user_message", "q1") + activityLine("agent_message", "Câu trả lời cũ") +
                                   activityLine("user_message", "q2"));
    writeRollout(kLongConv, activityLine("user_message", "dài") + activityLine("agent_message", longReply()));
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    store::Sessions rows(**st);
    // Every row starts settled: the daemon would take a live one for an
    // orphan and restore it. Tests set other statuses once it serves.
    auto add = [&](const std::string& sid, const std::string& agent, const std::string& conv) {
      store::Session s = test::sessionRow(sid, "demo", "exited");
      s.agent = agent;
      s.cwd = work_;
      s.claude_session_id = conv;
      ASSERT_OK(rows.AddSession(s));
    };
    add("1001", "codex", kLimitConv);
    add("1002", "codex", kEarlierConv);
    add("1003", "codex", kLongConv);
    add("1004", "codex", "");
    add("1011", "aider", "");
    ASSERT_NO_FATAL_FAILURE(startDaemon({"HOME=" + tmp_.join("user"), "CODEX_HOME=" + tmp_.join("codex")}));
  }

  static std::string longReply() {
    std::string out = "Bắt đầu.";
    for (int i = 0; i < 60; ++i) out += "\n  bước " + std::to_string(i) + " xong;";
    return out;
  }

  std::string rolloutPath(const std::string& conv) const {
    return tmp_.join("codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-" + conv + ".jsonl");
  }
  void writeRollout(const std::string& conv, const std::string& lines) { test::writeFile(rolloutPath(conv), lines); }

  // Changes a stored row while the daemon serves (its store is in WAL mode).
  void setStatus(const std::string& sid, const std::string& status) {
    auto db = store::Db::open(home_ + "/tellvane.db", false);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE(eventually([&] {
      return db->execScript("PRAGMA busy_timeout = 5000; UPDATE sessions SET status = '" + status +
                            "' WHERE id = '" + sid + "'")
          .ok();
    }));
  }

  json activity(const std::string& query, int want = 200) {
    auto r = call("GET", "/sessions/activity" + query);
    EXPECT_EQ(r.status, want) << query << ": " << r.body;
    if (want == 200) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    return json::parse(r.body, nullptr, false);
  }

  std::string identity(const std::string& conv) const { return std::string("codex") + '\0' + work_ + '\0' + conv; }
};

TEST_F(ActivityE2E, RefusesZeroOrMoreThanTwelveIdsAndAnswersEmptyForUnknownOnes) {
  const json refusal = {{"error", "Choose between 1 and 12 sessions"}};
  EXPECT_EQ(activity("", 400), refusal);
  EXPECT_EQ(activity("?other=1", 400), refusal);
  std::string thirteen = "?sid=1001";
  for (int i = 0; i < 12; ++i) thirteen += i % 2 ? "&sid=1001" : "&sid=1002";
  EXPECT_EQ(activity(thirteen, 400), refusal);
  std::string twelve = "?sid=1001";
  for (int i = 0; i < 11; ++i) twelve += "&sid=1001";
  EXPECT_EQ(activity(twelve).size(), 1u);
  auto r = call("GET", "/sessions/activity?sid=9999&sid=1234");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
}

TEST_F(ActivityE2E, OneRowPerIdInFirstAppearanceOrderWithExcerptRevisionAndReasons) {
  json rows = activity("?sid=1003&sid=1001&sid=9999&sid=1003&sid=1002&sid=1011&sid=1004&sid=1001");
  ASSERT_EQ(rows.size(), 5u) << rows.dump();
  std::vector<std::string> ids;
  for (const json& row : rows) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1003", "1001", "1002", "1011", "1004"}));

  // Folded to one line; longer than 200 code points: "…" and the last 200.
  const std::string reply = longReply();
  std::string folded;
  for (std::string_view w : fields(reply)) folded += (folded.empty() ? "" : " ") + std::string(w);
  ASSERT_GT(runeCount(folded), 200u);
  EXPECT_EQ(rows[0]["excerpt"], "\u2026" + std::string(lastRunes(folded, 200)));
  EXPECT_EQ(rows[0]["revision"], activitySha256(identity(kLongConv) + '\0' + "dài" + '\0' + longReply()));

  const json& limited = rows[1];
  EXPECT_EQ(limited["excerpt"], "Đã chạy test. Mọi thứ xanh. " + kUsageNote);
  EXPECT_EQ(limited["revision"], activitySha256(identity(kLimitConv) + '\0' + "chạy test" + '\0' + kLimitReply));
  EXPECT_EQ(limited["supported"], true);
  // Not waiting for input: no usage fields at all.
  EXPECT_FALSE(limited.contains("usage_limited"));
  EXPECT_FALSE(limited.contains("usage_note"));
  EXPECT_FALSE(limited.contains("reason"));

  // The last turn has no answer yet: the one before it is digested.
  EXPECT_EQ(rows[2]["excerpt"], "Câu trả lời cũ");
  EXPECT_EQ(rows[2]["revision"],
            activitySha256(identity(kEarlierConv) + '\0' + "q1" + '\0' + "Câu trả lời cũ"));

  EXPECT_EQ(rows[3], (json{{"id", "1011"}, {"reason", "Agent này chưa hỗ trợ xem lời trả lời gần nhất."},
                           {"supported", false}}));
  EXPECT_EQ(rows[4], (json{{"id", "1004"}, {"reason", "Chưa đọc được hội thoại gốc của phiên này."},
                           {"supported", true}}));
  auto raw = call("GET", "/sessions/activity?sid=1011");
  EXPECT_NE(raw.body.find("\"supported\":false"), std::string::npos) << raw.body;
}

TEST_F(ActivityE2E, UsageNoteOnlyForTheLastTurnOfAWaitingSession) {
  setStatus("1001", "waiting-input");
  json row = activity("?sid=1001")[0];
  EXPECT_EQ(row["usage_limited"], true);
  EXPECT_EQ(row["usage_note"], kUsageNote);

  // A later turn without an answer: the limit reply is no longer the last turn.
  writeRollout(kLimitConv, activityLine("user_message", "chạy test") + activityLine("agent_message", kLimitReply) +
                               activityLine("user_message", "tiếp"));
  setStatus("1001", "idle");
  EXPECT_FALSE(activity("?sid=1001")[0].contains("usage_note"));
  setStatus("1001", "waiting-input");
  row = activity("?sid=1001")[0];
  EXPECT_EQ(row["excerpt"], "Đã chạy test. Mọi thứ xanh. " + kUsageNote);
  EXPECT_FALSE(row.contains("usage_limited")) << row.dump();
  EXPECT_FALSE(row.contains("usage_note"));
}

TEST_F(ActivityE2E, CachedRowWithinFifteenSecondsRecomputedAfterAStatusChange) {
  const json first = activity("?sid=1002")[0];
  EXPECT_EQ(first["excerpt"], "Câu trả lời cũ");
  writeRollout(kEarlierConv, activityLine("user_message", "q1") + activityLine("agent_message", "Câu trả lời cũ") +
                                 activityLine("user_message", "q2") + activityLine("agent_message", "Câu trả lời mới"));
  // Same status, same identity: the row of the first request, unchanged.
  EXPECT_EQ(activity("?sid=1002")[0], first);
  setStatus("1002", "failed");
  const json fresh = activity("?sid=1002")[0];
  EXPECT_EQ(fresh["excerpt"], "Câu trả lời mới");
  EXPECT_EQ(fresh["revision"],
            activitySha256(identity(kEarlierConv) + '\0' + "q2" + '\0' + "Câu trả lời mới"));
}

TEST_F(ActivityE2E, AClientThatHangsUpReleasesTheLock) {
  // Large transcripts make each request read for a while.
  std::string big = activityLine("user_message", "q");
  while (big.size() < (4u << 20)) big += activityLine("agent_message", std::string(4000, 'x'));
  for (const std::string& conv : {kLimitConv, kEarlierConv, kLongConv}) writeRollout(conv, big);
  const std::string path = "/sessions/activity?sid=1001&sid=1002&sid=1003&sid=1001";
  for (int i = 0; i < 3; ++i) {
    test::RawConn conn(port_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(request("GET", path, "")));
  }  // each closes at once
  // The next request is served: no hung-up request kept the lock.
  auto r = test::httpCall(port_, "GET", "/sessions/activity?sid=1011",
                          test::CallOptions().withToken(token_).withLimit(30s));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["id"], "1011");
  EXPECT_EQ(daemonOutput().find("handler failed"), std::string::npos) << daemonOutput();
}

}  // namespace
}  // namespace tv
