// Zalo batches typed into a session of the fake Claude Code on the real
// daemon, with the zca-js stand-in as the account's bridge: a batch for an
// idle session is a turn of its own and a second one goes into that turn,
// neighbouring messages gather into one batch, 21 messages into 20 and 1,
// the onboarding preface returns after a compaction emptied the mark, and
// the rule's "before" hook may drop a batch or lose its id line.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/office.h"
#include "store/operations.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "support/zca_daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv::zalo_delivery_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

constexpr std::string_view kOpening = "Tao đang dùng mày làm agent xử lý tin nhắn Zalo.";

const json kScenario = {{"ownId", "100"},
                        {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
                        {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}};

class ZaloDeliveryE2E : public test::ZcaDaemonHome {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startWithBridge(kScenario)); }

  // Saves the one rule for group g1 (`extra` merged in) and waits for the
  // session to be onboarded and idle again.
  void saveRule(const json& extra = json::object()) {
    json r = {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", sid_}, {"debounce_sec", 2}};
    r.update(extra);
    auto saved = call("PUT", "/zalo/zca/rules", json::array({r}).dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_TRUE(eventually([&] { return !mark().empty(); }, 60s)) << daemonOutput();
    ASSERT_TRUE(idle());
  }
  void emit(const std::string& id, const std::string& content, const std::string& thread = "g1") {
    control({{"emit", "message"},
             {"args", json::array({{{"type", 1}, {"threadId", thread},
                                    {"data", {{"msgId", id}, {"uidFrom", "5"}, {"dName", "Lan"},
                                              {"content", content}}}}})}});
  }
  static std::string batchID(const std::string& prompt) {
    std::smatch m;
    return std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]")) ? m[1].str() : "";
  }
  std::string mark() const {
    auto st = openStore();
    auto v = store::Settings(*st).Setting("zalo.onboarded." + sid_, "");
    return v ? *v : "";
  }
  std::vector<std::string> logLines(const std::string& msg) const {
    std::vector<std::string> out;
    const std::string text = daemonOutput();
    for (std::string_view line : split(text, "\n"))
      if (line.find("msg=\"" + msg + "\"") != std::string_view::npos) out.emplace_back(line);
    return out;
  }
  // Emits one message with `content` and waits for the operation of the
  // batch it makes to fail: that operation's last error ("" when it did not).
  std::string failedBatchError(const std::string& msgId, const std::string& content) {
    emit(msgId, content);
    if (!eventually([&] { return batches().size() == 1; }, 60s)) return "";
    const std::string id = batchID(batches()[0]);
    auto op = [&] {
      auto st = openStore();
      return store::Operations(*st).Operation(store::OperationID("zalo_batch", id));
    };
    if (!eventually([&] {
          auto o = op();
          return o && o->state == "failed";
        }, 60s))
      return "";
    return op()->last_error;
  }
  static int64_t attr(const std::string& line, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" " + key + "=([0-9]+)"))) return -1;
    return std::stoll(m[1].str());
  }

};

TEST_F(ZaloDeliveryE2E, AnIdleSessionTakesABatchAsATurnAndASecondOneIntoIt) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  const std::string go = tmp_.join("go");
  emit("m1", "hỏi giá\n::wait-file " + go + " 90");
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }, 60s)) << daemonOutput();
  const std::string first = batches()[0];
  const std::string id = batchID(first);
  ASSERT_FALSE(id.empty()) << first;
  EXPECT_EQ(first.rfind("[Tin gom #" + id + "]\n### BỐI CẢNH NHÓM HIỆN TẠI: ", 0), 0u) << first;
  EXPECT_NE(first.find("Thành viên Lan (Zalo User ID: 5) trong "), std::string::npos) << first;
  EXPECT_NE(first.find("vừa gửi tin nhắn mới, nội dung là:\n---\nhỏi giá\n::wait-file"), std::string::npos) << first;
  EXPECT_NE(first.find("(⚙ Trả lời lô này: action 'reply' kèm batch_id=\"" + id + "\""), std::string::npos) << first;
  EXPECT_EQ(first.find(kOpening), std::string::npos) << "the save already onboarded the session";

  // The INFO line's length is the sum of its parts.
  auto pumped = logLines("zca: bơm lô vào session");
  ASSERT_EQ(pumped.size(), 1u) << daemonOutput();
  EXPECT_EQ(attr(pumped[0], "dai"), attr(pumped[0], "khung") + attr(pumped[0], "lich_su") + attr(pumped[0], "tri_thuc"))
      << pumped[0];
  EXPECT_EQ(attr(pumped[0], "dai"), static_cast<int64_t>(first.size()));

  // The turn waits for the file: the next batch is typed into it.
  emit("m2", "còn hàng không");
  ASSERT_TRUE(eventually([&] { return logLines("zca: bơm lô vào session").size() == 2; }, 60s)) << daemonOutput();
  test::writeFile(go, "");
  ASSERT_TRUE(eventually([&] { return batches().size() == 2; }, 60s)) << daemonOutput();
  EXPECT_NE(batches()[1].find("còn hàng không"), std::string::npos);
  EXPECT_NE(batchID(batches()[1]), id);
  // Only one turn of its own was pumped: the second was an injection.
  EXPECT_EQ(daemonOutput().find("zca: chưa bơm được lô"), std::string::npos) << daemonOutput();

  // Once the turn ended the first batch is open, with its operation running.
  ASSERT_TRUE(eventually([&] {
    auto st = openStore();
    auto op = store::Operations(*st).Operation(store::OperationID("zalo_batch", id));
    return op && op->state == "running";
  }, 60s)) << daemonOutput();
  auto st = openStore();
  auto row = store::ZaloBatches(*st).ZaloBatch(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "open");
  EXPECT_EQ(row->sid, sid_);
  EXPECT_EQ(row->msg_ids, std::vector<std::string>{"m1"});
  auto inbox = store::ZaloInbox(*st).ZaloInboxMessageFor("100", "g1", "m1");
  ASSERT_TRUE(inbox && *inbox);
  EXPECT_EQ((*inbox)->state, "pending");
  // The transcript shows the batch typed in.
  EXPECT_NE(test::readFile(home_ + "/logs/" + sid_ + ".log").find("[Tin gom #L"), std::string::npos);
  // The office journal has one receipt per delivered batch, towards the session, in the sender's words.
  auto page = store::Office(*st).ListOfficeEvents(0, 1024);
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> received;
  for (const store::OfficeEvent& ev : page->events)
    if (ev.kind == "zalo_received" && ev.to.sid == sid_) received.push_back(ev.speech);
  ASSERT_EQ(received.size(), 2u) << daemonOutput();
  EXPECT_TRUE(received[0].starts_with("Lan: hỏi giá")) << received[0];
  EXPECT_EQ(received[1], "Lan: còn hàng không");
}

TEST_F(ZaloDeliveryE2E, NeighbouringMessagesGatherAndTwentyOneMakeTwoBatches) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  emit("a1", "một");
  std::this_thread::sleep_for(500ms);
  emit("a2", "hai");
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }, 60s)) << daemonOutput();
  EXPECT_NE(batches()[0].find("---\nmột\nhai\n---"), std::string::npos) << batches()[0];
  ASSERT_TRUE(idle());

  for (int i = 1; i <= 21; ++i) emit(fmt::format("b{}", i), fmt::format("tin-{:02}", i));
  ASSERT_TRUE(eventually([&] { return batches().size() == 3; }, 90s)) << daemonOutput();
  std::vector<std::string> got = batches();
  std::string big, small;
  for (size_t i = 1; i < got.size(); ++i) (got[i].find("tin-01") != std::string::npos ? big : small) = got[i];
  ASSERT_FALSE(big.empty());
  ASSERT_FALSE(small.empty());
  for (int i = 1; i <= 20; ++i) EXPECT_NE(big.find(fmt::format("tin-{:02}", i)), std::string::npos) << i;
  EXPECT_EQ(big.find("tin-21"), std::string::npos);
  EXPECT_NE(small.find("---\ntin-21\n---"), std::string::npos) << small;
  auto st = openStore();
  auto row = store::ZaloBatches(*st).ZaloBatch(batchID(big));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->msg_ids.size(), 20u);
}

TEST_F(ZaloDeliveryE2E, AnEmptiedMarkBringsThePrefaceBackWithTheNextBatch) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  const std::string onboarded = mark();
  json post = {{"session_id", session(sid_).value("claude_session_id", "")}, {"hook_event_name", "PostCompact"},
               {"trigger", "auto"}};
  test::CallOptions o;
  o.body = post.dump();
  o.headers = {"Authorization: Bearer " + hookCapability(sid_)};
  ASSERT_EQ(test::httpCall(port_, "POST", "/hooks/claude/postcompact/" + sid_, o).status, 204);
  ASSERT_EQ(mark(), "");
  emit("c1", "alo");
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }, 60s)) << daemonOutput();
  const std::string prompt = batches()[0];
  EXPECT_EQ(prompt.rfind(kOpening, 0), 0u) << prompt.substr(0, 120);
  EXPECT_NE(prompt.find("\n\n--- LÔ ZALO ĐẦU TIÊN CẦN XỬ LÝ NGAY ---\n\n[Tin gom #L"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return mark() == onboarded; }, 60s)) << daemonOutput();
}

TEST_F(ZaloDeliveryE2E, TheBeforeHookMayDropABatchOrLoseItsIdLine) {
  const std::string script =
      "def before(payload):\n"
      "    text = payload['batch']['messages'][0]['text']\n"
      "    if 'bỏ' in text:\n"
      "        return ''\n"
      "    return 'CHỈ CÒN: ' + text\n";
  const std::string hook = home_ + "/zalo-hooks/before.py";
  fs::create_directories(home_ + "/zalo-hooks");
  ::chmod((home_ + "/zalo-hooks").c_str(), 0700);
  test::writeFile(hook, script);
  ::chmod(hook.c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(saveRule({{"filter_script", hook}}));
  emit("h1", "bỏ đi");
  ASSERT_TRUE(eventually([&] { return !logLines("zca hook: before bỏ lô").empty(); }, 60s)) << daemonOutput();
  emit("h2", "giữ lại", "g1");
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }, 60s)) << daemonOutput();
  const std::string id = batchID(batches()[0]);
  EXPECT_EQ(batches()[0], "[Tin gom #" + id + "]\nCHỈ CÒN: giữ lại");
  ASSERT_EQ(logLines("zca hook: before làm mất mã lô, đã chèn lại").size(), 1u);

  auto st = openStore();
  auto dropped = store::ZaloInbox(*st).ZaloInboxMessageFor("100", "g1", "h1");
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ((*dropped)->state, "done");
  std::smatch m;
  std::string line = logLines("zca hook: before bỏ lô")[0];
  ASSERT_TRUE(std::regex_search(line, m, std::regex(" lo=(L[0-9a-f]{32})")));
  auto op = store::Operations(*st).Operation(store::OperationID("zalo_batch", m[1].str()));
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->state, "completed");
  EXPECT_EQ(op->outcome, "no_reply");
}

// A batch whose turn stops at a question, the agent sending no Stop hook
// until it is answered: the question on screen ends the delivery as a
// failed one and the session waits for input.
TEST_F(ZaloDeliveryE2E, ABatchThatStopsAtAQuestionFailsAndTheSessionWaitsForInput) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  EXPECT_EQ(failedBatchError("q1", "xóa giúp\n::ask"), "agent đang chờ người dùng trả lời") << daemonOutput();
  EXPECT_EQ(session(sid_)["status"], "waiting-input");
  bool logged = false;
  for (const std::string& line : logLines("zca: bơm lô vào session"))
    logged = logged || line.find("agent đang chờ người dùng trả lời") != std::string::npos;
  EXPECT_TRUE(logged) << daemonOutput();
}

// A batch whose turn the agent could not answer (Claude Code retrying a
// refused key, as it drew it): the delivery fails with the agent's words,
// long before the agent's turn limit, and the batch is not done.
TEST_F(ZaloDeliveryE2E, ABatchItsAgentCouldNotAnswerFailsWithItsWords) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  EXPECT_EQ(failedBatchError("k1", "tóm tắt giúp\n::silent\n::no-stop-hook\n::replay " + std::string(TV_SOURCE_DIR) +
                                      "/tests/fixtures/screens/claude-2.1.353-401-first-refusal.bin\n::sleep 120"),
            "agent \"claude-code\" has its key refused (✻ 401 invalid x-api-key · retrying in 3s · attempt 3/10) — it "
            "is still retrying; once it gives up, sign it in, then start a new session")
      << daemonOutput();
  EXPECT_EQ(session(sid_)["status"], "idle");
}

}  // namespace
}  // namespace tv::zalo_delivery_e2e
