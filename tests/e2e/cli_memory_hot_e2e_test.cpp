// `tellvane memory hot` as an agent runs it: outside a session it refuses
// before looking further; inside one (the environment the daemon gave the
// fake agent) it reads and adds hot notes through the session's hook door,
// and a reply longer than its limit fails instead of printing cut.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/mem_snapshots.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"

namespace tv {
namespace cli_memory_hot_e2e {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Runs the built command as a child process and checks its exit code, stdout and stderr in three
// settings: with no session variables, against a MiniServer that plays the daemon, and against a
// real daemon. The fixture for the last one seeds a topic, spawns a session and waits until it can
// be used. Its hot() then takes the URL and token from the agent's recorded environment and hands
// them to inSession(), the runner the MiniServer test uses too.
const std::vector<std::string> kSessionVars = {"TELLVANE_HOST_URL", "TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN"};
const std::string kOutside = "error: cần chạy trong phiên TellVane có HOST_URL, SESSION_ID, STOP_HOOK_TOKEN\n";

// A run outside any session: no session variables, no daemon of its own.
test::ProcResult outside(const std::vector<std::string>& args, const std::string& home) {
  test::ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home, "TELLVANE_PORT=" + std::to_string(test::freeTestPort())};
  // The test process may itself have been started inside a session; inherited variables would then
  // reach the command and the kOutside rows would not be refused.
  o.unset_env = kSessionVars;
  return test::runTellvane(args, o);
}

// A run with exactly the session variables given.
test::ProcResult inSession(const std::vector<std::string>& args, const std::string& home, const std::string& url,
                           const std::string& sid, const std::string& capability) {
  test::ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home, "TELLVANE_HOST_URL=" + url, "TELLVANE_SESSION_ID=" + sid,
               "TELLVANE_STOP_HOOK_TOKEN=" + capability};
  return test::runTellvane(args, o);
}

TEST(MemoryHotCli, RefusedOutsideASessionBeforeAnythingElse) {
  test::TempDir home;
  // No row has a session, so the message shows which check came first. A missing topic or a text
  // of only spaces is reported as missing flags, ahead of the environment; only rows with usable
  // arguments get as far as kOutside.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"memory", "hot", "add", "--topic", "Giá", "--text", "   "}, "error: cần --topic và --text\n"},
      {{"memory", "hot", "add", "--text", "x"}, "error: cần --topic và --text\n"},
      {{"memory", "hot", "add", "--topic", "Giá", "--text", "chốt"}, kOutside},
      {{"memory", "hot", "list"}, kOutside},
  };
  for (const Case& c : cases) {
    test::ProcResult r = outside(c.args, home.path());
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(home.join("daemon.log"))) << "no daemon is started for an agent command";
}

// A stand-in daemon whose hot-note list is `size` bytes of JSON text.
std::string listOfSize(size_t size) {
  std::string body = "[\"";
  // The brackets and quotes take 4 bytes, so listOfSize(6) is ["xx"]. A size below 4 would wrap
  // around in size_t and ask for a huge string.
  body.append(size - 4, 'x');
  return body + "\"]";
}

TEST(MemoryHotCli, AReplyOverTheLimitFailsAndPrintsNothing) {
  test::TempDir home;
  const size_t limit = 256u << 10;
  // Read by the server's handler while the test waits for the command, hence atomic. It has to be
  // set before the first run, since listOfSize cannot build 0 bytes.
  std::atomic<size_t> reply_size = 0;
  test::MiniServer fake([&](int fd, const test::SeenRequest&) {
    test::MiniServer::writeAll(fd, test::MiniServer::reply(200, "OK", listOfSize(reply_size)));
  });
  reply_size = limit;
  test::ProcResult whole = inSession({"memory", "hot", "list"}, home.path(), fake.base(), "1234", "cap");
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  // The limit is inclusive: 262144 bytes pass whole, and the command adds one newline.
  EXPECT_EQ(whole.out, listOfSize(limit) + "\n");

  reply_size = limit + 1;
  test::ProcResult over = inSession({"memory", "hot", "list"}, home.path(), fake.base(), "1234", "cap");
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "error: ghi nhớ: phản hồi vượt 256 KiB\n");

  // Two requests for two runs: the oversized reply was refused after it was asked for, and was not
  // asked for again.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hooks/mem/hot/1234");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer cap");
  EXPECT_EQ(seen[0].body, "null");
}

class MemoryHotCliE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    {
      auto st = store::Store::Open(home_ + "/tellvane.db");
      ASSERT_TRUE(st.has_value());
      json tree = json::array({{{"id", "giaid"}, {"name", "Giá"}, {"mode", "distill"}}});
      // The topic the test later names with --topic. The block ends the test's own use of the
      // store before the session is spawned.
      ASSERT_OK(store::MemSnapshots(**st).SaveMemTopics("demo", tree.dump()));
    }
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sid_ = s.value("id", "");
    ASSERT_FALSE(sid_.empty()) << s.dump();
    ASSERT_TRUE(test::eventually([&] { return session(sid_).value("status", "") == "idle"; })) << daemonOutput();
    // hot() depends on what the daemon gave the agent, so the test body must not start before the
    // session has a capability.
    ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid_).empty(); }));
  }
  // The command run with the environment the daemon gave the session's agent.
  test::ProcResult hot(const std::vector<std::string>& args) const {
    json env = startRecord(sid_)["env"];
    return inSession(args, home_, env.value("TELLVANE_HOST_URL", ""), sid_, env.value("TELLVANE_STOP_HOOK_TOKEN", ""));
  }
  std::string sid_;
};

TEST_F(MemoryHotCliE2E, ListAndAddAsTheSession) {
  test::ProcResult empty = hot({"memory", "hot", "list"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // Parsing without exceptions turns bad output into a value that is not an array, so the test
  // stops with the text shown instead of throwing.
  ASSERT_TRUE(json::parse(empty.out, nullptr, false).is_array()) << empty.out;
  EXPECT_TRUE(json::parse(empty.out).empty()) << empty.out;

  test::ProcResult added = hot({"memory", "hot", "add", "--topic", "Giá", "--text", "  Giá chốt 12k  "});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // The daemon's reply (which ends in a newline of its own) and a newline.
  ASSERT_TRUE(added.out.ends_with("}\n\n")) << added.out;
  json note = json::parse(added.out);
  EXPECT_EQ(note["body"], "Giá chốt 12k");
  EXPECT_EQ(note["author"], "session:" + sid_);

  test::ProcResult listed = hot({"memory", "hot", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  json notes = json::parse(listed.out);
  ASSERT_EQ(notes.size(), 1u) << listed.out;
  EXPECT_EQ(notes[0]["id"], note["id"]);

  std::string long_text;
  // Over 500 however it is counted: 600 characters, and more bytes than that in UTF-8.
  for (int i = 0; i < 600; ++i) long_text += "ệ";
  test::ProcResult refused = hot({"memory", "hot", "add", "--topic", "Giá", "--text", long_text});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: ghi nhớ: HTTP 400: {\"error\":\"ghi nhớ cần từ 1 đến 500 ký tự\"}\n");

  // The command passes an unknown scope on; the refusal comes from the daemon, as the HTTP 400
  // shows.
  test::ProcResult scope = hot({"memory", "hot", "add", "--topic", "Giá", "--text", "x", "--scope", "all"});
  EXPECT_EQ(scope.exit_code, 1);
  EXPECT_THAT(scope.err, HasSubstr("ghi nhớ: HTTP 400: "));
  EXPECT_THAT(scope.err, HasSubstr("phạm vi phải là project hoặc session"));
}

}  // namespace cli_memory_hot_e2e
}  // namespace tv
