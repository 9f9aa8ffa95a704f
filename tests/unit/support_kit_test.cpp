// The test kit's own promises that other tests lean on: a failed ASSERT_OK
// shows the error's text, a call's request carries one body type and the
// right length, and a test daemon answers only from its own listener.
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::test {
namespace {

Result<int> failedNumber() { return fail(Error("disk on fire")); }

TEST(SupportKit, OkAssertionsNameTheExpressionAndTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(wrap(Error("disk on fire"), "save {}", "a.txt")),
                          "wrap(Error(\"disk on fire\"), \"save {}\", \"a.txt\") failed: save a.txt: disk on fire");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failedNumber()), "failedNumber() failed: disk on fire");
  EXPECT_FATAL_FAILURE(ASSERT_OK(failedNumber()), "disk on fire");
  EXPECT_OK(Error());
  EXPECT_OK(Result<int>(7));
}

TEST(SupportKit, RequestTextCarriesOneBodyTypeAndItsLength) {
  struct Case {
    std::string name, method;
    CallOptions opt;
    std::string want;
  };
  const std::string head = "Host: 127.0.0.1:9\r\nConnection: close\r\n";
  std::vector<Case> cases = {
      {"plain GET", "GET", {}, "GET /p HTTP/1.1\r\n" + head + "\r\n"},
      {"POST without a body still says its length", "POST", {},
       "POST /p HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"token and body", "PATCH", CallOptions().withBody("{}").withToken("t0k"),
       "PATCH /p HTTP/1.1\r\n" + head +
           "Authorization: Bearer t0k\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"a given type replaces the JSON one", "POST", CallOptions().withBody("a=1").withHeaders({"content-type: text/plain"}),
       "POST /p HTTP/1.1\r\n" + head + "content-type: text/plain\r\nContent-Length: 3\r\n\r\na=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestText(9, c.method, "/p", c.opt), c.want) << c.name;
}

// Another test's daemon can bind the port this one was given between the
// probe and this one's bind: it answers GET /status too, while this daemon
// ends on the bind. The stand-in program plays that once: it leaves a
// detached server answering 200 on its port, says what the daemon says, and
// ends; started again it is the real daemon.
TEST(SupportKit, ADaemonWhosePortWasTakenStartsAgainOnAnother) {
  TempDir dir;
  const std::string server = dir.join("server.py"), program = dir.join("daemon.sh");
  writeFile(server,
            "import http.server, os, sys\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    def do_GET(self):\n"
            "        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers()\n"
            "        self.wfile.write(b'{}')\n"
            "    def log_message(self, *a): pass\n"
            "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
            "open(sys.argv[2] + '.tmp', 'w').write(str(os.getpid())); os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
            "s.serve_forever()\n");
  writeFile(program, fmt::format("#!/bin/sh\n"
                                 "if [ ! -e '{0}/taken' ]; then\n"
                                 "  : > '{0}/taken'\n"
                                 "  ( setsid python3 '{1}' \"$TELLVANE_PORT\" '{0}/thief.pid' </dev/null >/dev/null 2>&1 & )\n"
                                 "  while [ ! -e '{0}/thief.pid' ]; do sleep 0.05; done\n"
                                 "  echo \"error: bind 127.0.0.1:$TELLVANE_PORT (daemon already running?): in use\" >&2\n"
                                 "  exit 1\n"
                                 "fi\n"
                                 "exec '{2}' \"$@\"\n",
                                 dir.path(), server, tellvaneBinary()));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  DaemonOptions opt;
  opt.program = program;
  Daemon d(opt);
  const int first = d.port();
  bool up = d.ready();
  pid_t thief = 0;
  if (std::filesystem::exists(dir.join("thief.pid"))) thief = std::stoi(readFile(dir.join("thief.pid")));
  ASSERT_GT(thief, 0) << d.output();
  EXPECT_TRUE(up) << d.output();
  EXPECT_NE(d.port(), first);
  EXPECT_EQ(listenerOwner(first, d.pid()), ListenerOwner::Other);
  EXPECT_EQ(listenerOwner(d.port(), d.pid()), ListenerOwner::Ours);
  EXPECT_EQ(d.call("GET", "/sessions").status, 200) << "the token is the real daemon's";
  ::kill(thief, SIGKILL);
  EXPECT_TRUE(eventually([&] { return listenerOwner(first, d.pid()) == ListenerOwner::Unknown; }));
}

}  // namespace
}  // namespace tv::test
