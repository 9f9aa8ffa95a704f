// `tellvane task` as an agent runs it against a stand-in daemon: flags
// outside their action and unknown actions refused before the environment
// is looked at, the body it sends, the 12 KiB file limit, escaped path
// segments, a redirect taken as the answer and refusals printing nothing.
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_home.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"

namespace tv {
namespace cli_task_e2e {

using json = nlohmann::json;

// Starts `task` as a child process through runTask() and checks what it prints and, through
// FakeDoor, what it sends. The tests follow the command's own order: flags and action,
// environment, files, revision, request, then the reply. The door's server keeps the requests it
// received, so a run refused early shows as a request that is absent, and the count is asserted
// before the list is indexed. answer() changes the reply for the runs after it.
const std::vector<std::string> kSessionVars = {"TELLVANE_HOST_URL", "TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN"};
const std::string kOutside = "error: cần môi trường phiên TellVane: HOST_URL, SESSION_ID, STOP_HOOK_TOKEN\n";

test::ProcResult runTask(const std::vector<std::string>& args, const std::string& home, const std::string& url,
                         const std::string& sid = "s1", const std::string& capability = "cap") {
  test::ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home, "TELLVANE_PORT=" + std::to_string(test::freeTestPort())};
  // Clears what the test process may have inherited, then adds back only the non-empty arguments,
  // so an empty one means the variable is absent, not empty. A name can be in both lists, which
  // relies on set_env winning.
  o.unset_env = kSessionVars;
  if (!url.empty()) o.set_env.push_back("TELLVANE_HOST_URL=" + url);
  if (!sid.empty()) o.set_env.push_back("TELLVANE_SESSION_ID=" + sid);
  if (!capability.empty()) o.set_env.push_back("TELLVANE_STOP_HOOK_TOKEN=" + capability);
  std::vector<std::string> full = {"task"};
  full.insert(full.end(), args.begin(), args.end());
  return test::runTellvane(full, o);
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // command reads it; binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << data;
}

// A stand-in hook door answering every request with the status and body set.
struct FakeDoor {
  std::mutex mu;
  int status = 200;
  std::string reason = "OK";
  std::string body = "{\"id\":\"H-1\"}\n";
  std::string extra;
  // Declared last so that the fields its handler reads are built before the server and outlive it.
  test::MiniServer server{[this](int fd, const test::SeenRequest&) {
    std::lock_guard lk(mu);
    test::MiniServer::writeAll(fd, test::MiniServer::reply(status, reason, body, "application/json", extra));
  }};
  // Leaving out `e` clears the extra header of the answer before. A header passed here needs its
  // own \r\n.
  void answer(int s, std::string r, std::string b, std::string e = "") {
    std::lock_guard lk(mu);
    status = s;
    reason = std::move(r);
    body = std::move(b);
    extra = std::move(e);
  }
};

TEST(TaskCli, RefusalsBeforeTheEnvironment) {
  test::TempDir home;
  // The URL is empty in each row, yet the flag, action and argument count errors win over
  // kOutside. Resolve with both flags is refused for --send-files alone, as --output belongs to
  // it. The 2 arguments expected are the action and the id.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"accept", "H-1", "--output", "a.txt"}, "error: --output chỉ dùng khi resolve\n"},
      {{"show", "H-1", "--send-files"}, "error: --send-files chỉ dùng khi bind-report\n"},
      {{"resolve", "H-1", "--send-files", "--output", "a"}, "error: --send-files chỉ dùng khi bind-report\n"},
      {{"bind-report", "H-1", "--output", "a"}, "error: --output chỉ dùng khi resolve\n"},
      {{"close", "H-1"}, "error: action không hợp lệ\n"},
      {{"show"}, "error: accepts 2 arg(s), received 1\n"},
      {{"show", "H-1"}, kOutside},
      {{"accept", "H-1"}, kOutside},
  };
  for (const Case& c : cases) {
    test::ProcResult r = runTask(c.args, home.path(), "");
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST(TaskCli, AnUnusableEnvironmentIsMissing) {
  test::TempDir home;
  // Each row spoils one value: no scheme, a scheme other than http, no host, no session id, no
  // token. All end in the same message as a missing variable.
  struct Case {
    std::string url, sid, capability;
  } cases[] = {
      {"127.0.0.1:8770", "s1", "cap"},
      {"ftp://127.0.0.1:8770", "s1", "cap"},
      {"http://", "s1", "cap"},
      {"http://127.0.0.1:8770", "", "cap"},
      {"http://127.0.0.1:8770", "s1", ""},
  };
  for (const Case& c : cases) {
    test::ProcResult r = runTask({"show", "H-1"}, home.path(), c.url, c.sid, c.capability);
    EXPECT_EQ(r.exit_code, 1) << c.url;
    EXPECT_EQ(r.err, kOutside) << c.url << " " << c.sid << " " << c.capability;
  }
}

TEST(TaskCli, RequestsAndTheirBodies) {
  test::TempDir home;
  FakeDoor door;
  const std::string result_file = home.join("result.txt");
  const std::string message_file = home.join("message.txt");
  writeFile(result_file, "Kết quả \xff đủ");
  writeFile(message_file, "Chào anh");

  // show: a GET with a body of revision 0; the answer printed with a newline.
  test::ProcResult show = runTask({"show", "H-1"}, home.path(), door.server.base() + "//");
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(show.out, "{\"id\":\"H-1\"}\n\n");

  // accept without a revision: refused after the files were read.
  test::ProcResult norev = runTask({"accept", "H-1", "--result-file", home.join("missing")}, home.path(),
                                   door.server.base());
  EXPECT_EQ(norev.exit_code, 1);
  EXPECT_NE(norev.err.find("missing"), std::string::npos) << norev.err;
  // With no file to fail on, the same command reaches the revision check. Neither refused run
  // sends anything, so the six runs leave four requests.
  test::ProcResult norev2 = runTask({"accept", "H-1"}, home.path(), door.server.base());
  EXPECT_EQ(norev2.err, "error: đọc task show rồi truyền --revision hiện tại\n");

  test::ProcResult resolve =
      runTask({"resolve", "H-1", "--revision", "3", "--note", " n ", "--result-file", result_file, "--output",
               "reports/a.pdf", "--output", "b,c.txt"},
              home.path(), door.server.base());
  ASSERT_EQ(resolve.exit_code, 0) << resolve.err;
  test::ProcResult bind = runTask({"bind-report", "H-1", "--revision", "4", "--operation", "op-9", "--message-file",
                                   message_file, "--send-files"},
                                  home.path(), door.server.base());
  ASSERT_EQ(bind.exit_code, 0) << bind.err;
  test::ProcResult escaped = runTask({"show", "H/2 x"}, home.path(), door.server.base(), "a/b");
  ASSERT_EQ(escaped.exit_code, 0) << escaped.err;

  auto seen = door.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hooks/tasks/s1/H-1");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer cap");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // Compared as text, so the key order is pinned here; the later bodies are parsed and compared by
  // value.
  EXPECT_EQ(seen[0].body, R"({"revision":0,"action":"show","note":"","operation":""})");

  EXPECT_EQ(seen[1].method, "POST");
  json b1 = json::parse(seen[1].body);
  EXPECT_EQ(b1["revision"], 3);
  EXPECT_EQ(b1["action"], "resolve");
  EXPECT_EQ(b1["note"], " n ");
  EXPECT_EQ(b1["operation"], "");
  // The lone \xff byte from the file, not valid UTF-8, arrives as U+FFFD (ef bf bd), so the JSON
  // stays valid and the text around it is kept.
  EXPECT_EQ(b1["result"], "Kết quả \xef\xbf\xbd đủ");
  EXPECT_EQ(b1["files"], json({"reports/a.pdf", "b,c.txt"}));
  // Options not given are left out of the body rather than sent as false or empty, unlike note and
  // operation, which are sent as "".
  EXPECT_FALSE(b1.contains("send_files"));
  EXPECT_FALSE(b1.contains("message"));

  json b2 = json::parse(seen[2].body);
  EXPECT_EQ(b2["revision"], 4);
  EXPECT_EQ(b2["operation"], "op-9");
  EXPECT_EQ(b2["message"], "Chào anh");
  EXPECT_EQ(b2["send_files"], true);
  EXPECT_FALSE(b2.contains("files"));
  EXPECT_FALSE(b2.contains("result"));

  EXPECT_EQ(seen[3].target, "/hooks/tasks/a%2Fb/H%2F2%20x");
}

TEST(TaskCli, TheFileLimitIsTwelveKiB) {
  test::TempDir home;
  FakeDoor door;
  const std::string exact = home.join("exact.txt");
  const std::string over = home.join("over.txt");
  // 12 × 1024 = 12288 bytes is the largest size accepted; 12289 is refused under either flag.
  writeFile(exact, std::string(12288, 'a'));
  writeFile(over, std::string(12289, 'a'));
  test::ProcResult ok = runTask({"resolve", "H-1", "--revision", "1", "--result-file", exact}, home.path(),
                                door.server.base());
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  struct Case {
    std::string flag, err;
  } cases[] = {{"--result-file", "error: result quá 12 KiB\n"}, {"--message-file", "error: message quá 12 KiB\n"}};
  for (const Case& c : cases) {
    test::ProcResult r = runTask({"bind-report", "H-1", "--revision", "1", c.flag, over}, home.path(),
                                 door.server.base());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  auto seen = door.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body)["result"].get<std::string>().size(), 12288u);
}

TEST(TaskCli, RefusalsAndRedirectsFailWithTheStatus) {
  test::TempDir home;
  FakeDoor door;
  door.answer(409, "Conflict", "{\"error\":\"Revision cũ; đọc lại việc\"}\n");
  test::ProcResult stale = runTask({"accept", "H-1", "--revision", "2"}, home.path(), door.server.base());
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.out, "");
  // The body's own newline is dropped and the command adds one, as the empty 302 body below also
  // shows by ending in a single newline.
  EXPECT_EQ(stale.err, "error: task HTTP 409: {\"error\":\"Revision cũ; đọc lại việc\"}\n");

  // Location points back at this door, so following it would appear as a third request.
  door.answer(302, "Found", "", "Location: " + door.server.base() + "/elsewhere\r\n");
  test::ProcResult moved = runTask({"show", "H-1"}, home.path(), door.server.base());
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_EQ(moved.out, "");
  EXPECT_EQ(moved.err, "error: task HTTP 302: \n");
  auto seen = door.server.requests();
  ASSERT_EQ(seen.size(), 2u) << "the redirect is not followed";

  // One byte over 8 × 1024 × 1024 = 8388608. The status is 200 again and Location is gone, so only
  // the size can fail this run.
  door.answer(200, "OK", std::string((8u << 20) + 1, 'x'));
  test::ProcResult big = runTask({"show", "H-1"}, home.path(), door.server.base());
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "error: task response vượt giới hạn 8 MiB\n");
}

}  // namespace cli_task_e2e
}  // namespace tv
