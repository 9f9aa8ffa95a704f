// The daemon's half of the bridge's line protocol: commands matched to their
// replies by id, time-outs, a stopped bridge, and the lines that are no
// replies. Against the real bridge script with the zca-js stand-in, and
// against a plain pipe where the test plays the bridge.
#include "zalo/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "ipc/codec.h"
#include "zalo/bridges.h"
#include "zalo/wire.h"
#include "support/captured_log.h"
#include "support/fake_zca.h"
#include "support/proc_helpers.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kScenario = R"({"ownId":"100","profiles":{"100":{"displayName":"Bot"}}})";

// The runner fed by a real bridge, as the reader and waiter will feed it.
struct BridgeRig {
  // Member order matters: the bridge's callbacks use log and runner, so both are built before the
  // bridge and destroyed after it.
  test::CapturedLog log;
  ZcaRunner runner;
  test::FakeZcaBridge bridge;

  explicit BridgeRig(const std::string& scenario)
      : bridge(scenario, [this](const std::string& l) { runner.line(l, *log.logger); }, [this] { runner.stopped(); }) {
    // The runner takes over the bridge's stdin and writes its commands there; the replies come
    // back through the line callback above.
    runner.started(bridge.pid(), std::make_shared<ZcaPipeStdin>(bridge.takeStdin()));
    // Waits for the login, so every scenario given to this rig must have "ownId" 100. It is an
    // EXPECT because googletest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(test::eventually([&] { return runner.snapshot().account_id == "100"; }, 15s)) << "no login";
  }
};

// How many calls of `name` the stand-in has recorded (its fakezca-calls.jsonl).
size_t callsOf(const test::FakeZcaBridge& bridge, const std::string& name) {
  std::istringstream lines(test::readFile(bridge.accountDir() + "/fakezca-calls.jsonl"));
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("call", "") == name) ++n;
  }
  return n;
}

// Checks that the reply kept its line end, then parses it. After a failed ask it returns a null
// value, since the EXPECT above does not stop the test.
json replyOf(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().what());
  if (!r) return json();
  EXPECT_EQ(r->back(), '\n');
  return json::parse(*r);
}

TEST(ZaloRunnerBridge, RepliesAnsweredInReverseOrderReachTheirOwnCommands) {
  // The 1.5 s delay keeps the send unanswered while a second command goes out and is answered.
  BridgeRig rig(R"({"ownId":"100","calls":{"sendMessage":{"delay_ms":1500}}})");
  // ask blocks until its reply, so the slow send needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] {
    return rig.runner.ask("send", json{{"thread_id", "t1"}, {"message", "chào"}, {"group", false}}, 10s);
  });
  // The send has reached the stand-in, which holds its answer back.
  ASSERT_TRUE(test::eventually([&] { return callsOf(rig.bridge, "sendMessage") == 1; }, 15s));
  auto fast = rig.runner.ask("typing", json{{"thread_id", "t1"}}, 10s);
  auto first_done = std::chrono::steady_clock::now();
  json typing = replyOf(fast);
  // The moment is already past, so this only polls: a timeout means the send had no answer yet
  // when typing had its own.
  EXPECT_EQ(slow.wait_until(first_done), std::future_status::timeout) << "the typing answer came first";
  json sent = replyOf(slow.get());
  EXPECT_EQ(typing["t"], "typing_sent");
  EXPECT_EQ(sent["t"], "sent");
  // Each reply carries its own command's id: the send was written first.
  EXPECT_EQ(sent["id"], "1") << sent.dump();
  EXPECT_EQ(typing["id"], "2") << typing.dump();
  EXPECT_FALSE(sent["msg_id"].get<std::string>().empty());

  // An error reply is a reply like any other; the caller reads it.
  json err = replyOf(rig.runner.ask("react", json{{"msg_id", "1"}, {"cli_msg_id", "2"}, {"thread_id", "t"}, {"icon", "like"}}, 10s));
  // A refused icon still gives a Result with a value; ask fails for a missing bridge or a
  // time-out, not for what the reply says.
  EXPECT_EQ(err, (json{{"t", "react_error"}, {"id", "3"}, {"msg", "chỉ thả được heart hoặc haha"}}));
  EXPECT_THAT(rig.log.text(), ::testing::HasSubstr("zca: đã đăng nhập Zalo"));
}

// A failed ask is decoded as "{}" and a failed decode gives a default record, so a broken reply
// shows up as failed expectations and not as a read of an empty result.
template <class R>
R decodeReply(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value());
  auto rec = ipc::decode<R>(r ? *r : std::string("{}"));
  EXPECT_TRUE(rec.has_value()) << (r ? *r : "");
  return rec ? *rec : R{};
}

TEST(ZaloRunnerBridge, TheBridgesRepliesDecodeIntoTheirRecords) {
  // The field names here are those of the zca-js side; the expectations below use the record's
  // names. So "dpn" of a pending member must arrive as name, and "fullAvt" of a group as avatar.
  BridgeRig rig(R"({"ownId":"100",
    "profiles":{"7":{"globalId":"G7","username":"bay"}},
    "friends":[{"userId":"7","displayName":"Bảy","zaloName":"bay.z","avatar":"a7"}],
    "groups":{"g1":{"name":"Nhóm","totalMember":3,"fullAvt":"f","memberIds":["7"],
                    "currentMems":[{"id":"7","dName":"Bảy","zaloName":"bay.z","avatar":"a7"}]}},
    "pending":{"g1":[{"uid":"9","dpn":"Chín","avatar":"a9"}]},
    "calls":{"deleteMessage":{"throw":{"message":"mạng"}}}})");
  auto friends = decodeReply<ZcaFriendsReply>(rig.runner.ask("friends", nullptr, 10s));
  ASSERT_EQ(friends.friends.size(), 1u);
  EXPECT_EQ(friends.friends[0].display_name, "Bảy");
  EXPECT_EQ(friends.friends[0].zalo_name, "bay.z");
  auto groups = decodeReply<ZcaGroupsReply>(rig.runner.ask("groups", nullptr, 10s));
  ASSERT_EQ(groups.groups.size(), 1u);
  // The total comes from totalMember: 3, although the group lists a single member.
  EXPECT_EQ(groups.groups[0].total, 3);
  EXPECT_EQ(groups.groups[0].avatar, "f");
  auto members = decodeReply<ZcaMembersReply>(rig.runner.ask("members", json{{"group_id", "g1"}}, 10s));
  ASSERT_EQ(members.members.size(), 1u);
  EXPECT_EQ(members.members[0].d_name, "Bảy");
  auto pending = decodeReply<ZcaPendingMembersReply>(rig.runner.ask("pending_members", json{{"group_id", "g1"}}, 10s));
  ASSERT_EQ(pending.members.size(), 1u);
  EXPECT_EQ(pending.members[0].name, "Chín");
  auto review = decodeReply<ZcaReviewReply>(
      rig.runner.ask("review_pending_members", json{{"group_id", "g1"}, {"members", {"9"}}, {"approve", true}}, 10s));
  EXPECT_EQ(review.results, (ipc::CountMap{{"9", 0}}));
  auto user = decodeReply<ZcaUserInfoReply>(rig.runner.ask("userinfo", json{{"uid", "7"}}, 10s));
  EXPECT_EQ(user.global_id, "G7");
  EXPECT_EQ(user.username, "bay");
  auto sent = decodeReply<ZcaSentReply>(rig.runner.ask("send", json{{"thread_id", "g1"}, {"message", "x"}}, 10s));
  EXPECT_FALSE(sent.msg_id.empty());
  auto err = decodeReply<ZcaErrorReply>(rig.runner.ask(
      "delete", json{{"thread_id", "g1"}, {"msg_id", "1"}, {"cli_msg_id", "2"}, {"uid_from", "7"}, {"group", true}}, 10s));
  EXPECT_EQ(err.code, "unconfirmed");
  EXPECT_EQ(err.msg, "mạng");

  // A self event answers no command, so it is decoded from a literal line instead of through ask.
  auto self = ipc::decode<ZcaSelfEvent>(R"({"t":"self","thread_id":"g1","msg_id":"m","cli_msg_id":"c","text":"chào"})");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->cli_msg_id, "c");
  EXPECT_EQ(self->text, "chào");
}

TEST(ZaloRunnerBridge, AStoppedBridgeFailsEveryWaiterAtOnce) {
  // The answer is held for 60 s, longer than the 25 s of each ask, so neither send can end by a
  // reply.
  BridgeRig rig(R"({"ownId":"100","calls":{"sendMessage":{"delay_ms":60000}}})");
  auto ask = [&] { return rig.runner.ask("send", json{{"thread_id", "t"}, {"message", "x"}}, 25s); };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  // Both sends wait on the stand-in's answer.
  ASSERT_TRUE(test::eventually([&] { return callsOf(rig.bridge, "sendMessage") == 2; }, 15s));
  // Measured from just before the kill. The 5 s bound below lies well under the 25 s time-out, so
  // passing it shows that the exit woke the waiters.
  auto t0 = std::chrono::steady_clock::now();
  rig.bridge.kill();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), kZcaNotRunning);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(rig.runner.running());
  // With the bridge gone, a new command gets the same error as those that were waiting.
  auto later = rig.runner.ask("groups", nullptr, 25s);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().what(), kZcaNotRunning);
}

// A runner on a plain pipe: the test reads the commands and writes replies
// through `line` as the reader would.
struct PipeRig {
  test::CapturedLog log;
  ZcaRunner runner;
  // The rig owns the read end and closes it; the write end belongs to the ZcaPipeStdin handed to
  // the runner.
  int read_fd = -1;

  // An empty wait leaves the runner with its own way of waiting; a test passes one to control the
  // time-out.
  explicit PipeRig(ZcaWaitFn wait = {}) : runner(std::move(wait)) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_fd = p[0];
    runner.started(4242, std::make_shared<ZcaPipeStdin>(p[1]));
  }
  ~PipeRig() { ::close(read_fd); }

  // The next command line written to the bridge.
  std::string command() {
    // Reads byte by byte so as to stop right after one line and leave a following command in the
    // pipe. It blocks until a line comes.
    std::string out;
    char c;
    while (::read(read_fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

TEST(ZaloRunnerPipe, CommandsHaveSortedKeysAndALateReplyIsDropped) {
  PipeRig rig;
  // Nobody answers, so this returns after 200 ms. The command stays in the pipe's buffer and can
  // be read afterwards.
  auto r = rig.runner.ask("members", json{{"group_id", "g1"}}, 200ms);
  // The fields are sorted because nlohmann::json keeps object keys in order; "id" and "t" are
  // added by the runner.
  EXPECT_EQ(rig.command(), R"({"group_id":"g1","id":"1","t":"members"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "Trình duyệt ẩn không trả lời trong 200ms");

  auto next = std::async(std::launch::async, [&] { return rig.runner.ask("members", json{{"group_id", "g2"}}, 10s); });
  EXPECT_EQ(rig.command(), R"({"group_id":"g2","id":"2","t":"members"})");
  // The line is well formed, so its type is returned, but command 1 has given up and nobody waits
  // for that id any more.
  EXPECT_EQ(rig.runner.line(R"({"t":"members","id":"1","members":[{"id":"late"}]})" "\n", *rig.log.logger), "members");
  // Command 2 is of the same kind, so matching by type instead of id would have handed it the late
  // reply.
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout) << "the late reply was taken";
  rig.runner.line(R"({"t":"members","id":"2","members":[{"id":"u2"}]})" "\n", *rig.log.logger);
  EXPECT_EQ(replyOf(next.get())["members"][0]["id"], "u2");

  // Ids keep growing across a restart of the bridge.
  rig.runner.stopped();
  // A fresh pipe stands for the new bridge's stdin; the rig's read end belongs to the old one.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  rig.runner.started(4343, std::make_shared<ZcaPipeStdin>(p[1]));
  auto again = rig.runner.ask("groups", nullptr, 50ms);
  char buf[64] = {};
  // At most 63 bytes are read into the zeroed buffer, so the text stays terminated for the
  // comparison below.
  ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  // Ids 1 and 2 went to the first bridge. Starting again at 1 could let a reply meant for an old
  // command match a new one.
  EXPECT_STREQ(buf, "{\"id\":\"3\",\"t\":\"groups\"}\n");
  ::close(p[0]);
}

TEST(ZaloRunnerPipe, LinesThatAreNoRepliesReachNoWaiter) {
  test::CapturedLog log;
  ZcaRunner runner;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Logger debug({log.f}, LogLevel::Debug);
  runner.started(1, std::make_shared<ZcaPipeStdin>(p[1]));
  auto waiting = std::async(std::launch::async, [&] { return runner.ask("userinfo", json{{"uid", "5"}}, 400ms); });
  // Reading one byte shows that the command was written, so ask is under way before the lines are
  // fed in.
  ASSERT_TRUE(test::eventually([&] {
    char c;
    return ::read(p[0], &c, 1) == 1;
  }));
  // It carries the very id being waited for, "1", yet a self event is no reply: its type is
  // returned and the waiter goes on waiting.
  EXPECT_EQ(runner.line(R"({"t":"self","id":"1","thread_id":"t","msg_id":"m","text":"x"})", debug), "self");
  EXPECT_EQ(runner.line(R"({"t":"userinfo","id":1,"uid":"5"})", debug), "") << "a numeric id is no event";
  EXPECT_EQ(runner.line("hello\n", debug, "za-1"), "");
  EXPECT_EQ(runner.line(std::string(300, 'x'), debug), "");
  // Half a surrogate pair has no UTF-8 form: the reader refuses the line.
  EXPECT_EQ(runner.line(R"({"t":"msg","msg_id":"9","text":"a\ud800b"})" "\n", debug, "za-1"), "");
  // None of the five lines may have answered it, so the ask runs into its full 400 ms.
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "Trình duyệt ẩn không trả lời trong 400ms");
  std::string text = log.text();
  // The slot is the one passed to line; the account is empty because no login came in.
  EXPECT_THAT(text, ::testing::HasSubstr("level=WARN msg=\"zca: bỏ dòng cầu nối không đọc được\" slot=za-1 account=\"\" err="));
  EXPECT_THAT(text, ::testing::HasSubstr(" line=hello\n"));
  // An unreadable line is logged up to 200 characters and then an ellipsis, so 300 x's leave 200.
  // The check for 201 further down proves the cut.
  EXPECT_THAT(text, ::testing::HasSubstr("line=" + std::string(200, 'x') + "…\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(msg_id\":\"9\")"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(std::string(201, 'x'))));
  ZcaState st = runner.snapshot();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.received, 0);
  // The numeric id, "hello", the 300 x's and the half surrogate pair make 4. The self event was
  // readable, and the refused msg does not count as received.
  EXPECT_EQ(st.unreadable, 4);
  EXPECT_EQ(st.err, "");
  EXPECT_THAT(ipc::encode(st), ::testing::HasSubstr(R"("unreadable_lines":4)"));
  ::close(p[0]);
}

TEST(ZaloRunnerPipe, ABundleSendWaitsNinetySeconds) {
  // The same "send" waits 90 s or 20 s depending on whether its fields hold a handoff_bundle.
  EXPECT_EQ(zcaCommandWait("send", json{{"handoff_bundle", {{"filename", "TellVane-H-1-v1.zip"}}}}), 90s);
  EXPECT_EQ(zcaCommandWait("send", json{{"message", "x"}}), 20s);
  EXPECT_EQ(zcaCommandWait("typing", nullptr), 10s);
  EXPECT_EQ(zcaCommandWait("userinfo", nullptr), 15s);
  EXPECT_EQ(zcaCommandWait("undo", nullptr), 20s);
  for (const char* k : {"groups", "members", "friends", "pending_members", "review_pending_members", "react", "delete"}) {
    EXPECT_EQ(zcaCommandWait(k, nullptr), 25s) << k;
  }
  // Minutes appear from 60 s on and then always with seconds, as in "1m0s"; 1500 ms becomes
  // "1.5s". These texts end up in the time-out message.
  for (auto [d, want] : std::vector<std::pair<std::chrono::milliseconds, std::string>>{
           {10s, "10s"}, {25s, "25s"}, {90s, "1m30s"}, {60s, "1m0s"}, {125s, "2m5s"}, {1500ms, "1.5s"}}) {
    EXPECT_EQ(zcaCompactDuration(d), want);
  }

  // The wait itself, through a clock that lets the time-out pass at once.
  std::chrono::milliseconds asked{0};
  // Records the requested time and returns ready() without waiting. No reply has come, so it is
  // false and ask times out at once instead of after 90 s.
  PipeRig rig([&](std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds t,
                  const std::function<bool()>& ready) {
    asked = t;
    return ready();
  });
  json fields = {{"thread_id", "g"}, {"message", "kết quả"}, {"group", true},
                 {"handoff_bundle", {{"filename", "TellVane-H-1-v1.zip"}, {"data", "UEs="}, {"sha256", "00"}}}};
  auto r = rig.runner.ask("send", fields, zcaCommandWait("send", fields));
  EXPECT_EQ(asked, 90s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), "Trình duyệt ẩn không trả lời trong 1m30s");
}

TEST(ZaloRunnerPipe, TheEmbeddedScriptIsTheSourceByteForByte) {
  auto embedded = embed::file("zalo/tellvane-reader.mjs");
  ASSERT_TRUE(embedded.has_value());
  // Compares the script built into the binary with the one in the source tree, so a script edited
  // without a rebuild fails here.
  EXPECT_EQ(std::string(*embedded), test::readFile(std::string(TV_SOURCE_DIR) + "/src/zalo/bridge/tellvane-reader.mjs"));
}

TEST(ZaloRunnerPipe, NoBridgeFailsAtOnceAndEventsChangeTheState) {
  test::CapturedLog log;
  ZcaRunner runner;
  // The runner has not been started, so the 25 s are not waited out.
  auto none = runner.ask("groups", nullptr, 25s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), kZcaNotRunning);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  runner.setError("cũ");
  runner.started(77, std::make_shared<ZcaPipeStdin>(p[1]));
  EXPECT_EQ(runner.snapshot().err, "") << "a launch clears the error";
  Logger& l = *log.logger;
  runner.line(R"({"t":"qr","image":"AAA"})", l);
  // The bridge sends bare base64; the runner puts the data URL prefix before it.
  EXPECT_EQ(runner.snapshot().qr, "data:image/png;base64,AAA");
  runner.line(R"({"t":"qr_scanned"})", l);
  EXPECT_TRUE(runner.snapshot().qr_scanned);
  // A refusal on the phone is treated like an expired code: qr_expired is set, along with a fixed
  // text as the error.
  runner.line(R"({"t":"qr_declined"})", l);
  EXPECT_TRUE(runner.snapshot().qr_expired);
  EXPECT_EQ(runner.snapshot().err, "đã từ chối đăng nhập trên điện thoại");
  // A login clears what the QR steps left behind: the image, the expired flag and the error.
  runner.line(R"({"t":"login","account_id":"100","account_name":"Bot","account_avatar":"a","global_id":"G"})", l);
  ZcaState st = runner.snapshot();
  EXPECT_EQ(st.account, "Bot");
  EXPECT_EQ(st.global_id, "G");
  EXPECT_EQ(st.qr, "");
  EXPECT_FALSE(st.qr_expired);
  EXPECT_EQ(st.err, "");
  runner.line(R"({"t":"listening"})", l);
  runner.line(R"({"t":"msg","msg_id":"1","is_group":true})", l);
  // Without is_group this is a direct message; both kinds count as received.
  runner.line(R"({"t":"msg","msg_id":"2"})", l);
  EXPECT_TRUE(runner.snapshot().connected);
  EXPECT_EQ(runner.snapshot().received, 2);
  // A blank reason is replaced by a standard text, so the state does not show an empty error.
  runner.line(R"({"t":"disconnected","msg":"  "})", l);
  EXPECT_FALSE(runner.snapshot().connected);
  EXPECT_EQ(runner.snapshot().err, "kết nối Zalo đã ngắt");
  // A heartbeat alone marks the connection as up again, without another "listening".
  runner.line(R"({"t":"heartbeat"})", l);
  EXPECT_TRUE(runner.snapshot().connected);
  runner.line(R"({"t":"err","msg":"hỏng"})", l);
  // The exit clears the running flag and the account but keeps the last error, so the cause can
  // still be read.
  runner.stopped();
  st = runner.snapshot();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.account_id, "");
  EXPECT_EQ(st.err, "hỏng") << "the error outlives the exit";
  char c;
  // read gives 0 only once every write end is closed, so this also shows that the runner kept no
  // other hold on the pipe.
  EXPECT_EQ(::read(p[0], &c, 1), 0) << "stopped closes the bridge's stdin";
  ::close(p[0]);
}

}  // namespace
}  // namespace tv::zalo
