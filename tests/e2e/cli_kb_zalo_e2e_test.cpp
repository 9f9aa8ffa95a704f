// `tellvane kb` and `tellvane zalo` against the real daemon: the local
// refusals that start no daemon (a console without input run in a
// pseudo-terminal), pages proposed from a file and from piped input, the
// queue and a search as printed; then the people waiting to join the default
// account's groups, over the zca-js stand-in, listed and reviewed.
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/cli_cmd_fixture.h"
#include "platform/pty.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/http_client.h"

namespace tv::test {
namespace cli_kb_zalo_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Runs tellvane with `args` on a pseudo-terminal (standard input a console
// with nothing typed); its output and exit code.
std::pair<std::string, int> onTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{tellvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pty = platform::Pty::Start(argv, "", env, 120, 40);
  // A failed start is returned as text with code -1, so the caller's exit code check fails and
  // prints the reason.
  if (!pty) return {"start: " + pty.error().message(), -1};
  // A command that waits for typed input would block the reads: after 30 s
  // the terminal is closed, which ends them.
  std::promise<void> done;
  // The thread uses pty by reference, so it must be joined before this function returns.
  // Destroying a thread that is still joinable would also terminate the test program.
  std::thread watchdog([&pty, ended = done.get_future()] {
    if (ended.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) (void)(*pty)->Close();
  });
  std::string out;
  char buf[4096];
  // The loop ends when a read fails, either because the command has finished or because the
  // watchdog closed the terminal.
  for (;;) {
    auto n = (*pty)->Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  // Setting the value wakes the watchdog at once. Joining first would wait out the 30 s and then
  // close the terminal.
  done.set_value();
  watchdog.join();
  auto code = (*pty)->Wait();
  return {out, code ? static_cast<int>(*code) : -1};
}

// The part of a proposal's message that follows the quoted id. The pattern in proposedId matches
// its beginning, so the two have to change together.
const std::string kProposed = ". Nó CHƯA vào kho — mở app Knowledge Base, tab Chờ duyệt, để duyệt.\n";

// Adds direct access to the daemon's HTTP interface, so that tests can check what was stored and
// not only what the command printed.
class KBCli : public CliCmd {
 protected:
  // A page of the queue as the daemon serves it.
  json page(const std::string& id) {
    // The token is read at each call, since the file need not exist when the fixture is built.
    // Whitespace around it in the file is not part of it.
    ipc::Client c("http://127.0.0.1:" + std::to_string(port), trimmed(readFile(home.join("token"))));
    auto r = c.text(background(), "GET", "/kb/node?id=" + ipc::escapeQuery(id));
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(r) << r.error().message();
    // Text that is not JSON yields a discarded value and a failed request a null one. Calling
    // value() on either throws, so the test fails at the first field it reads.
    return r ? json::parse(*r, nullptr, false) : json();
  }
  // The id quoted in a proposal's message.
  static std::string proposedId(const std::string& out) {
    std::smatch m;
    static const std::regex re("^đã đề xuất \"([^\"]+)\"\\. Nó CHƯA");
    // For a message starting with đã đề xuất "_pending/wiki/x" the result is _pending/wiki/x.
    // Without a match it is empty, which the callers' prefix assertions reject.
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
};

TEST_F(KBCli, RefusalsBeforeAnyDaemon) {
  // A trailing comma in "7," counts as an empty member and is refused, not dropped. Giving both
  // --approve and --reject and giving neither lead to the same line.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"kb", "propose", "--name", "  "}, "error: thiếu --name\n"},
      {{"kb", "propose", "--name", "x", "--parent", "raw/x"},
       "error: chỉ đề xuất được vào wiki/, không vào \"raw\" — raw/ là nguồn gốc không sửa, và reference/ là persona\n"},
      {{"kb", "propose", "--name", "x", "--body-file", home.join("missing.md")},
       "error: đọc " + home.join("missing.md") + ": No such file or directory\n"},
      {{"zalo", "review", "--member", "7"}, "error: thiếu --group\n"},
      {{"zalo", "review", "--group", "g1"}, "error: thiếu --member\n"},
      {{"zalo", "review", "--group", "g1", "--member", "7,"}, "error: --member không được rỗng\n"},
      {{"zalo", "review", "--group", "g1", "--member", "7", "--approve", "--reject"},
       "error: cần đúng một trong --approve hoặc --reject\n"},
      {{"zalo", "review", "--group", "g1", "--member", "7"}, "error: cần đúng một trong --approve hoặc --reject\n"},
  };
  for (const Case& c : cases) {
    // Each run gets text on standard input, so a missing page body cannot be the reason for a
    // refusal.
    ProcResult r = tv(c.args, "page text");
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }

  // onTerminal takes a plain list of variables and no ProcOptions, so home, port and PATH are
  // spelled out again. HOME is added only if set, because a string cannot be built from a null
  // pointer.
  std::vector<std::string> env{"PATH=" + path(), "TELLVANE_HOME=" + home.path(), "TELLVANE_PORT=" + std::to_string(port)};
  if (const char* h = std::getenv("HOME")) env.push_back(std::string("HOME=") + h);
  auto [out, code] = onTerminal({"kb", "propose", "--name", "x"}, env);
  EXPECT_EQ(code, 1) << out;
  // A terminal merges both output streams and normally turns LF into CR LF, so the message is
  // searched for and not compared whole.
  EXPECT_THAT(out, HasSubstr("error: không có nội dung: dùng --body-file, hoặc dẫn nội dung qua stdin"));
  // Covers the table above as well as the terminal run, since they share one home.
  EXPECT_FALSE(logExists()) << "a refused command starts no daemon";
  EXPECT_TRUE(daemonPids().empty());
}

TEST_F(KBCli, ProposePendingAndSearch) {
  // Has to run before the first proposal, as the queue is empty only until then.
  ProcResult empty = tv({"kb", "pending"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "hàng chờ rỗng\nchưa có đề xuất nào — hàng chờ được đổ vào bằng `tellvane kb propose`\n");

  writeFile(home.join("page.md"), "Giá chốt 12k cho khách quen.\n");
  // The name, kind and short text are given with blanks around them; the page read back below must
  // hold them trimmed.
  ProcResult from_file = tv({"kb", "propose", "--name", " Giá chốt ", "--parent", "wiki/entities", "--kind",
                             " entities ", "--short", " giá ", "--body-file", home.join("page.md")});
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  const std::string file_id = proposedId(from_file.out);
  ASSERT_THAT(file_id, ::testing::StartsWith("_pending/wiki/entities/")) << from_file.out;
  EXPECT_EQ(from_file.out, "đã đề xuất \"" + file_id + "\"" + kProposed);
  json p = page(file_id);
  EXPECT_EQ(p.value("name", ""), "Giá chốt") << p.dump();
  EXPECT_EQ(p.value("kind", ""), "entities");
  EXPECT_EQ(p.value("short", ""), "giá");
  EXPECT_EQ(p.value("status", ""), "proposed");
  EXPECT_THAT(p.value("body", ""), HasSubstr("Giá chốt 12k cho khách quen."));

  // 300 KiB piped: the first 256 KiB are the page.
  std::string piped;
  while (piped.size() < (300u << 10)) piped += "line " + std::to_string(piped.size()) + " of a long page\n";
  // With no --body-file the body comes from standard input, and with no --parent the page still
  // lands under wiki/.
  ProcResult from_stdin = tv({"kb", "propose", "--name", "Trang dài"}, piped);
  ASSERT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  const std::string long_id = proposedId(from_stdin.out);
  ASSERT_THAT(long_id, ::testing::StartsWith("_pending/wiki/")) << from_stdin.out;
  // 256u << 10 is 262144 bytes, out of at least 307200 piped. The limit counts bytes; the text is
  // plain ASCII, so the cut cannot split a character.
  const std::string first = piped.substr(0, 256u << 10);
  const std::string body = page(long_id).value("body", "");
  EXPECT_EQ(body.substr(0, first.size()), first) << "the page holds the first 256 KiB";
  EXPECT_LE(body.size(), first.size() + 1) << "and nothing after them but the file's final newline";

  ProcResult listed = tv({"kb", "pending"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // The listing shows the id without its queue prefix: _pending/wiki/entities/x appears as
  // wiki/entities/x.
  const std::string file_target = file_id.substr(std::string("_pending/").size());
  const std::string long_target = long_id.substr(std::string("_pending/").size());
  // Names are padded to 40 characters, not bytes: "Giá chốt" has 8 and gets 32 blanks, "Trang dài"
  // has 9 and gets 31. Counting UTF-8 bytes would give accented names too few.
  EXPECT_THAT(listed.out, HasSubstr("Giá chốt" + std::string(32, ' ') + " → " + file_target + "\n")) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("Trang dài" + std::string(31, ' ') + " → " + long_target + "\n")) << listed.out;

  writeFile(home.join("brain/wiki/ban-gia.md"), "# Bảng giá\n\nGiá sỉ: 10k một hộp\n");
  ProcResult hit = tv({"kb", "search", "giá sỉ"});
  ASSERT_EQ(hit.exit_code, 0) << hit.err;
  EXPECT_EQ(hit.out, "wiki/ban-gia.md:3  Giá sỉ: 10k một hộp\n");
  ProcResult miss = tv({"kb", "search", "không có chữ này"});
  ASSERT_EQ(miss.exit_code, 0) << miss.err;
  EXPECT_EQ(miss.out, "không thấy gì\n");
  // With the folder gone, the search still succeeds but adds a line saying so. Its path is left
  // unchecked between the two ends of the text.
  fs::remove_all(home.join("brain/raw"));
  ProcResult no_folder = tv({"kb", "search", "--space", "raw", "giá"});
  ASSERT_EQ(no_folder.exit_code, 0) << no_folder.err;
  EXPECT_THAT(no_folder.out, ::testing::StartsWith("không thấy gì\nthư mục "));
  EXPECT_THAT(no_folder.out, ::testing::EndsWith(" chưa tồn tại\n"));
  // An unknown space is an error with exit code 1, unlike a known space whose folder is missing.
  ProcResult bad_space = tv({"kb", "search", "--space", "nope", "giá"});
  EXPECT_EQ(bad_space.exit_code, 1);
  EXPECT_EQ(bad_space.err, "error: daemon: không có phân hệ nope\n");
}

// ---- Zalo

const json kZaloScenario = {
    {"ownId", "100"},
    {"profiles", {{"100", {{"zaloName", "Bot"}}}}},
    {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}},
    {"groups", {{"g1", {{"name", "Nhóm Một"}, {"totalMember", 3}}}, {"g2", {{"name", "Nhóm Hai"}, {"totalMember", 2}}}}},
    {"pending",
     {{"g1", json::array({{{"uid", "9"}, {"dpn", "Chín"}}, {{"uid", "12"}, {"dpn", "Mười Hai"}}})},
      {"g2", json::array({{{"uid", "7"}, {"dpn", "Bảy"}}})}}}};

class ZaloCli : public ::testing::Test {
 protected:
  void SetUp() override {
    installFakeZca(bridgeDir());
    setScenario(kZaloScenario);
    writeFile(bridgeDir() + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
    fs::create_directories(home_);
    DaemonOptions opt;
    opt.home = home_;
    opt.env = {"HOME=" + user_};
    daemon_ = std::make_unique<Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    ASSERT_EQ(daemon_->call("POST", "/zalo/zca/start").status, 204);
    // The 204 above only answers the start request. The commands need a connected account, so the
    // status is polled until it says so.
    ASSERT_TRUE(eventually([&] {
      auto r = daemon_->call("GET", "/zalo/zca");
      return json::parse(r.body, nullptr, false).value("connected", false);
    })) << daemon_->log();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, and daemon_ is null if it stopped before
    // creating one.
    if (daemon_) daemon_->stop();
  }
  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }
  // Tests replace the scenario while the daemon runs. Writing beside it and renaming within the
  // same directory swaps it in one step, so a reader sees the old or the new text, not half of
  // one.
  void setScenario(const json& s) {
    writeFile(bridgeDir() + "/fakezca-scenario.json.tmp", s.dump());
    fs::rename(bridgeDir() + "/fakezca-scenario.json.tmp", bridgeDir() + "/fakezca-scenario.json");
  }
  // The arguments of every call of `name` the stand-in recorded.
  std::vector<json> calls(const std::string& name) const {
    // Nothing here clears the log, so the result covers the whole test so far. A line that is not
    // a complete JSON object is skipped.
    std::vector<json> out;
    std::istringstream in(readFile(bridgeDir() + "/fakezca-calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == name) out.push_back(j["args"]);
    }
    return out;
  }
  ProcResult tv(const std::vector<std::string>& args) const {
    ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(daemon_->port()), "HOME=" + user_};
    o.unset_env = {"TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN", "TELLVANE_HOST_URL"};
    return runTellvane(args, o);
  }

  // home_ and user_ are built from tmp_, so it must be declared first. Members are destroyed in
  // reverse order, so the directory also outlasts the daemon.
  TempDir tmp_;
  std::string home_ = tmp_.join("home"), user_ = tmp_.join("user");
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ZaloCli, PendingForOneGroupAndForAll) {
  ProcResult all = tv({"zalo", "pending"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // The id column is as wide as the longest id listed plus two blanks: "12" makes it 4, so "9"
  // gets three blanks. With g2 alone, below, the column shrinks to 3.
  EXPECT_EQ(all.out,
            "g1  9   Chín\n"
            "g1  12  Mười Hai\n"
            "g2  7   Bảy\n");
  ProcResult one = tv({"zalo", "pending", "--group", " g2 "});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "g2  7  Bảy\n");
  ProcResult as_json = tv({"zalo", "pending", "--group", "g2", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(as_json.out,
            "[\n  {\n    \"group_id\": \"g2\",\n    \"members\": [\n      {\n        \"uid\": \"7\",\n"
            "        \"name\": \"Bảy\"\n      }\n    ]\n  }\n]\n");

  // The groups remain and only their waiting people are gone. The plain listing then prints one
  // sentence, while the JSON keeps both groups with empty member lists.
  json nobody = kZaloScenario;
  nobody["pending"] = json::object();
  setScenario(nobody);
  ProcResult none = tv({"zalo", "pending"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "không có người chờ duyệt\n");
  ProcResult none_json = tv({"zalo", "pending", "--json"});
  ASSERT_EQ(none_json.exit_code, 0) << none_json.err;
  EXPECT_EQ(json::parse(none_json.out), json::parse(R"([{"group_id":"g1","members":[]},{"group_id":"g2","members":[]}])"));

  // One group failing names it.
  json failing = kZaloScenario;
  // The call now throws for whichever group is asked. The error names the first group by its
  // display name, and nothing is printed for the others.
  failing["calls"] = {{"getPendingGroupMembers", {{"throw", {{"message", "hết phiên"}}}}}};
  setScenario(failing);
  ProcResult failed = tv({"zalo", "pending"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, ::testing::StartsWith("error: đọc người chờ của nhóm \"Nhóm Một\": daemon: "));
}

TEST_F(ZaloCli, ReviewSendsEachMemberOnceAndJudgesTheCodes) {
  // 9 is given twice, once with blanks around it. After splitting at commas, trimming and dropping
  // repeats, 9 and 12 remain in the order first given.
  ProcResult ok = tv({"zalo", "review", "--group", "g1", "--member", "9,12", "--member", " 9 ", "--approve"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "9\t0\n12\t0\n");
  auto sent = calls("reviewPendingMemberRequest");
  // Both people go out in one request, not one each. Its first argument holds the members and its
  // second the group.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0]["members"], json({"9", "12"}));
  EXPECT_EQ(sent[0][1], "g1");

  json scenario = kZaloScenario;
  // A single nonzero code makes the command fail, yet the codes of both people are still printed
  // so the user can see who was refused.
  scenario["calls"] = {{"reviewPendingMemberRequest", {{"result", {{"9", 0}, {"12", 166}}}}}};
  setScenario(scenario);
  ProcResult refused = tv({"zalo", "review", "--group", "g1", "--member", "9", "--member", "12", "--reject"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "9\t0\n12\t166\n");
  EXPECT_EQ(refused.err, "error: Zalo từ chối ít nhất một người; xem mã trạng thái ở trên\n");

  // The daemon itself names a person the bridge gave no status for.
  scenario["calls"] = {{"reviewPendingMemberRequest", {{"result", {{"9", 0}}}}}};
  setScenario(scenario);
  ProcResult missing = tv({"zalo", "review", "--group", "g1", "--member", "9,12", "--approve"});
  EXPECT_EQ(missing.exit_code, 1);
  // Here the daemon's answer is an error as a whole, so not even the status of 9 is printed.
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("thiếu trạng thái của 12"));
  // The log adds up over the test: one request for each of the three review commands, so the
  // failed ones were sent as well and none was repeated.
  EXPECT_EQ(calls("reviewPendingMemberRequest").size(), 3u);
}

}  // namespace cli_kb_zalo_e2e
}  // namespace tv::test
