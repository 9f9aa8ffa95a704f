// Sessions over HTTP with the real `tellvane daemon`, a temporary home and
// the fake agent on PATH: spawn, prompt streams, turns, stop, purge and
// followed transcripts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

using ::tv::test::eventually;

std::string base64Decode(std::string_view in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Every process of the tree rooted at `pid`.
std::set<pid_t> treeOf(pid_t pid) {
  std::set<pid_t> out{pid};
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : platform::childPids(p))
      if (out.insert(c).second) todo.push_back(c);
  }
  return out;
}

// A prompt stream read line by line.
struct PromptStream {
  std::unique_ptr<test::RawConn> conn;
  test::RawReply head;
  std::string pending;
  std::vector<json> lines;
  std::string output;  // decoded output so far

  // Reads until the done line (true) or the stream ends or stalls.
  bool readToDone(std::chrono::milliseconds limit = 60s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!lines.empty() && lines.back()["type"] == "done") return true;
      if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) return false;
    }
    return false;
  }
  bool readSome(std::chrono::milliseconds limit) {
    auto chunk = conn->readChunk(limit);
    if (!chunk || chunk->empty()) return false;
    pending += *chunk;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      json j = json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (j["type"] == "output") output += base64Decode(j["data"].get<std::string>());
      lines.push_back(std::move(j));
    }
    return true;
  }
  std::string reason() const { return lines.empty() ? "" : lines.back().value("reason", ""); }
};

class SessionsE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::installFakeAgent(binDir(), "codex", "codex");
    startDaemon();
  }

  void startDaemon() {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::startDaemon());
    ASSERT_NE(call("GET", "/sessions").status, 404) << "the daemon serves the session routes";
  }

  PromptStream prompt(const std::string& sid, const std::string& text) const {
    PromptStream s;
    s.conn = std::make_unique<test::RawConn>(port_);
    s.conn->send(request("POST", "/sessions/" + sid + "/prompt", json{{"text", text}}.dump()));
    s.head = s.conn->readHeader(60s);
    return s;
  }

  // Spawns a claude-code session and waits for its first idle.
  json spawnIdle(const std::string& extra = "") {
    auto r = call("POST", "/sessions", R"({"project":"demo")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    json s = json::parse(r.body);
    agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
    EXPECT_TRUE(waitStatus(s["id"], "idle")) << daemonOutput();
    return s;
  }

  bool waitStatus(const std::string& sid, const std::string& status,
                  std::chrono::steady_clock::duration limit = 30s) const {
    return eventually([&] { return session(sid).value("status", "") == status; }, limit);
  }
};

TEST_F(SessionsE2E, SpawnThenPromptStreamsUntilIdleOrQuestion) {
  auto r = call("POST", "/sessions", R"({"project":"demo"})");
  ASSERT_EQ(r.status, 201) << r.body;
  json s = json::parse(r.body);
  const std::string sid = s["id"];
  agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["agent"], "claude-code");
  EXPECT_EQ(s["cwd"], work_);
  EXPECT_EQ(s["name"].get<std::string>().rfind("TellVane ", 0), 0u) << s.dump();
  ASSERT_TRUE(waitStatus(sid, "idle")) << daemonOutput();

  auto p = prompt(sid, "hello there");
  ASSERT_EQ(p.head.status, 200);
  EXPECT_EQ(p.head.header("Content-Type"), "application/x-ndjson");
  ASSERT_TRUE(p.readToDone());
  EXPECT_EQ(p.reason(), "idle");
  EXPECT_NE(p.output.find("fake reply: hello there"), std::string::npos) << p.output;
  for (size_t i = 0; i + 1 < p.lines.size(); ++i) {
    EXPECT_EQ(p.lines[i]["type"], "output");
    EXPECT_FALSE(p.lines[i].contains("reason"));
  }
  EXPECT_FALSE(p.lines.back().contains("data"));
  EXPECT_EQ(session(sid)["status"], "idle");

  // The environment the agent got: its own session id, host and capability.
  auto e = prompt(sid, "::echo-env TELLVANE_SESSION_ID\n::echo-env TELLVANE_HOST_URL\n::echo-env PATH\nenv");
  ASSERT_TRUE(e.readToDone());
  EXPECT_NE(e.output.find("TELLVANE_SESSION_ID=" + sid), std::string::npos) << e.output;
  EXPECT_NE(e.output.find(fmt::format("TELLVANE_HOST_URL=http://127.0.0.1:{}", port_)), std::string::npos);
  // The daemon's own folder comes first, so the agent can call tellvane.
  EXPECT_NE(e.output.find("PATH=" + fs::path(TV_BINARY).parent_path().string() + ":" + tmp_.join("bin") + ":"),
            std::string::npos)
      << e.output;

  auto q = prompt(sid, "::ask\nproceed?");
  ASSERT_TRUE(q.readToDone());
  EXPECT_EQ(q.reason(), "waiting-input");
  EXPECT_EQ(session(sid)["status"], "waiting-input");
}

TEST_F(SessionsE2E, ASecondPromptIsTypedIntoTheRunningTurn) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  auto first = prompt(sid, "::trickle 3 200\nfirst");
  ASSERT_EQ(first.head.status, 200);
  ASSERT_TRUE(first.readSome(30s));

  auto second = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"second"})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(second.body, "");

  // The running turn's owner sees the second prompt's answer too.
  ASSERT_TRUE(first.readToDone());
  EXPECT_NE(first.output.find("fake reply: first"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    return test::readFile(s["log_path"]).find("fake reply: second") != std::string::npos;
  }));
}

TEST_F(SessionsE2E, AClientThatGoesAwayReleasesTheTurn) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  {
    auto p = prompt(sid, "::trickle 4 100\nslow");
    ASSERT_EQ(p.head.status, 200);
    ASSERT_TRUE(p.readSome(30s));
  }  // connection closed mid-turn
  ASSERT_TRUE(waitStatus(sid, "idle"));
  // The turn is free again: the next prompt gets a stream of its own, not
  // the empty reply of a prompt typed into someone else's turn.
  auto next = prompt(sid, "after");
  ASSERT_EQ(next.head.status, 200);
  ASSERT_TRUE(next.readToDone());
  EXPECT_EQ(next.reason(), "idle");
}

TEST_F(SessionsE2E, StopEndsTheWholeProcessTree) {
  struct Case {
    std::string setup;  // directives before the stop
    std::string query;
  };
  for (const Case& c : std::vector<Case>{{"::spawn-child 120\nchild", ""},
                                         {"::spawn-child 120\n::stubborn\nchild", "?force=1"},
                                         {"::stubborn\nstubborn", ""}}) {
    SCOPED_TRACE(c.setup + " " + c.query);
    json s = spawnIdle();
    const std::string sid = s["id"];
    auto p = prompt(sid, c.setup);
    ASSERT_TRUE(p.readToDone());
    auto tree = treeOf(static_cast<pid_t>(s["pid"].get<int64_t>()));
    auto r = call("DELETE", "/sessions/" + sid + c.query);
    EXPECT_EQ(r.status, 204) << r.body;
    for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return !platform::pidAlive(pid); }, 10s)) << pid;
    EXPECT_TRUE(waitStatus(sid, "exited"));
    auto again = call("POST", "/sessions/" + sid + "/prompt", R"({"text":"hi"})");
    EXPECT_EQ(again.status, 409);
  }
}

TEST_F(SessionsE2E, PurgeRemovesTheRowAndKeepsTheTranscript) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  auto r = call("DELETE", "/sessions/" + sid + "?purge=1");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(session(sid).is_null());
  EXPECT_TRUE(fs::exists(s["log_path"].get<std::string>()));
  auto again = call("DELETE", "/sessions/" + sid);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body)["error"], "session " + sid + " not found");
}

TEST_F(SessionsE2E, FollowedTranscriptLosesAndRepeatsNothing) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  test::RawConn follow(port_);
  ASSERT_TRUE(follow.send(request("GET", "/sessions/" + sid + "/logs?follow=1", "")));
  auto head = follow.readHeader(30s);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");

  // Output keeps coming while the copy and the stream hand over.
  auto p = prompt(sid, "::trickle 2 20\ntrickling");
  ASSERT_TRUE(p.readToDone());
  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);

  std::string got;
  while (auto chunk = follow.readChunk(30s)) {
    if (chunk->empty()) break;
    got += *chunk;
  }
  EXPECT_EQ(got, test::readFile(s["log_path"]));
  EXPECT_NE(got.find("fake reply: trickling"), std::string::npos);

  // A followed transcript of an ended session is the file, then the end.
  auto done = call("GET", "/sessions/" + sid + "/logs?follow=1");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, test::readFile(s["log_path"]));
}

// The body of a chunked reply read whole (header, chunks, last chunk).
std::string chunkedBody(std::string_view raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return {};
  raw.remove_prefix(at + 4);
  std::string body;
  for (;;) {
    size_t le = raw.find("\r\n");
    if (le == std::string_view::npos) break;
    size_t n = std::stoul(std::string(raw.substr(0, le)), nullptr, 16);
    if (n == 0 || raw.size() < le + 2 + n + 2) break;
    body.append(raw.substr(le + 2, n));
    raw.remove_prefix(le + 2 + n + 2);
  }
  return body;
}

TEST_F(SessionsE2E, AFollowerThatFallsBehindStillGetsTheTranscriptByteForByte) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  test::RawConn follow(port_);
  // Small, but not below one loopback segment: a window smaller than that
  // leaves the sender on the zero-window probe's backoff for seconds.
  int small = 128 * 1024;
  ASSERT_EQ(::setsockopt(follow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(follow.send(request("GET", "/sessions/" + sid + "/logs?follow=1", "")));

  // The agent prints far more than the follower's queue and the sockets
  // hold while the follower looks away (for less than the daemon's write
  // limit), then drinks it in small sips; the session ends once the turn is
  // over.
  auto turn = std::async(std::launch::async, [&] {
    auto p = prompt(sid, "::flood 8000000\nflooding");
    bool done = p.readToDone(120s);
    return done && call("DELETE", "/sessions/" + sid).status == 204;
  });
  std::string raw;
  char sip[4096];
  std::string stop;
  const std::string log_path = s["log_path"];
  const auto look_back = Clock::now() + 7s;
  while (Clock::now() < look_back) {
    std::error_code ec;
    auto written = fs::file_size(log_path, ec);
    if (!ec && written > 6'000'000) break;
    std::this_thread::sleep_for(20ms);
  }
  for (;;) {
    pollfd pf{follow.fd(), POLLIN, 0};
    if (::poll(&pf, 1, 30'000) <= 0) {
      stop = "silent for 30 s";
      break;
    }
    ssize_t got = ::recv(follow.fd(), sip, sizeof sip, 0);
    if (got <= 0) {
      stop = "closed by the daemon";
      break;
    }
    raw.append(sip, static_cast<size_t>(got));
    if (raw.ends_with("\r\n0\r\n\r\n")) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(turn.get()) << "the flood's turn did not end";
  ASSERT_TRUE(raw.ends_with("\r\n0\r\n\r\n"))
      << "the follow stream did not end with the session: " << stop << " after " << raw.size() << " bytes of "
      << test::readFile(s["log_path"]).size() << "\n"
      << daemonOutput();
  const std::string transcript = test::readFile(s["log_path"]);
  ASSERT_GT(transcript.size(), 8'000'000u);
  const std::string got = chunkedBody(raw);
  EXPECT_EQ(got.size(), transcript.size());
  EXPECT_TRUE(got == transcript) << "the followed copy differs from the transcript";
}

TEST_F(SessionsE2E, ASlowReaderDelaysNoOtherSession) {
  json a = spawnIdle();
  json b = spawnIdle();
  // A floods a client that reads nothing.
  auto stalled = prompt(a["id"], "::flood 4000000\nflood");
  ASSERT_EQ(stalled.head.status, 200);
  auto quick = prompt(b["id"], "quick");
  ASSERT_TRUE(quick.readToDone(60s));
  EXPECT_EQ(quick.reason(), "idle");
}

TEST_F(SessionsE2E, RefusalsNameTheirCause) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::string notDir = work_ + "/file.txt";
  test::writeFile(notDir, "x");
  const std::vector<Case> cases = {
      {"POST", "/sessions", R"({"project":"demo","agent":"nope"})", 400, "unknown agent \"nope\""},
      {"POST", "/sessions", R"({"project":"demo","agent":"codex"})", 409,
       "agent \"codex\" đang tắt — bật nó trong Quản lý Agents rồi thử lại"},
      {"POST", "/sessions", R"({"project":"ghost"})", 404,
       "project \"ghost\" not found — create it with: tellvane project add \"ghost\" <path>"},
      {"POST", "/sessions", R"({"project":"demo","cwd":"rel/dir"})", 400, "cwd must be absolute"},
      {"POST", "/sessions", R"({"project":"demo","cwd":")" + notDir + R"("})", 400,
       "cwd \"" + notDir + "\" is not an existing directory"},
      {"POST", "/sessions/1000/prompt", R"({"text":"   "})", 400, "prompt must not be empty"},
      {"POST", "/sessions/1000/prompt", R"({"text":"hi"})", 404, "session 1000 not found"},
      {"DELETE", "/sessions/1000", "", 404, "session 1000 not found"},
      {"GET", "/sessions/1000/logs", "", 404, "session 1000 not found"},
      {"POST", "/sessions/1000/continue", "", 404, "không còn session này"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    if (r.status >= 400) {
      EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.path;
    }
  }
}

TEST_F(SessionsE2E, RenameContinueAndShutdownWithLiveSessions) {
  json s = spawnIdle();
  const std::string sid = s["id"];
  auto patched = call("PATCH", "/sessions/" + sid, R"({"name":"  renamed  ","safe":true})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(json::parse(patched.body)["name"], "renamed");
  EXPECT_EQ(json::parse(patched.body)["safe"], true);

  auto live = call("POST", "/sessions/" + sid + "/continue");
  EXPECT_EQ(live.status, 409);
  EXPECT_EQ(json::parse(live.body)["error"], "session " + sid + " đang chạy: không có gì để tiếp tục");

  auto refused = call("POST", "/shutdown", "{}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "1 live session(s) would be terminated: " + sid + " (demo) — re-run with --force");

  ASSERT_EQ(call("DELETE", "/sessions/" + sid).status, 204);
  auto cont = call("POST", "/sessions/" + sid + "/continue");
  ASSERT_EQ(cont.status, 200) << cont.body;
  json c = json::parse(cont.body);
  EXPECT_EQ(c["session"]["id"], sid);
  EXPECT_EQ(c["session"]["status"], "running");
  EXPECT_EQ(c["fresh"], false);
  agents_.push_back(static_cast<pid_t>(c["session"]["pid"].get<int64_t>()));
  ASSERT_TRUE(waitStatus(sid, "idle"));

  auto forced = call("POST", "/shutdown", R"({"force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(json::parse(forced.body)["sessions"], 1);
  EXPECT_EQ(daemon_->wait(), 0) << daemonOutput();
  EXPECT_FALSE(platform::pidAlive(static_cast<pid_t>(c["session"]["pid"].get<int64_t>())));
  auto db = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_TRUE(db);
  auto row = store::Sessions(**db).Session(sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "exited");
}

// A daemon killed outright leaves its sessions behind; the next one brings
// each back under its id with the agent's resume arguments.
TEST_F(SessionsE2E, SessionsOfAKilledDaemonComeBackUnderTheirIds) {
  std::vector<json> before = {spawnIdle(), spawnIdle()};
  ASSERT_TRUE(daemon_->kill());
  // The agents end with their terminal. (One that outlived it would be
  // killed by the next daemon and its row closed, not continued.)
  for (const json& old : before) {
    const auto oldPid = static_cast<pid_t>(old["pid"].get<int64_t>());
    ASSERT_TRUE(eventually([&] { return !platform::pidAlive(oldPid); })) << oldPid;
  }
  startDaemon();

  for (const json& old : before) {
    const std::string sid = old["id"];
    const auto oldPid = static_cast<pid_t>(old["pid"].get<int64_t>());
    SCOPED_TRACE(sid);
    ASSERT_TRUE(eventually([&] {
      json now = session(sid);
      return now.value("status", "") == "idle" && now.value("pid", int64_t{0}) != oldPid;
    })) << session(sid).dump() << daemonOutput();
    agents_.push_back(static_cast<pid_t>(session(sid)["pid"].get<int64_t>()));

    // The second start of this session's agent resumed its conversation.
    std::vector<std::vector<std::string>> starts;
    for (const json& r : records())
      if (r.contains("argv") && r["env"].value("TELLVANE_SESSION_ID", "") == sid)
        starts.push_back(r["argv"].get<std::vector<std::string>>());
    ASSERT_EQ(starts.size(), 2u);
    const std::string conv = old["claude_session_id"];
    auto resumed = std::find(starts[1].begin(), starts[1].end(), "--resume");
    ASSERT_NE(resumed, starts[1].end()) << joinStrings(starts[1], " ");
    ASSERT_NE(resumed + 1, starts[1].end());
    EXPECT_EQ(*(resumed + 1), conv);

    auto p = prompt(sid, "after the restart");
    ASSERT_EQ(p.head.status, 200);
    ASSERT_TRUE(p.readToDone());
    EXPECT_NE(p.output.find("fake reply: after the restart"), std::string::npos) << p.output;
  }
  EXPECT_NE(daemonOutput().find("đã khôi phục session sau restart"), std::string::npos);
}

// An agent that dies on a failed login leaves its verdict on the session
// record once the session is no longer live.
TEST_F(SessionsE2E, ACredentialFailureShowsOnTheEndedSession) {
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting("agent.enabled.codex", "1"));
    ASSERT_OK((*st)->Close());
  }
  json s = spawnIdle(R"(,"agent":"codex")");
  const std::string sid = s["id"];
  EXPECT_FALSE(session(sid).contains("credential_failure"));
  auto p = prompt(sid, "::fail-login");
  ASSERT_EQ(p.head.status, 200);
  (void)p.readToDone();
  ASSERT_TRUE(eventually([&] { return session(sid).contains("credential_failure"); })) << session(sid).dump();
  json ended = session(sid);
  EXPECT_EQ(ended["credential_failure"], true);
  EXPECT_NE(ended.value("credential_note", "").find("could not be refreshed"), std::string::npos) << ended.dump();
  EXPECT_NE(ended["status"], "idle");
}

// Everything a flood of hostile or slow clients does at once: 45 live
// sessions, a client with a 1 MiB header, 600 connections that never speak
// and a follower that drinks at 5 MB/s. The sessions all live, the command
// line still lists them, and the follower's copy is the transcript.
TEST_F(SessionsE2E, UnderAFloodOfClientsEverySessionLivesAndTheFollowerMissesNothing) {
  constexpr int kSessions = 45;
  std::vector<json> sessions(kSessions);
  {
    std::vector<std::thread> spawners;
    for (int i = 0; i < kSessions; ++i)
      spawners.emplace_back([&, i] {
        auto r = call("POST", "/sessions", R"({"project":"demo"})");
        if (r.status == 201) sessions[i] = json::parse(r.body);
      });
    for (auto& t : spawners) t.join();
  }
  for (const json& s : sessions) {
    ASSERT_TRUE(s.is_object()) << "a spawn failed\n" << daemonOutput();
    agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
  }
  // Forty-five agents starting at once on a busy machine take a while.
  for (const json& s : sessions) ASSERT_TRUE(waitStatus(s["id"], "idle", 120s)) << s["id"];
  const std::string sid = sessions[0]["id"];

  // Another process opens the 600 silent connections, as a hostile client
  // would; this one keeps to the few a real client uses.
  platform::SpawnSpec crowd;
  crowd.argv = {test::python3(), "-c",
                "import socket, sys, time\n"
                "socks = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(600)]\n"
                "print('open', flush=True)\n"
                "time.sleep(300)\n",
                std::to_string(port_)};
  crowd.env = platform::currentEnviron();
  const std::string crowd_out = tmp_.join("crowd.txt");
  int out = ::open(crowd_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  crowd.stdoutFd = out;
  auto crowd_pid = platform::spawnProcess(crowd);
  ::close(out);
  ASSERT_OK(crowd_pid);
  agents_.push_back(*crowd_pid);
  ASSERT_TRUE(eventually([&] { return test::readFile(crowd_out) == "open\n"; }, 60s));

  test::RawConn follow(port_);
  int small = 128 * 1024;  // not below one loopback segment (see above)
  ASSERT_EQ(::setsockopt(follow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(follow.send(request("GET", "/sessions/" + sid + "/logs?follow=1", "")));

  auto huge = std::async(std::launch::async, [&] {
    test::RawConn c(port_);
    std::string req = fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Filler: {}\r\n\r\n", port_,
                                  std::string(1 << 20, 'h'));
    (void)c.send(req);  // the daemon may close before it has read it all
    return c.read(false, 60s).status;
  });
  auto turn = std::async(std::launch::async, [&] {
    auto p = prompt(sid, "::flood 4000000\nflooding");
    return p.readToDone(240s);
  });

  // The follower reads at about 5 MB/s in 4 KiB sips until the stream ends.
  std::string raw;
  auto listing = std::async(std::launch::async, [&] {
    test::ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_)};
    o.unset_env = {"TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN", "TELLVANE_HOST_URL"};
    // While the crowd's connections are being counted and closed, a
    // command may be told the daemon is busy; it answers within seconds
    // (longer on a loaded machine).
    test::ProcResult r;
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(500ms)) {
      r = test::runTellvane({"ls"}, o);
      if (r.exit_code == 0 || r.err.find("daemon busy") == std::string::npos) break;
    }
    return r;
  });
  std::future<bool> ended;
  std::string stop;
  auto last_byte = Clock::now();
  const auto started = Clock::now();
  size_t read_total = 0;
  char sip[4096];
  for (;;) {
    if (!ended.valid() && turn.wait_for(0s) == std::future_status::ready) {
      ASSERT_TRUE(turn.get()) << "the flood's turn did not end";
      ended = std::async(std::launch::async, [&] { return call("DELETE", "/sessions/" + sid).status == 204; });
    }
    // Short waits, so that the turn's end is seen while the stream is quiet.
    pollfd pf{follow.fd(), POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) {
      if (Clock::now() - last_byte > 60s) {
        stop = "silent for 60 s";
        break;
      }
      continue;
    }
    last_byte = Clock::now();
    ssize_t got = ::recv(follow.fd(), sip, sizeof sip, 0);
    if (got <= 0) {
      stop = "closed by the daemon";
      break;
    }
    raw.append(sip, static_cast<size_t>(got));
    if (raw.ends_with("\r\n0\r\n\r\n")) break;
    read_total += static_cast<size_t>(got);
    auto due = started + std::chrono::microseconds(read_total / 5);  // 5 bytes a microsecond
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }
  ASSERT_TRUE(ended.valid()) << "the follow stream ended before the turn: " << stop << " after " << raw.size()
                             << " bytes\n" << daemonOutput();
  EXPECT_TRUE(ended.get());
  test::ProcResult ls = listing.get();
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  for (int i = 1; i < kSessions; ++i)
    EXPECT_NE(ls.out.find(sessions[i]["id"].get<std::string>()), std::string::npos) << ls.out;
  EXPECT_EQ(huge.get(), 431);

  ASSERT_TRUE(raw.ends_with("\r\n0\r\n\r\n")) << "the follow stream did not end with the session";
  const std::string transcript = test::readFile(sessions[0]["log_path"]);
  ASSERT_GT(transcript.size(), 4'000'000u);
  EXPECT_TRUE(chunkedBody(raw) == transcript) << "the followed copy differs from the transcript";

  // Every other session is still alive and idle.
  for (int i = 1; i < kSessions; ++i) {
    json s = session(sessions[i]["id"]);
    EXPECT_EQ(s.value("status", ""), "idle") << s.dump();
    EXPECT_TRUE(platform::pidAlive(static_cast<pid_t>(sessions[i]["pid"].get<int64_t>())));
  }
}

}  // namespace
}  // namespace tv
