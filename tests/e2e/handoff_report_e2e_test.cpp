// A hand-off report on the real Zalo road: the zca-js stand-in as the
// account's bridge, a delivered batch as the task's source and report
// batch, the target resolving through its hook door, the reporter binding
// its sentence, and the reply door letting exactly that sentence out once
// and closing the task on the bridge's receipt.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
#include "base/text.h"
#include "store/operations.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/zca_daemon_home.h"

namespace tv::handoff_report_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

const json kScenario = {
    {"ownId", "100"},
    {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
    {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}},
    {"groups", {{"g1", {{"name", "Nhóm Một"}, {"memberIds", json::array()}, {"memVerList", {"6_0"}}}}}},
    {"members", {{"6", {{"displayName", "Sáu"}}}}}};

// Fixture with two live sessions: sid_ is the task's source and reports to the customer, target_
// does the work. The helpers build on each other in a fixed order: saveRule() routes g1 to sid_,
// delivered() yields a batch id, boundTask() ties a task to that batch, and send() then tries the
// reply door.
class HandoffReportE2E : public test::ZcaDaemonHome {
 protected:
  // The bridge and sid_ must be up before the target session is asked for, and both sessions need
  // a hook capability before a test starts, because hook() sends it as the bearer token.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startWithBridge(kScenario));
    json t = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    target_ = t.value("id", "");
    ASSERT_FALSE(target_.empty()) << t.dump();
    for (const std::string& sid : {sid_, target_})
      ASSERT_TRUE(eventually([&] { return !hookCapability(sid).empty(); })) << daemonOutput();
    // Equal lower and upper bounds leave no spread in the delay.
    for (const char* key : {"zalo.zca.delay_min", "zalo.zca.delay_max"})
      ASSERT_OK(store::Settings(*openStore()).SetSetting(key, "1"));
  }
  // Saves the one rule for group g1 (`extra` merged in) and waits for the
  // session to be onboarded and idle again.
  void saveRule(const json& extra = json::object()) {
    // update() overwrites equal keys and adds new ones, so a test can pass just `filter_script`
    // and keep the rest of the rule.
    json r = {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", sid_}, {"debounce_sec", 1}};
    r.update(extra);
    auto saved = call("PUT", "/zalo/zca/rules", json::array({r}).dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    // A setting that cannot be read counts as not there yet, so the wait goes on until it has a
    // value or 60 seconds pass.
    ASSERT_TRUE(eventually([&] {
      auto v = store::Settings(*openStore()).Setting("zalo.onboarded." + sid_, "");
      return v && !v->empty();
    }, 60s)) << daemonOutput();
    ASSERT_TRUE(idle());
  }
  // Emits one group message and answers the id of the batch the session took.
  std::string delivered(const json& data) {
    // The count is taken before the emit; taken afterwards, a fast delivery could already be in it
    // and the wait for one more would never end well.
    const size_t before = batches().size();
    control({{"emit", "message"}, {"args", json::array({{{"type", 1}, {"threadId", "g1"}, {"data", data}}})}});
    EXPECT_TRUE(eventually([&] { return batches().size() == before + 1; }, 60s)) << daemonOutput();
    std::vector<std::string> got = batches();
    // On a timeout back() would be an older batch, or undefined on an empty list, so an empty id
    // is returned and the caller's ASSERT stops the test.
    if (got.size() <= before) return "";
    std::smatch m;
    const std::string& prompt = got.back();
    // The id is read from the prompt the session received: an L followed by 32 hex digits. Without
    // a match `m` stays empty, which is why its size is checked before group 1 is used.
    EXPECT_TRUE(std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]"))) << prompt;
    EXPECT_TRUE(idle());
    return m.size() > 1 ? m[1].str() : "";
  }
  // The batch id is sent twice, in the body to name the batch and as the bearer token that opens
  // the reply door.
  test::RawReply send(const std::string& batch, const std::string& message) const {
    test::CallOptions o;
    o.body = json{{"batch_id", batch}, {"action", "send"}, {"message", message}}.dump();
    o.headers = {"Authorization: Bearer " + batch};
    return test::httpCall(port_, "POST", "/zalo/zca/reply", o);
  }
  // Posts a task action as session `sid`, with that session's own capability as the token.
  test::RawReply hook(const std::string& sid, const std::string& id, const json& body) const {
    test::CallOptions o;
    o.body = body.dump();
    o.headers = {"Authorization: Bearer " + hookCapability(sid)};
    return test::httpCall(port_, "POST", "/hooks/tasks/" + sid + "/" + id, o);
  }
  // Fills in the revision from `task`, so callers must pass the reply of the previous step and not
  // an older copy. An unreadable reply comes back as a discarded value instead of an exception.
  json hooked(const std::string& sid, const json& task, json body) const {
    body["revision"] = task["revision"];
    auto r = hook(sid, task["id"], body);
    EXPECT_EQ(r.status, 200) << body.dump() << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Reads the bridge's call log, one JSON object a line, and keeps the `msg` of each sendMessage
  // call in order. Lines that don't parse, such as the empty piece after a final newline, are
  // skipped.
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> out;
    const std::string text = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
    for (std::string_view line : split(text, "\n")) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == "sendMessage") out.push_back(j["args"][0].value("msg", ""));
    }
    return out;
  }
  // Keeps the handoff_ events in the order the store returns them. A failed read gives an empty
  // list, the same as no events.
  std::vector<std::string> eventKinds(const std::string& op) const {
    std::vector<std::string> out;
    auto events = store::Operations(*openStore()).OperationEvents(op);
    if (events)
      for (const auto& e : *events)
        if (e.kind.starts_with("handoff_")) out.push_back(e.kind);
    return out;
  }
  // A body that is not a JSON object is returned whole, so a failed comparison shows what the
  // server really said.
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }
  // A task resolved by the target and bound by the reporter to `sentence`
  // in batch `batch`, which is both its source and its report batch.
  json boundTask(const std::string& batch, const std::string& sentence) {
    // The same operation id is used for creating the task and for binding the report, which makes
    // one batch serve as both.
    const std::string op = store::OperationID("zalo_batch", batch);
    auto made = call("POST", "/handoffs",
                     json{{"title", "Báo giá"}, {"request", "Tìm giá"}, {"source", sid_}, {"target", target_},
                          {"operation", op}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    json task = json::parse(made.body, nullptr, false);
    // Each step feeds its reply into the next for the revision. The target accepts and resolves;
    // the binding goes through sid_, since no reporter is named and the source takes that role.
    task = hooked(target_, task, {{"action", "accept"}});
    task = hooked(target_, task, {{"action", "resolve"}, {"result", "Giá 450k"}});
    return hooked(sid_, task, {{"action", "bind-report"}, {"operation", op}, {"message", sentence}});
  }
  std::string target_;
};

// Walks one task from binding to closure, with a refused attempt before the real send and another
// after it.
TEST_F(HandoffReportE2E, TheBoundSentenceGoesOnceAndClosesTheTask) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  const std::string batch =
      delivered({{"msgId", "m1"}, {"cliMsgId", "c1"}, {"uidFrom", "6"}, {"dName", "Sáu"}, {"content", "giá sao ạ"}});
  ASSERT_FALSE(batch.empty());
  const std::string op = store::OperationID("zalo_batch", batch);
  const std::string sentence = "Dạ giá **450k** ạ";
  json bound = boundTask(batch, sentence);
  json task = bound;
  ASSERT_TRUE(bound["report"].is_object()) << bound.dump();
  EXPECT_EQ(bound["state"], "resolved");
  EXPECT_EQ(bound["history"].back()["note"], "Đã liên kết đúng lô và dấu băm câu trả lời; chưa gửi");
  // The sentence was bound with ** marks, yet the hash is that of the text without them: what is
  // bound is the form the customer will get, not the raw input.
  EXPECT_EQ(bound["report"]["message_hash"], agentsetup::sha256Hex("Dạ giá 450k ạ"));
  EXPECT_EQ(bound["report"]["sender"], "6");
  // The revision is the current one, so the 409 comes from the rule that a report is bound once,
  // not from a stale copy.
  auto second = hook(sid_, task["id"], {{"revision", bound["revision"]}, {"action", "bind-report"}, {"operation", op},
                                        {"message", sentence}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errorOf(second), "Chỉ phiên báo khách được liên kết một lần với việc có kết quả");

  // A different text is turned away before the bridge is called and does not use up the binding,
  // as the send after it shows.
  auto other = send(batch, "Chào anh");
  EXPECT_NE(other.status, 200);
  EXPECT_EQ(errorOf(other), "Câu trả lời sau filter khác câu đã liên kết; không gửi phiên bản này");
  EXPECT_TRUE(sentTexts().empty());

  auto sent = send(batch, sentence);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Dạ giá 450k ạ"});
  // The attempt is recorded ahead of the sent event, and the refused text above left no event of
  // this kind.
  EXPECT_EQ(eventKinds(op), (std::vector<std::string>{"handoff_report_attempt", "handoff_reply_sent"}));

  auto listed = call("GET", "/handoffs");
  ASSERT_EQ(listed.status, 200);
  json reported = json::parse(listed.body)[0];
  EXPECT_EQ(reported["state"], "reported");
  EXPECT_EQ(reported["evidence_kind"], "zalo_bridge");
  // Only the start of the evidence is compared, up to the operation id; what follows it is left
  // open.
  EXPECT_TRUE(reported["evidence"].get<std::string>().starts_with("Bridge xác nhận gửi đúng câu · operation " + op))
      << reported["evidence"];
  EXPECT_EQ(reported["history"].back()["actor"], "zalo_bridge");

  // The same batch token no longer lets out even a new text once the task is closed, and the count
  // of sent messages stays at one.
  auto after = send(batch, "Cảm ơn anh");
  EXPECT_NE(after.status, 200);
  EXPECT_EQ(errorOf(after), "Việc " + task["id"].get<std::string>() +
                                " đã thử gửi hoặc đã khép; đối soát trước, không gửi lại");
  EXPECT_EQ(sentTexts().size(), 1u);
}

// The binding succeeds but the user's filter changes the text at send time, so the final text no
// longer matches the bound hash.
TEST_F(HandoffReportE2E, AFilterHookThatSignsTheSentenceIsRefused) {
  const std::string hook = home_ + "/zalo-hooks/after.py";
  std::filesystem::create_directories(home_ + "/zalo-hooks");
  ::chmod((home_ + "/zalo-hooks").c_str(), 0700);
  // The script turns the reply into "Dạ giá 450k ạ", a line break and "-- Shop". The doubled
  // backslash leaves the \n for Python to interpret.
  test::writeFile(hook, "def after(payload):\n    return payload['default_reply'] + '\\n-- Shop'\n");
  ::chmod(hook.c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(saveRule({{"filter_script", hook}}));
  const std::string batch = delivered({{"msgId", "s1"}, {"uidFrom", "6"}, {"dName", "Sáu"}, {"content", "giá?"}});
  ASSERT_FALSE(batch.empty());
  json bound = boundTask(batch, "Dạ giá 450k ạ");
  ASSERT_TRUE(bound["report"].is_object()) << bound.dump();
  auto signed_reply = send(batch, "Dạ giá 450k ạ");
  EXPECT_NE(signed_reply.status, 200);
  EXPECT_EQ(errorOf(signed_reply), "Câu trả lời sau filter khác câu đã liên kết; không gửi phiên bản này");
  EXPECT_TRUE(sentTexts().empty());
  // No handoff_ event at all means the refusal came before an attempt was recorded.
  EXPECT_TRUE(eventKinds(store::OperationID("zalo_batch", batch)).empty());
}

}  // namespace
}  // namespace tv::handoff_report_e2e
