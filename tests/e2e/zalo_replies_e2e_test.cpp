// An agent's replies to a delivered Zalo batch and direct sends on the real
// daemon, with the zca-js stand-in as the account's bridge: the reply
// route's capability and action checks, sentences reaching the chat as plain
// text, paced and tagged, the batch closed everywhere, the "after" hook
// withholding a sentence, and the direct send routes and a schedule's Zalo
// destination against the operator's takeover.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/operations.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_control.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/zca_daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv::zalo_replies_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::tv::test::eventually;

const json kScenario = {
    {"ownId", "100"},
    {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
    {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}},
    {"groups", {{"g1", {{"name", "Nhóm Một"}, {"memberIds", json::array()}, {"memVerList", {"5_0", "6_0"}}}}}},
    {"members", {{"5", {{"displayName", "Lan"}}}, {"6", {{"displayName", "Sáu"}}}}}};

class ZaloRepliesE2E : public test::ZcaDaemonHome {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests can take a started bridge
  // for granted.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startWithBridge(kScenario)); }

  // Saves the one rule for group g1 (`extra` merged in) and waits for the
  // session to be onboarded and idle again.
  void saveRule(const json& extra = json::object()) {
    // A one second window closes a batch soon after its message, which keeps the tests short.
    json r = {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", sid_}, {"debounce_sec", 1}};
    // A key in `extra` replaces the whole value and does not add to it: passing groups {"g1",
    // "g2"} must name g1 again, or the rule would lose it.
    r.update(extra);
    auto saved = call("PUT", "/zalo/zca/rules", json::array({r}).dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The 200 above only says that the rule was saved. The session is ready once its
    // zalo.onboarded.<sid> setting is non-empty, so this polls the database, opening it anew on
    // each try. Without the wait, the onboarding turn could still be running when a test emits its
    // first message.
    ASSERT_TRUE(eventually([&] {
      auto st = openStore();
      auto v = store::Settings(*st).Setting("zalo.onboarded." + sid_, "");
      return v && !v->empty();
    }, 60s)) << daemonOutput();
    ASSERT_TRUE(idle());
  }
  // One incoming group message; `data` holds the sender and ids.
  void emit(json data, const std::string& thread = "g1") {
    // Type 1 marks a group thread, the same number the daemon must pass back as the third argument
    // of sendMessage.
    control({{"emit", "message"}, {"args", json::array({{{"type", 1}, {"threadId", thread}, {"data", data}}})}});
  }
  // Emits one message and answers the id of the batch the session took.
  std::string delivered(json data) {
    // Counted before the message goes out. Counting afterwards could already include the new
    // batch, and the wait for one more would then run into its timeout.
    const size_t before = batches().size();
    emit(std::move(data));
    EXPECT_TRUE(eventually([&] { return batches().size() == before + 1; }, 60s)) << daemonOutput();
    std::vector<std::string> got = batches();
    // The expectation above records a failure but does not leave the function, so this guard keeps
    // an older prompt from being read as the new one. Callers get an empty id and have to check
    // for it before using it.
    if (got.size() <= before) return "";
    std::smatch m;
    // The match keeps iterators into this string, so `prompt` has to refer to the element held in
    // `got` and not to a temporary. The captured group is the id without the "#": an L followed by
    // 32 lower-case hex digits.
    const std::string& prompt = got.back();
    EXPECT_TRUE(std::regex_search(prompt, m, std::regex("\\[Tin gom #(L[0-9a-f]{32})\\]"))) << prompt;
    // Lets the session finish the turn that took the batch, so that the test's own replies don't
    // run alongside it.
    EXPECT_TRUE(idle());
    return m.size() > 1 ? m[1].str() : "";
  }
  // POST /zalo/zca/reply with no daemon token; `auth` is the whole header
  // value, none when empty.
  test::RawReply reply(const json& body, const std::string& auth) const {
    // Goes through httpCall and not the fixture's call, because the capability in the header is
    // what this route is tested on.
    test::CallOptions o;
    o.body = body.dump();
    if (!auth.empty()) o.headers = {"Authorization: " + auth};
    return test::httpCall(port_, "POST", "/zalo/zca/reply", o);
  }
  // Plays the well-behaved agent: the batch id is both the batch_id field and the bearer
  // capability. The body is taken by value, so adding the id doesn't alter the caller's table of
  // cases.
  test::RawReply answer(const std::string& id, json body) const {
    body["batch_id"] = id;
    return reply(body, "Bearer " + id);
  }
  // Parsing is told not to throw. A body that is no JSON object comes back whole, so a failed
  // comparison shows what the server really said; an object without an "error" gives an empty
  // string.
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : r.body;
  }
  // The stand-in's recorded calls of `name`, each {args, at}.
  std::vector<json> calls(const std::string& name) const {
    std::vector<json> out;
    const std::string text = test::readFile(bridgeDir() + "/fakezca-calls.jsonl");
    for (std::string_view line : split(text, "\n")) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == name) out.push_back(j);
    }
    return out;
  }
  // The texts in the order they were recorded, so back() is the latest one. The first argument of
  // sendMessage is the content object, and its "msg" is the text that reached the chat.
  std::vector<std::string> sentTexts() const {
    std::vector<std::string> out;
    for (const json& c : calls("sendMessage")) out.push_back(c["args"][0].value("msg", ""));
    return out;
  }
  // The closing quote is part of the search, so a longer message that merely begins with the same
  // words is not counted. Each log line counts once at most.
  size_t logCount(const std::string& msg) const {
    size_t n = 0;
    const std::string text = daemonOutput();
    for (std::string_view line : split(text, "\n"))
      if (line.find("msg=\"" + msg + "\"") != std::string_view::npos) ++n;
    return n;
  }
  std::string inboxState(const std::string& msg_id) const {
    auto st = openStore();
    auto row = store::ZaloInbox(*st).ZaloInboxMessageFor("100", "g1", msg_id);
    return row && *row ? (*row)->state : "<none>";
  }
  // The operation's id is derived from the kind "zalo_batch" and the batch id, so a test finds it
  // without having been told it by the daemon. A failed lookup gives a default record, which lets
  // callers compare fields directly.
  store::Operation operation(const std::string& batch) const {
    auto st = openStore();
    auto op = store::Operations(*st).Operation(store::OperationID("zalo_batch", batch));
    return op ? *op : store::Operation{};
  }
  store::ZaloBatch storedBatch(const std::string& batch) const {
    auto st = openStore();
    auto row = store::ZaloBatches(*st).ZaloBatch(batch);
    return row ? *row : store::ZaloBatch{};
  }
  // Writes into the database of the running daemon, past its HTTP routes. A failed assertion
  // returns from this helper alone; the calling test would carry on.
  void setting(const std::string& key, const std::string& value) const {
    auto st = openStore();
    ASSERT_OK(store::Settings(*st).SetSetting(key, value));
  }
  // Sets who handles account 100's conversation in g1. Handing it back with false counts as a
  // change too: the direct send test relies on that to have an older message refused afterwards.
  void takeover(bool human) const {
    auto st = openStore();
    ASSERT_TRUE(store::ZaloControls(*st).SetZaloControl("100", "g1", human).has_value());
  }

};

// Takes one batch through the route's checks in turn: does the batch exist, does the credential
// fit, is the action valid, can the bridge send. None of these refusals may close the batch, since
// each later step needs it open; the skip at the end is what closes it.
TEST_F(ZaloRepliesE2E, TheRouteAnswersOnlyTheOpenBatchItsCapabilityNames) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  // The message carries no cliMsgId on purpose. That missing half of its identity is what the
  // delete and react refusals below are about.
  const std::string id = delivered({{"msgId", "m1"}, {"uidFrom", "5"}, {"dName", "Lan"}, {"content", "hỏi giá"}});
  ASSERT_FALSE(id.empty());

  // An unknown id is 404 before any credential is looked at.
  const std::string ghost = "L" + std::string(32, '0');
  // The id has the right shape but belongs to no batch, and the blanks around it are trimmed: the
  // error quotes the bare id. With no credential at all the answer is still 404, which shows that
  // the lookup comes before the 401 check.
  auto unknown = reply({{"batch_id", " " + ghost + " "}, {"action", "done"}}, "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "không có lô nào đang mở mang mã " + ghost + " (đã chốt rồi, hoặc chép sai mã)");
  // (Blanks after the value never arrive: HTTP strips them from a header.)
  for (const std::string& auth : {std::string(), "bearer " + id, "Bearer  " + id, "Bearer " + ghost, "Bearer " + id.substr(1)}) {
    // The five values are no header at all, a lower-case scheme, two spaces after the scheme, the
    // id of another batch, and this id without its leading L. Scheme, spacing and id must
    // therefore match exactly.
    auto r = reply({{"batch_id", id}, {"action", "done"}}, auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(errorOf(r), "capability của lô không hợp lệ") << auth;
  }

  // Some rows show which check comes first. A delete with an icon is 400 for its shape, and
  // without the icon it gets as far as the 409 for the missing identity. In the same way the
  // unknown icon "wow" is 400, while a react without an icon reaches the 503 about cliMsgId. A
  // message of only blanks counts as empty.
  struct {
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"action", "reply"}}, 400,
       "action phải là \"send\", \"react\", \"delete\", \"done\" hoặc \"skip\"; nhận được \"reply\""},
      {{{"action", "delete"}, {"icon", "heart"}, {"msg_id", "m1"}, {"reason", "spam"}}, 400,
       "action \"delete\" không gửi tin nào; bỏ message/mentions/icon, xoá xong rồi gửi câu giải thích bằng một lượt "
       "\"send\" riêng"},
      {{{"action", "delete"}, {"msg_id", "m1"}, {"reason", "spam"}}, 409,
       "tin m1 thiếu danh tính đầy đủ (cliMsgId hoặc uid người gửi) nên Zalo không xoá được; báo người trực xoá tay"},
      {{{"action", "react"}, {"icon", "wow"}}, 400, "icon chỉ nhận \"heart\" hoặc \"haha\"; nhận được \"wow\""},
      {{{"action", "react"}}, 503, "tin này thiếu nửa danh tính cliMsgId nên không thả cảm xúc được"},
      {{{"action", "send"}, {"message", " \t "}}, 400, "action \"send\" cần message không rỗng"},
  };
  for (const auto& c : refusals) {
    auto r = answer(id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body.dump();
  }
  // Neither a sentence nor a reaction may have reached the bridge from a refused request.
  EXPECT_TRUE(calls("sendMessage").empty());
  EXPECT_TRUE(calls("addReaction").empty());

  // With the bridge stopped a sentence fails and the batch stays open.
  ASSERT_EQ(call("POST", "/zalo/zca/stop").status, 204);
  // The daemon must have noticed that the bridge is gone, otherwise the replies below could still
  // be delivered.
  ASSERT_TRUE(connected(false));
  // "done" with a message sends first and closes afterwards. When the send fails, the batch stays
  // open and the agent can still answer it.
  for (const char* action : {"send", "done"}) {
    auto r = answer(id, {{"action", action}, {"message", "chào"}});
    EXPECT_EQ(r.status, 502) << action;
    EXPECT_EQ(errorOf(r), "Trình duyệt ẩn chưa chạy") << action;
  }
  EXPECT_EQ(storedBatch(id).state, "open");

  // "skip" with a message closes without sending; the id is then unknown.
  auto skipped = answer(id, {{"action", " SKIP "}, {"message", "bỏ qua"}});
  // The action is trimmed and its case ignored, so " SKIP " works. Skipping also succeeds while
  // the bridge is stopped, because its message is dropped and not sent.
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(trimmed(skipped.body), R"({"closed":true,"ok":true,"sent":0})");
  // The capability itself is right here. A closed batch gets the same 404 as one that was never
  // there.
  EXPECT_EQ(answer(id, {{"action", "done"}}).status, 404);
  EXPECT_TRUE(calls("sendMessage").empty());
  // Closing shows in three records: the inbox message, the batch row and the operation. The
  // outcome "no_reply" sets this case apart from a batch that was answered, which ends as "sent".
  EXPECT_EQ(inboxState("m1"), "done");
  EXPECT_EQ(storedBatch(id).state, "done");
  store::Operation op = operation(id);
  EXPECT_EQ(op.state, "completed");
  EXPECT_EQ(op.outcome, "no_reply");
}

// Follows one batch from its first sentence to its close. The steps build on each other: the
// counts of sends, pauses and stored sentences further down include what the earlier requests did.
TEST_F(ZaloRepliesE2E, SentencesReachTheChatAsPlainTextPacedAndTagged) {
  // Equal bounds leave no spread in the pause between sentences, and a small value keeps the test
  // quick.
  setting("zalo.zca.delay_min", "1");
  setting("zalo.zca.delay_max", "1");
  ASSERT_NO_FATAL_FAILURE(saveRule());
  // Unlike the message in the test before, this one has a cliMsgId, so a reaction can be put on
  // it.
  const std::string id =
      delivered({{"msgId", "m1"}, {"cliMsgId", "c1"}, {"uidFrom", "6"}, {"dName", "Sáu"}, {"content", "cho hỏi"}});
  ASSERT_FALSE(id.empty());

  auto first = answer(id, {{"action", "SEND"}, {"message", "Giá **trọn gói** là\n- một"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(trimmed(first.body), R"({"closed":false,"ok":true,"sent":1})");
  // The bold marks are dropped and the list dash becomes a bullet, while the line break stays.
  ASSERT_EQ(sentTexts(), std::vector<std::string>{"Giá trọn gói là\n• một"});
  json sent = calls("sendMessage")[0]["args"];
  EXPECT_EQ(sent[1], "g1");
  EXPECT_EQ(sent[2], 1) << "a group message";
  EXPECT_EQ(logCount("zca: giãn nhịp trước câu tiếp"), 0u) << "no pause before the first sentence";

  // No msg_id is given, so the route has to pick the batch's message itself. The icon's case is
  // folded, as the "heart" in the answer shows.
  auto reacted = answer(id, {{"action", "react"}, {"icon", "Heart"}});
  ASSERT_EQ(reacted.status, 200) << reacted.body;
  EXPECT_EQ(trimmed(reacted.body), R"({"closed":false,"ok":true,"reacted":"heart"})");
  ASSERT_EQ(calls("addReaction").size(), 1u);
  // A reaction Zalo refuses is a failure, not a reaction.
  json refusing = kScenario;
  refusing["calls"] = {{"addReaction", {{"throw", {{"message", "không thả được"}}}}}};
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", refusing.dump());
  auto refused = answer(id, {{"action", "react"}, {"icon", "haha"}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(errorOf(refused), "không thả được");
  test::writeFile(bridgeDir() + "/fakezca-scenario.json", kScenario.dump());

  // Someone outside the batch and the group refuses the whole request.
  auto outsider = answer(id, {{"action", "send"}, {"message", "Chào @Ngoài"},
                              {"mentions", json::array({{{"uid", "77"}, {"name", "Ngoài"}}})}});
  // Uid 77 neither wrote in the batch nor belongs to g1. The sentence is not sent without its tag
  // either: the number of texts stays at one.
  EXPECT_EQ(outsider.status, 400) << outsider.body;
  EXPECT_EQ(sentTexts().size(), 1u);

  // Tags without a name take the sender's name, or a member's from the group.
  auto tagged = answer(id, {{"action", "send"}, {"message", "Chào @Sáu và @Lan"},
                            {"mentions", json::array({{{"uid", "6"}, {"name", ""}}, {{"uid", "5"}, {"name", ""}}})}});
  // Uid 6 sent the batch's message and so is known as Sáu. Uid 5 did not write in it, and the name
  // Lan has to come from the group's members.
  ASSERT_EQ(tagged.status, 200) << tagged.body;
  std::vector<json> sends = calls("sendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1]["args"][0]["msg"], "Chào @Sáu và @Lan");
  // Positions count characters and not UTF-8 bytes. "Chào " is 5 characters, so the first tag
  // starts at 5; "@Sáu và " adds 8, so the second starts at 13. Counted in bytes, the two would
  // start at 6 and 16, because à and á take two bytes each.
  EXPECT_EQ(sends[1]["args"][0]["mentions"],
            json::parse(R"([{"uid":"6","pos":5,"len":4},{"uid":"5","pos":13,"len":4}])"));
  // One pause for two delivered sentences: the first had none, and the refused request in between
  // added none.
  EXPECT_EQ(logCount("zca: giãn nhịp trước câu tiếp"), 1u) << daemonOutput();
  // Counts only typing events strictly between the two sends, so typing shown before the first
  // sentence cannot satisfy the check.
  int typing_between = 0;
  for (const json& t : calls("sendTypingEvent"))
    if (t["at"] > sends[0]["at"] && t["at"] < sends[1]["at"]) ++typing_between;
  EXPECT_GE(typing_between, 1) << "typing shows during the pause";

  auto done = answer(id, {{"action", "done"}, {"message", "Hẹn gặp lại"}});
  ASSERT_EQ(done.status, 200) << done.body;
  // "sent" counts the sentences of this request, not of the batch. It is 1 here although this is
  // the third text, and the stored batch row holds the total of 3.
  EXPECT_EQ(trimmed(done.body), R"({"closed":true,"ok":true,"sent":1})");
  EXPECT_EQ(sentTexts().size(), 3u);
  auto again = answer(id, {{"action", "done"}});
  EXPECT_EQ(again.status, 404) << again.body;

  EXPECT_EQ(inboxState("m1"), "done");
  store::ZaloBatch row = storedBatch(id);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.sent, 3);
  store::Operation op = operation(id);
  EXPECT_EQ(op.state, "completed");
  EXPECT_EQ(op.outcome, "sent");
}

// The hook gets the agent's sentence as default_reply, and what it returns is sent in its place.
// An empty string withholds the sentence, and other texts get " ạ" added, so one script covers
// both results.
TEST_F(ZaloRepliesE2E, ABlankAfterHookAnswerWithholdsTheSentence) {
  const std::string script =
      "def after(payload):\n"
      "    text = payload['default_reply']\n"
      "    if 'giữ' in text:\n"
      "        return ''\n"
      "    return text + ' ạ'\n";
  const std::string hook = home_ + "/zalo-hooks/after.py";
  // The folder and the script are limited to their owner explicitly, so the result does not depend
  // on the umask of whoever runs the test. Both must be in place before the rule that names the
  // script is saved.
  fs::create_directories(home_ + "/zalo-hooks");
  ::chmod((home_ + "/zalo-hooks").c_str(), 0700);
  test::writeFile(hook, script);
  ::chmod(hook.c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(saveRule({{"filter_script", hook}}));
  const std::string id = delivered({{"msgId", "h1"}, {"uidFrom", "5"}, {"dName", "Lan"}, {"content", "alo"}});
  ASSERT_FALSE(id.empty());

  auto held = answer(id, {{"action", "send"}, {"message", "giữ câu này"}});
  ASSERT_EQ(held.status, 200) << held.body;
  // The answer to the agent says 1 although nothing went out. The difference shows in the checks
  // that follow: no sendMessage call, one log line from the hook, and a stored count of 0.
  EXPECT_EQ(trimmed(held.body), R"({"closed":false,"ok":true,"sent":1})");
  EXPECT_TRUE(calls("sendMessage").empty());
  EXPECT_EQ(logCount("zca hook: after chặn câu trả lời, không gửi"), 1u) << daemonOutput();
  EXPECT_EQ(storedBatch(id).sent, 0);

  auto changed = answer(id, {{"action", "done"}, {"message", "vâng"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"vâng ạ"});
  // Of the two sentences the agent wrote, the stored count includes just the one that reached the
  // chat.
  EXPECT_EQ(storedBatch(id).sent, 1);
}

// Sends from three sides, the direct routes, the batch's agent and a schedule, while the
// conversation changes hands: first free, then held by the operator, then handed back, and last
// with the bridge stopped. The order matters because the list of sent texts grows through the
// whole test.
TEST_F(ZaloRepliesE2E, DirectSendsAndAScheduleAgainstTheTakeover) {
  ASSERT_NO_FATAL_FAILURE(saveRule());
  const std::string id = delivered({{"msgId", "d1"}, {"uidFrom", "5"}, {"dName", "Lan"}, {"content", "chào shop"}});
  ASSERT_FALSE(id.empty());

  // Each row breaks one requirement: a message of blanks, an empty thread, an account that doesn't
  // exist, a source_at that is no time (the escaped text reads "hôm-qua"), and a mention without a
  // uid.
  struct {
    std::string path;
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {"/zalo/zca/send", {{"thread_id", "g1"}, {"message", "  "}}, 400, "cần cả thread_id và message"},
      {"/zalo/zca/send", {{"thread_id", ""}, {"message", "x"}}, 400, "cần cả thread_id và message"},
      {"/zalo/zca/accounts/za-0123456789abcdef01234567/send", {{"thread_id", "g1"}, {"message", "x"}}, 404,
       "không tìm thấy tài khoản Zalo"},
      {"/zalo/zca/send?source_at=h%C3%B4m-qua", {{"thread_id", "g1"}, {"message", "x"}}, 400, "source_at không hợp lệ"},
      {"/zalo/zca/send", {{"thread_id", "g1"}, {"message", "x"}, {"group", true},
                          {"mentions", json::array({{{"uid", ""}, {"name", "A"}}})}}, 400, "mentions có phần tử thiếu uid"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.path;
  }
  EXPECT_TRUE(calls("sendMessage").empty());

  // The account can be addressed by its slot name "default" as well as through the short route.
  // Success is a 204 without a body.
  auto ok = call("POST", "/zalo/zca/accounts/default/send", R"({"thread_id":"g1","message":"thông báo","group":true})");
  ASSERT_EQ(ok.status, 204) << ok.body;
  ASSERT_EQ(sentTexts(), std::vector<std::string>{"thông báo"});

  // The operator holds the conversation: the route and the agent are refused,
  // a schedule naming the account still delivers.
  takeover(true);
  auto held = call("POST", "/zalo/zca/send", R"({"thread_id":"g1","message":"bot","group":true})");
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(errorOf(held), "Người vận hành đang tiếp quản hội thoại");
  // The same refusal with another status: the direct route answers 409, the agent's reply route
  // 502.
  auto bot = answer(id, {{"action", "send"}, {"message", "bot trả lời"}});
  EXPECT_EQ(bot.status, 502);
  EXPECT_EQ(errorOf(bot), "Người vận hành đang tiếp quản hội thoại");
  // Planned daily at nine, but started by hand through /run below, so the test does not depend on
  // the clock. The destination is named by account and thread.
  json job = {{"name", "báo nhóm"}, {"target_sid", sid_}, {"enabled", true}, {"schedule_kind", "daily"},
              {"action_mode", "isolated"}, {"at_hour", 9}, {"at_minute", 0}, {"timezone", "Asia/Ho_Chi_Minh"},
              {"prompt", "gửi nhóm"}, {"zalo_account_id", "100"}, {"zalo_thread_id", "g1"}};
  auto created = call("POST", "/schedules", job.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string job_id = json::parse(created.body)["id"];
  ASSERT_EQ(call("POST", "/schedules/" + job_id + "/run").status, 202);
  json run;
  // The 202 only says that the run was accepted. Its result is found by polling the runs until the
  // first one listed has left "running"; an empty list or a failed request just means trying
  // again.
  ASSERT_TRUE(eventually([&] {
    auto r = call("GET", "/schedules/" + job_id + "/runs");
    if (r.status != 200) return false;
    json runs = json::parse(r.body)["runs"];
    if (runs.empty()) return false;
    run = runs[0];
    return run.value("status", "") != "running";
  }, 60s)) << daemonOutput();
  EXPECT_EQ(run["status"], "completed") << run.dump();
  // The scheduled text is the fake agent's echo of the prompt. Neither text refused during the
  // takeover is in the list, so they were not kept back for later.
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"thông báo", "fake reply: gửi nhóm"}));

  // Handed back: a send answering a message from before the change is
  // refused, one without a source time passes.
  takeover(false);
  // The source time says when the message being answered was written. A time in 2020 lies before
  // both changes of handler, so the answer is stale and is refused even though the conversation is
  // free again.
  auto old = call("POST", "/zalo/zca/send?source_at=2020-01-02T03:04:05.123456789Z",
                  R"({"thread_id":"g1","message":"cũ","group":true})");
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(errorOf(old), "Lô có trước lần đổi người xử lý; không gửi lại");
  auto fresh = call("POST", "/zalo/zca/send", R"({"thread_id":"g1","message":"mới","group":true})");
  EXPECT_EQ(fresh.status, 204) << fresh.body;
  EXPECT_EQ(sentTexts().back(), "mới");

  ASSERT_EQ(call("POST", "/zalo/zca/stop").status, 204);
  ASSERT_TRUE(connected(false));
  auto stopped = call("POST", "/zalo/zca/send", R"({"thread_id":"g1","message":"x"})");
  EXPECT_EQ(stopped.status, 409);
  // With the bridge stopped this route answers 409 with its own text, where the reply route gives
  // 502 for the same state.
  EXPECT_EQ(errorOf(stopped), "chưa đăng nhập Zalo — không gửi được");
}

// Watches the session's queue as two conversations pass from gathering to open batches, then
// closes both from the queue, one with an answer and one without.
TEST_F(ZaloRepliesE2E, TheSessionQueueShowsMergingAndOpenRowsAndActsOnlyForItsSession) {
  // The eight second window leaves time to see both conversations gathering at once; the usual one
  // second could close the first before the second arrives.
  ASSERT_NO_FATAL_FAILURE(saveRule({{"groups", {"g1", "g2"}}, {"debounce_sec", 8}}));
  // A second session that no rule names. It shows the unconfigured queue and later tries to act on
  // a batch that isn't its own.
  const std::string other = spawned(call("POST", "/sessions", R"({"project":"demo"})")).value("id", "");
  ASSERT_FALSE(other.empty());
  auto queueOf = [&](const std::string& sid) {
    auto r = call("GET", "/zalo/zca/sessions/" + sid + "/queue");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(queueOf(sid_), json::parse(R"({"configured":true,"batches":[]})"));
  EXPECT_EQ(queueOf(other), json::parse(R"({"configured":false,"batches":[]})"));
  auto missing = call("GET", "/zalo/zca/sessions/9999/queue");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "không tìm thấy session");

  // Two conversations within their window: two merging rows.
  emit({{"msgId", "a1"}, {"uidFrom", "5"}, {"dName", " Lan "}, {"content", "một"}}, "g1");
  // Waits until the first message is queued before emitting the second, which makes "oldest first"
  // something the test can check.
  ASSERT_TRUE(eventually([&] { return queueOf(sid_)["batches"].size() == 1; }, 30s)) << daemonOutput();
  emit({{"msgId", "b1"}, {"uidFrom", "6"}, {"dName", "Sáu"}, {"content", "hai"}}, "g2");
  json merging;
  ASSERT_TRUE(eventually([&] {
    merging = queueOf(sid_)["batches"];
    return merging.size() == 2;
  }, 30s)) << daemonOutput();
  // While a conversation gathers, its row has no batch id yet and merge_until holds the end of the
  // window. Once open it is the reverse: an id, no "merging" key, and merge_until back at the zero
  // time.
  for (const json& row : merging) {
    EXPECT_EQ(row["merging"], true) << row.dump();
    EXPECT_EQ(row["batch_id"], "");
    EXPECT_NE(row["merge_until"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(row["sent"], 0);
  }
  EXPECT_EQ(merging[0]["thread_id"], "g1") << "oldest first";

  // Handed to the agent: open rows with their ids, oldest first.
  json open;
  // The two windows end separately, so for a moment one row may be open and the other still
  // merging. The test goes on only when both have an id.
  ASSERT_TRUE(eventually([&] {
    open = queueOf(sid_)["batches"];
    return open.size() == 2 && !open[0]["batch_id"].get<std::string>().empty() &&
           !open[1]["batch_id"].get<std::string>().empty();
  }, 60s)) << daemonOutput();
  EXPECT_FALSE(open[0].contains("merging"));
  EXPECT_EQ(open[0]["merge_until"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(open[0]["thread_id"], "g1");
  EXPECT_EQ(open[0]["messages"][0]["name"], "Lan");
  EXPECT_EQ(open[0]["messages"][0]["text"], "một");
  const std::string first = open[0]["batch_id"];
  const std::string second = open[1]["batch_id"];

  auto act = [&](const std::string& sid, const json& body) {
    return call("POST", "/zalo/zca/sessions/" + sid + "/queue/action", body.dump());
  };
  // The blank message is 400 even for a batch that doesn't exist, so the body is checked before
  // the lookup. A batch of another session gets the same 404 as an unknown one.
  struct {
    std::string sid;
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {sid_, {{"batch_id", "L-none"}, {"action", "done"}, {"message", "  "}}, 400, "phản hồi Zalo không được để trống"},
      {sid_, {{"batch_id", first}, {"action", "send"}, {"message", "x"}}, 400,
       "action của hàng đợi chỉ nhận \"done\" hoặc \"skip\""},
      {other, {{"batch_id", first}, {"action", "skip"}}, 404, "không có lô đang mở của session này"},
      {sid_, {{"batch_id", "L-none"}, {"action", "skip"}}, 404, "không có lô đang mở của session này"},
      {"9999", {{"batch_id", first}, {"action", "skip"}}, 404, "không tìm thấy session"},
  };
  for (const auto& c : refusals) {
    auto r = act(c.sid, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body.dump();
  }
  EXPECT_TRUE(calls("sendMessage").empty());

  auto done = act(sid_, {{"batch_id", first}, {"action", "DONE"}, {"message", "Dạ **có** ạ"}});
  ASSERT_EQ(done.status, 200) << done.body;
  // The body is compared as text, so the order of the keys counts, and it differs from the one the
  // reply route uses.
  EXPECT_EQ(trimmed(done.body), R"({"ok":true,"sent":1,"closed":true})");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Dạ có ạ"});
  auto skipped = act(sid_, {{"batch_id", second}, {"action", "skip"}});
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(trimmed(skipped.body), R"({"ok":true,"sent":0,"closed":true})");
  // Answered or skipped, a closed batch leaves the queue.
  EXPECT_EQ(queueOf(sid_)["batches"], json::array());
  EXPECT_EQ(inboxState("a1"), "done");
}

}  // namespace
}  // namespace tv::zalo_replies_e2e
