/*
 * Runs the command line program as a child process and compares its exit code, stdout and stderr
 * with the text a user should see. The port a command is given decides what it meets: nothing, a
 * real daemon, or a MiniServer whose handler plays a foreign program, a stalled daemon or a
 * well-behaved one. The fixture's home ties the steps of a test together, since its log and its
 * daemon process show whether a command started one. Steps within a test depend on their order,
 * because a daemon started early is still there for the later commands.
 */
#include <nlohmann/json.hpp>

#include "e2e/cli_cmd_fixture.h"
#include "support/mini_server.h"

namespace tv::test {
namespace {

using namespace std::chrono_literals;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// Finding no daemon is an ordinary answer for these two commands, so both exit 0 and report it on
// stdout rather than as an error.
TEST_F(CliCmd, StatusAndStopWithoutADaemon) {
  ProcResult s = tv({"status"});
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(s.out, "daemon not running at " + addr(port) + "\n");
  ProcResult j = tv({"status", "--json"});
  // The whole text is compared, so key order, the two-space indent and the final newline are all
  // part of what is checked.
  EXPECT_EQ(j.out, "{\n  \"running\": false,\n  \"addr\": \"" + addr(port) + "\"\n}\n");
  ProcResult stop = tv({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon is not running\n");
  // The log file stands as evidence of a daemon start: a command that launched one would leave a
  // log in this home.
  EXPECT_FALSE(logExists()) << "neither command starts a daemon";

  // A bad port is the configuration's error, for probing and autostarting commands alike.
  for (auto args : {std::vector<std::string>{"status"}, {"ls"}, {"send", "1234", "hi"}}) {
    // 70000 lies above the upper limit of 65535, and the message must quote the value as it was
    // given.
    ProcResult r = runTellvane(args, opt(70000));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: invalid TELLVANE_PORT \"70000\": want 1-65535\n") << args[0];
  }
}

TEST_F(CliCmd, AnotherProgramOnThePort) {
  // The reply is a successful status with well-formed JSON, so only the value of "app" tells the
  // CLI that this is not its own daemon.
  MiniServer other([](int fd, const SeenRequest&) {
    MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"({"app":"something","pid":1})"));
  });
  const std::string line =
      "error: something else answers on " + addr(other.port()) + " — set TELLVANE_PORT to a free port\n";
  // The list mixes commands that only probe with "ls", which would otherwise autostart a daemon.
  for (auto args : {std::vector<std::string>{"status"}, {"ls"}, {"daemon", "stop"}}) {
    ProcResult r = runTellvane(args, opt(other.port()));
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, line) << args[0];
  }
  EXPECT_FALSE(logExists()) << "an occupied port is reported at once, no daemon is started";
}

// Unlike a 200 reply naming another app, a 404 does not count as a foreign program here: the CLI
// starts a daemon, which cannot bind the taken port, and keeps waiting until its 5 s limit.
TEST_F(CliCmd, AutostartGivesUpWhenThePortAnswers404) {
  MiniServer other([](int fd, const SeenRequest&) {
    MiniServer::writeAll(fd, MiniServer::reply(404, "Not Found", "nope", "text/plain"));
  });
  auto t0 = Clock::now();
  ProcResult r = runTellvane({"ls"}, opt(other.port()));
  // Only a lower bound is checked, half a second under the 5 s limit, to show that the CLI really
  // waited and did not fail at the first 404.
  EXPECT_GE(Clock::now() - t0, 4500ms);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: daemon did not become healthy within 5s — check " + home.join("daemon.log") + "\n");
  // The daemon it started explains itself in the log.
  std::string log;
  // The daemon writes its log independently of the CLI, so the text is polled for up to 100 rounds
  // of 50 ms, about 5 s. The assignment inside the condition keeps the last text read for the
  // failure message below.
  for (int i = 0; i < 100 && (log = logText()).find("already running") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(log.find("bind " + addr(other.port()) + " (daemon already running?)"), std::string::npos) << log;
}

TEST_F(CliCmd, AutostartFromAPipelineThenStop) {
  // The pipeline ends only when every holder of the pipe has closed it, so
  // a daemon that kept the pipe would hang it until the time limit.
  ProcOptions o = opt();
  o.timeout = 40000ms;
  // With "sh -c", the argument after the script becomes $0, so the binary's path reaches the shell
  // without being spliced into the script, and the quotes keep a path with spaces whole.
  ProcResult r = runProcess({"/bin/sh", "-c", "\"$0\" ls | cat", tellvaneBinary()}, o);
  ASSERT_FALSE(r.timed_out) << "the autostarted daemon holds the pipe";
  auto pids = daemonPids();
  // This has to be an ASSERT, because pids[0] is read in the checks that follow.
  ASSERT_EQ(pids.size(), 1u) << r.err;
  std::string log = logText();
  EXPECT_NE(log.find("msg=\"tellvane daemon listening\" addr=" + addr(port)), std::string::npos) << log;

  ProcResult st = tv({"status"});
  EXPECT_EQ(st.out, "tellvane daemon " + std::string(TV_VERSION) + " running at " + addr(port) + " (pid " +
                        std::to_string(pids[0]) + ")\n");
  ProcResult js = tv({"status", "--json"});
  auto j = nlohmann::json::parse(js.out);
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["pid"], pids[0]);
  EXPECT_EQ(j["version"], TV_VERSION);

  ProcResult stop = tv({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped (pid " + std::to_string(pids[0]) + ")\n");
  // There is no polling here, so "daemon stop" must not return before the process is gone.
  EXPECT_TRUE(daemonPids().empty());
  EXPECT_EQ(tv({"status"}).out, "daemon not running at " + addr(port) + "\n");
}

TEST_F(CliCmd, DoctorReports) {
  // An invalid port stops the list after the configuration entry.
  ProcOptions bad = opt();
  // This overwrites the entry at index 1 of the list opt() built, so it depends on the order in
  // which opt() adds its variables.
  bad.set_env[1] = "TELLVANE_PORT=70000";
  ProcResult r = runTellvane({"doctor", "--json"}, bad);
  EXPECT_EQ(r.exit_code, 1);
  auto j = nlohmann::json::parse(r.out);
  // A full report has 9 entries, as below; here the failed configuration check is the fourth and
  // last. The size is asserted first so that j[3] exists.
  ASSERT_EQ(j.size(), 4u) << r.out;
  EXPECT_EQ(j[3]["name"], "config");
  EXPECT_EQ(j[3]["status"], "fail");
  EXPECT_NE(j[3]["detail"].get<std::string>().find("70000"), std::string::npos) << j[3];
  EXPECT_TRUE(r.err.starts_with("error: ") && r.err.ends_with(" check(s) failed\n")) << r.err;

  // With this home's daemon answering nothing is opened or locked.
  int pid = startDaemon();
  // startDaemon() signals failure with 0, and the reports below are compared with this pid.
  ASSERT_NE(pid, 0);
  ProcResult up = tv({"doctor", "--json"});
  auto u = nlohmann::json::parse(up.out);
  ASSERT_EQ(u.size(), 9u) << up.out;
  EXPECT_EQ(u[6]["detail"], "running at " + addr(port) + " (pid " + std::to_string(pid) + ", version " + TV_VERSION + ")");
  EXPECT_EQ(u[7]["status"], "info");
  EXPECT_EQ(u[7]["detail"], "held by the daemon answering on this port");
  EXPECT_EQ(u[8]["detail"], "skipped — the running daemon holds it and is answering");

  // Asked on another port, the home is claimed by a daemon nobody reaches;
  // its database is only looked at, read-only.
  int other = freeTestPort();
  ProcResult off = runTellvane({"doctor", "--json"}, opt(other));
  EXPECT_EQ(off.exit_code, 1);
  auto o = nlohmann::json::parse(off.out);
  ASSERT_EQ(o.size(), 9u);
  EXPECT_EQ(o[6]["detail"], "not running at " + addr(other) + " (the CLI starts one on demand)");
  EXPECT_EQ(o[7]["status"], "fail");
  std::string claim = o[7]["detail"];
  EXPECT_TRUE(claim.ends_with(" (nothing answers " + addr(other) + ", so it is on a different port)")) << claim;
  // Nothing answers on the port asked, yet the report must still name the process that holds the
  // home.
  EXPECT_NE(claim.find(std::to_string(pid)), std::string::npos) << claim;
  EXPECT_EQ(o[8]["status"], "pass") << o[8];
  EXPECT_NE(o[8]["detail"].get<std::string>().find("read-only"), std::string::npos) << o[8];

  // The text report marks each entry.
  ProcResult text = tv({"doctor"});
  // The daemon started above is still up on the fixture's port, so its entry reads "running at"
  // here.
  EXPECT_NE(text.out.find("[--]  daemon           running at "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("[ok]  git              git version "), std::string::npos) << text.out;
}

TEST_F(CliCmd, CompletionNeverStartsADaemonAndGivesUpQuickly) {
  // Even with no candidates the closing ":4" line is printed and the exit code is 0.
  ProcResult none = tv({"__complete", "send", ""});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, ":4\n");
  EXPECT_FALSE(logExists());

  // The three sessions differ in status and id prefix so that both kinds of filtering show. It is
  // declared before the server because the handler captures it by reference.
  const std::string list =
      R"([{"id":"1201","project":"demo","status":"running"},{"id":"1202","project":"demo","status":"exited"},)"
      R"({"id":"3400","project":"web","status":"waiting-input"}])";
  MiniServer fake([&](int fd, const SeenRequest& r) {
    if (r.target == "/projects")
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", R"([{"name":"demo","path":"/src/demo"},{"name":"web","path":"/w"}])"));
    else
      MiniServer::writeAll(fd, MiniServer::reply(200, "OK", list));
  });
  // Each case pairs the words typed with the exact output. "send" and "stop" leave out the exited
  // session 1202, while "logs" and "rm" offer it; the prefix "12" drops 3400. After "logs 1201"
  // there is nothing further to complete, so only the closing line remains.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"send", ""}, "1201\trunning demo\n3400\twaiting-input web\n:4\n"},
      {{"logs", ""}, "1201\trunning demo\n1202\texited demo\n3400\twaiting-input web\n:4\n"},
      {{"rm", "12"}, "1201\trunning demo\n1202\texited demo\n:4\n"},
      {{"stop", "12"}, "1201\trunning demo\n:4\n"},
      {{"logs", "1201", ""}, ":4\n"},
      {{"spawn", ""}, "demo\t/src/demo\nweb\t/w\n:4\n"},
      {{"project", "rm", "w"}, "web\t/w\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    // Completion gives the daemon 500 ms and then offers nothing; a loaded
    // machine can spend that on starting the program, so a bare ":4" is
    // tried again a few times.
    std::string out;
    for (int attempt = 0; attempt < 5; ++attempt) {
      out = runTellvane(args, opt(fake.port())).out;
      // Only an unexpected bare ":4" is retried. Wrong candidates end the loop at once and fail
      // the comparison, so the retries cannot hide a wrong list.
      if (out != ":4\n" || c.out == ":4\n") break;
    }
    EXPECT_EQ(out, c.out) << c.words[0];
  }

  // The handler takes the request but sends no reply, holding the connection until the client
  // leaves or its own wait ends.
  MiniServer stalled([](int fd, const SeenRequest&) { MiniServer::waitClientGone(fd, 10000); });
  auto t0 = Clock::now();
  ProcResult slow = runTellvane({"__complete", "send", ""}, opt(stalled.port()));
  EXPECT_EQ(slow.out, ":4\n");
  // The bound is far above 500 ms to allow for a slow machine, yet shorter than the handler's
  // wait, so a CLI that waited for the server would fail here.
  EXPECT_LT(Clock::now() - t0, 8s) << "completion waits 500 ms, not for the stalled daemon";
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// The command output rules, checked against a stand-in daemon so that they
// hold whatever the real routes already serve.
TEST_F(CliCmd, OutputAgainstAStandInDaemon) {
  // Requests are routed by target and, for /sessions, by method; whatever matches no route falls
  // through to the 404 at the end.
  MiniServer fake([](int fd, const SeenRequest& r) {
    auto send = [fd](const std::string& body) { MiniServer::writeAll(fd, MiniServer::reply(200, "OK", body)); };
    if (r.target == "/status") return send(R"({"app":"tellvane","pid":77,"version":"v9"})");
    if (r.target == "/sessions" && r.method == "GET")
      return send(R"([{"id":"1201","project":"demo","agent":"claude-code","status":"idle","pid":4242,)"
                  R"("created_at":"2025-03-01T14:05:09Z"}])");
    if (r.target == "/sessions" && r.method == "POST")
      return send(R"({"id":"1300","agent":"codex","cwd":"/w","pid":9})");
    if (r.target == "/sessions/1201/prompt") {
      MiniServer::writeAll(fd, MiniServer::kChunkedHead);
      // "\x1b[1mhi\x1b[0m there" in base64, then a done event waiting for input.
      MiniServer::writeAll(fd, MiniServer::chunk(R"({"type":"output","data":"G1sxbWhpG1swbSB0aGVyZQ=="})" "\n"));
      // A data field that does not decode must be skipped without ending the stream: the expected
      // output further down holds only the text of the event before it.
      MiniServer::writeAll(fd, MiniServer::chunk(R"({"type":"output","data":"!!not base64"})" "\n"));
      MiniServer::writeAll(fd, MiniServer::chunk(R"({"type":"done","reason":"waiting-input"})" "\n"));
      // The zero-length chunk ends the chunked body.
      return MiniServer::writeAll(fd, "0\r\n\r\n");
    }
    // Session 1202 is not in the list served above, yet the command is expected to reach this
    // route.
    if (r.target == "/sessions/1202/prompt") {
      // "✕ no key" in base64, then the agent's own mark of a turn it could not answer.
      MiniServer::writeAll(fd, MiniServer::kChunkedHead);
      MiniServer::writeAll(fd, MiniServer::chunk(R"({"type":"output","data":"4pyVIG5vIGtleQ=="})" "\n"));
      MiniServer::writeAll(fd, MiniServer::chunk(R"({"type":"done","reason":"failed"})" "\n"));
      return MiniServer::writeAll(fd, "0\r\n\r\n");
    }
    MiniServer::writeAll(fd, MiniServer::reply(404, "Not Found", "404 page not found", "text/plain"));
  });
  ProcOptions o = opt(fake.port());
  // The creation time is shown in local time, so the zone is pinned; 14:05:09Z then prints as
  // 14:05 with the seconds dropped.
  o.set_env.push_back("TZ=UTC");
  ProcResult ls = runTellvane({"ls"}, o);
  // Columns are as wide as their widest cell plus two spaces: "claude-code" has 11 characters, so
  // the AGENT column takes 13.
  EXPECT_EQ(ls.out,
            "SID   PROJECT  AGENT        STATUS  PID   CREATED\n"
            "1201  demo     claude-code  idle    4242  2025-03-01 14:05\n");
  ProcResult sp = runTellvane({"spawn", "--agent", "codex", "demo"}, o);
  // The directory and pid come from the daemon's reply, not from the arguments.
  EXPECT_EQ(sp.out, "spawned 1300 (codex) in /w — pid 9\nsend a prompt: tellvane send 1300 \"...\"\n");
  ProcResult send = runTellvane({"send", "1201", "go"}, o);
  EXPECT_EQ(send.exit_code, 0) << send.err;
  EXPECT_EQ(send.out, "hi there");
  // The agent's text goes to stdout and the closing notes to stderr, so redirected output holds
  // only the agent's words. Without --raw the escape sequences are removed.
  EXPECT_EQ(send.err, "\n[done: waiting-input]\nagent is waiting for input — answer it with: tellvane attach 1201\n");
  // A turn the agent could not answer is no success of the command.
  ProcResult failed = runTellvane({"send", "1202", "go"}, o);
  EXPECT_NE(failed.exit_code, 0) << failed.err;
  EXPECT_EQ(failed.out, "✕ no key");
  EXPECT_NE(failed.err.find("[done: failed]"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("session 1202: the agent could not answer this prompt — see why in its terminal: "
                            "tellvane attach 1202"),
            std::string::npos)
      << failed.err;
  ProcResult raw = runTellvane({"send", "--raw", "1201", "go"}, o);
  EXPECT_EQ(raw.out, "\x1b[1mhi\x1b[0m there");
  ProcResult st = runTellvane({"status"}, o);
  // The version shown is the one the daemon reports, "v9", not the one built into the CLI.
  EXPECT_EQ(st.out, "tellvane daemon v9 running at 127.0.0.1:" + std::to_string(fake.port()) + " (pid 77)\n");
}

}  // namespace
}  // namespace tv::test
