// The session registry with a real store and the fake agent in real pseudo
// terminals: launch, gates, stop and shutdown; and the launch environment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "projects/tuning.h"
#include "session/launch_env.h"
#include "session/names.h"
#include "session/registry.h"
#include "session/routes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/shortid.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/http_doubles.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "session_registry_fixture.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::tv::test::eventually;
using testing::callRoute;
using testing::RegistryWithAgent;

// Checks what surrounds an agent session from launch to removal: its environment, default name,
// the gates that refuse work during a restart, and its stop or continue. The first cases call
// plain functions, or a registry without a store. The rest launch a fake agent in a real terminal
// and usually wait until both the row and the live session are idle before acting. Route cases
// call handlers directly over the same store and registry, so a reply can be compared with the
// row, the live session and the transcript on disk.
TEST(SessionLaunchEnv, OwnFolderFirstOnPath) {
  struct Case {
    std::vector<std::string> env;
    std::string exe;
    std::vector<std::string> want;
  };
  // In the first case the empty entry goes, /opt/tv/ is recognised as the program's own folder
  // despite its slash and moves to the front, and the name is rewritten as PATH. An entry without
  // an equals sign passes through. With no PATH one is added, and a program path that is empty or
  // has no folder changes nothing.
  const std::vector<Case> cases = {
      {{"HOME=/h", "Path=/usr/bin::/opt/tv/:/bin", "X"}, "/opt/tv/tellvane",
       {"HOME=/h", "PATH=/opt/tv:/usr/bin:/bin", "X"}},
      {{"HOME=/h"}, " /opt/tv/tellvane ", {"HOME=/h", "PATH=/opt/tv"}},
      {{"PATH=/a", "path=/b"}, "/opt/tv/tellvane", {"PATH=/opt/tv:/a", "PATH=/opt/tv:/b"}},
      // Folders compare exactly on Linux: another spelling is another folder.
      {{"PATH=/OPT/TV:/opt/tv/./"}, "/opt/tv/tellvane", {"PATH=/opt/tv:/OPT/TV"}},
      {{"PATH=/a"}, "", {"PATH=/a"}},
      {{"PATH=/a"}, "tellvane", {"PATH=/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(interactiveChildEnvWithTellVanePath(c.env, c.exe), c.want) << c.exe;
}

TEST(SessionLaunchEnv, ChildGetsExactlyOneOfEachSessionVariable) {
  auto l = newSessionLaunch("http://127.0.0.1:8770/", "1234");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->capability.size(), 64u);
  EXPECT_EQ(l->capability.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each launch gets a capability of its own, so one session's value cannot be used as another's.
  EXPECT_NE(newSessionLaunch("http://x", "1")->capability, l->capability);
  // Inherited copies are dropped whatever their letter case, and even without an equals sign. The
  // fresh values are appended after the entries that remain, and the host URL has lost its
  // trailing slash.
  auto env = l->ChildEnv({"A=1", "tellvane_session_id=9", "TELLVANE_HOST_URL=old", "Tellvane_Stop_Hook_Token", "B=2"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "TELLVANE_STOP_HOOK_TOKEN=" + l->capability,
                                           "TELLVANE_SESSION_ID=1234", "TELLVANE_HOST_URL=http://127.0.0.1:8770"}));
}

TEST(SessionNames, DefaultNameIsUniqueWithinTheProject) {
  // 9 * 3600 + 5 * 60 puts the time 32700 seconds past midnight, which is the 09:05 in the
  // expected names.
  Time at = Time::fromUnix(Time::daysFromCivil(2026, 12, 14) * 86400 + 9 * 3600 + 5 * 60);
  auto row = [](std::string project, std::string name) {
    store::Session s;
    s.project = std::move(project);
    s.name = std::move(name);
    return s;
  };
  EXPECT_EQ(defaultSessionName(at, "a", {}), "TellVane 09:05 14/12/26");
  std::vector<store::Session> rows = {row("a", "TellVane 09:05 14/12/26"), row("a", "TellVane 09:05 14/12/26 2"),
                                    row("b", "TellVane 09:05 14/12/26 3")};
  // In project a the plain name and number 2 are taken, so 3 is next. Project b holds only a name
  // ending in 3, which leaves the plain name free.
  EXPECT_EQ(defaultSessionName(at, "a", rows), "TellVane 09:05 14/12/26 3");
  EXPECT_EQ(defaultSessionName(at, "b", rows), "TellVane 09:05 14/12/26");
  // Over the names the store found for the project.
  EXPECT_EQ(defaultSessionName(at, std::vector<std::string>{}), "TellVane 09:05 14/12/26");
  // The names may come in any order; the first free number is still 3.
  EXPECT_EQ(defaultSessionName(at, std::vector<std::string>{"TellVane 09:05 14/12/26 2", "TellVane 09:05 14/12/26"}),
            "TellVane 09:05 14/12/26 3");
  // A taken number 2 does not matter while the plain name is free.
  EXPECT_EQ(defaultSessionName(at, std::vector<std::string>{"TellVane 09:05 14/12/26 2"}), "TellVane 09:05 14/12/26");
  auto log = Logger::discard();
  // A given name is only trimmed, and 300 characters are kept whole. A blank one falls back to the
  // default, which also works here without a store.
  EXPECT_EQ(cleanOrDefaultSessionName(nullptr, "  mine  ", "a", *log), "mine");
  EXPECT_EQ(cleanOrDefaultSessionName(nullptr, std::string(300, 'x'), "a", *log), std::string(300, 'x'));
  EXPECT_EQ(cleanOrDefaultSessionName(nullptr, "   ", "a", *log).rfind("TellVane ", 0), 0u);
}

// The project is left out of the snapshot, so renaming it changes nothing. A new generation under
// the same id, or a missing session, gives a different one.
TEST(SessionRegistry, SnapshotFollowsIdsAndGenerationsOnly) {
  EXPECT_EQ(liveRefSnapshot({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::vector<LiveRef> a = {{"1234", "p", "g1"}, {"5678", "q", "g2"}};
  auto b = a;
  b[0].Project = "other";
  EXPECT_EQ(liveRefSnapshot(a), liveRefSnapshot(b));
  b[0].Generation = "g3";
  EXPECT_NE(liveRefSnapshot(a), liveRefSnapshot(b));
  EXPECT_NE(liveRefSnapshot(a), liveRefSnapshot({a[0]}));
}

TEST(SessionRegistry, GatesCloseBehindAShutdown) {
  // No store is needed: the gates work on what the registry itself counts.
  auto reg = Registry::NewRegistry(nullptr, "/tmp", 8770, "t", nullptr);
  ASSERT_OK(reg->beginInteractiveLaunch());
  EXPECT_EQ(reg->CurrentUpdateBlockers().busy, 1);
  EXPECT_FALSE(reg->TryBeginShutdown(true).second);  // a launch is in progress
  reg->finishInteractiveLaunch();

  ASSERT_OK(reg->beginRunAdmission());
  ASSERT_TRUE(reg->tryTrackRunDriver());
  // One admitted run and one tracked driver are counted separately, which makes two. Both have to
  // be given back before a restart or shutdown can begin.
  EXPECT_EQ(reg->CurrentUpdateBlockers().busy, 2);
  EXPECT_FALSE(reg->TryBeginSafeUpdateRestart().ok);
  reg->finishRunAdmission();
  reg->untrackRunDriver();
  reg->WaitRunDrivers(10s);  // none left: returns at once

  auto [refs, ok] = reg->TryBeginShutdown(false);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(refs.empty());
  // A shutdown also ends the context that runs work under, besides refusing new work at each of
  // the gates below.
  EXPECT_TRUE(reg->runContext()->done());
  EXPECT_TRUE(reg->beginInteractiveLaunch().is(ErrUpdateRestarting));
  EXPECT_TRUE(reg->beginRunAdmission().is(ErrUpdateRestarting));
  EXPECT_FALSE(reg->tryTrackRunDriver());
  EXPECT_FALSE(reg->TryBeginShutdown(true).second);
  EXPECT_EQ(reg->CurrentUpdateBlockers().busy, 1);  // the pending restart
}

TEST(SessionRegistry, WaitRunDriversGivesUpAfterItsLimit) {
  auto reg = Registry::NewRegistry(nullptr, "/tmp", 8770, "t", nullptr);
  ASSERT_TRUE(reg->tryTrackRunDriver());
  auto start = Clock::now();
  reg->WaitRunDrivers(300ms);
  // The limit is 300ms; the check asks for 250ms to allow for small timer differences.
  EXPECT_GE(Clock::now() - start, 250ms);
  reg->untrackRunDriver();
}

TEST_F(RegistryWithAgent, LaunchRegistersAndStopDeregisters) {
  store::Session s = spawnIdle();
  ASSERT_FALSE(s.id.empty());
  // This is the copy returned at launch, so it still says running although the stored row has
  // since turned idle.
  EXPECT_EQ(s.status, "running");
  EXPECT_GT(s.pid, 0);
  EXPECT_EQ(s.log_path, dir_ + "/logs/" + s.id + ".log");
  auto refs = reg_->LiveRefs();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].SID, s.id);
  EXPECT_EQ(reg_->HasLiveInProject("p"), s.id);
  // Project names are compared with their letter case.
  EXPECT_FALSE(reg_->HasLiveInProject("P"));
  EXPECT_EQ(reg_->Get(s.id)->activity(), "idle");

  EXPECT_OK(reg_->Stop(s.id, false));  // the agent quits on the second Ctrl-C
  EXPECT_EQ(status(s.id), "exited");
  // A stopped session is exited with no exit code, so an empty code must not be read as still
  // running.
  EXPECT_FALSE(store::Sessions(*st_).Session(s.id)->exit_code);
  EXPECT_TRUE(reg_->LiveRefs().empty());
  // The session left the registry with the first stop, so a second one is told that it is not
  // live.
  EXPECT_TRUE(reg_->Stop(s.id, false).is(ErrSessionNotLive));
}

TEST_F(RegistryWithAgent, ANewSessionNeverShowsARemovedOnesTranscript) {
  // Every id but 9999 has a row; 9999 was removed, its transcript kept.
  {
    // The inner block gives the store's lock back before spawnIdle has to use the store.
    auto c = st_->lock();
    // The recursion starts at 1000 and adds one while i < 9998, so the last row is 9998. That
    // makes 8999 rows and leaves 9999 as the one free id.
    auto r = c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 9998) "
        "INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, log_path, created_at, updated_at) "
        "SELECT CAST(i AS TEXT), 'p', 'codex', '/', '', 'exited', '/l', 'x', 'x' FROM n");
    ASSERT_OK(r);
  }
  fs::create_directories(dir_ + "/logs");
  std::ofstream(dir_ + "/logs/9999.log") << "SECRET OF THE REMOVED SESSION\n";

  store::Session s = spawnIdle();
  ASSERT_EQ(s.id, "9999");
  std::ifstream fresh(s.log_path);
  std::string now((std::istreambuf_iterator<char>(fresh)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now.find("SECRET"), std::string::npos) << "the new session's transcript starts empty";
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/logs")) {
    // Tests for a prefix. The final dot leaves out 9999.log itself, which now belongs to the new
    // session.
    if (e.path().filename().string().rfind("9999.log.", 0) != 0) continue;
    ++aside;
    std::ifstream old(e.path());
    std::string kept((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "SECRET OF THE REMOVED SESSION\n");
  }
  EXPECT_EQ(aside, 1) << "the old transcript is kept beside it";

  // Now every id is in use: a clear refusal, not a launch.
  auto none = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(store::ErrShortIDsExhausted)) << none.error().message();
  EXPECT_NE(none.error().message().find("1000..9999"), std::string::npos) << none.error().message();
}

TEST_F(RegistryWithAgent, FailedLaunchesLeaveTheirRows) {
  agent::Profile missing = profile_;
  missing.Binary = "tellvane-no-such-agent";
  auto s = reg_->SpawnNamed(missing, "p", dir_ + "/work", "n", false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("agent \"claude-code\": binary \"tellvane-no-such-agent\" not found on PATH"),
            std::string::npos)
      << s.error().message();
  auto rows = store::Sessions(*st_).List();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row is written before the binary is looked up, so a launch that fails there stays visible
  // as failed, with pid 0.
  EXPECT_EQ((*rows)[0].status, "failed");
  EXPECT_EQ((*rows)[0].pid, 0);

  auto bad = reg_->ResumeNamed(profile_, "not-a-uuid", "p", dir_ + "/work", "n", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("resume session: ", 0), 0u);
  // A malformed conversation id is refused before a row is written, so there is still only the one
  // from the first attempt.
  EXPECT_EQ(store::Sessions(*st_).List()->size(), 1u);
  // Failed launches must give back their place in the count; one left behind would hold up every
  // later update restart.
  EXPECT_EQ(reg_->CurrentUpdateBlockers().busy, 0);
}

TEST_F(RegistryWithAgent, UpdateRestartBlocksTurnsUntilReleased) {
  store::Session s = spawnIdle();
  auto live = reg_->Get(s.id);
  // A turn in progress is enough to refuse the restart, and it shows up as the one busy item.
  ASSERT_TRUE(live->TryAcquireTurn());
  auto held = reg_->TryBeginSafeUpdateRestart();
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.blockers.busy, 1);
  live->ReleaseTurn();

  auto r = reg_->TryBeginSafeUpdateRestart();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.refs.size(), 1u);
  // While the restart is held, the live session refuses turns and typed input, and the registry
  // refuses new launches.
  EXPECT_FALSE(live->TryAcquireTurn());
  EXPECT_TRUE(live->WriteUserInput("x").is(ErrUpdateRestarting));
  EXPECT_TRUE(reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false).error().is(ErrUpdateRestarting));
  auto again = reg_->TryBeginSafeUpdateRestart();
  EXPECT_FALSE(again.ok);
  // No turn is running now: the one busy item is the restart already held.
  EXPECT_EQ(again.blockers.busy, 1);
  r.release();
  // Releasing twice must be harmless; the session accepts turns again afterwards.
  r.release();
  EXPECT_TRUE(live->TryAcquireTurn());
  live->ReleaseTurn();

  // An idle conversation a new daemon cannot reopen blocks the restart.
  live->adoptClaudeSession("not-a-uuid");
  // The adopted id is not a UUID, so the conversation could not be resumed after a restart. Such a
  // session is counted apart from the busy ones.
  EXPECT_EQ(reg_->CurrentUpdateBlockers().unresumable, 1);
  live->setActivity("waiting-input");
  // Once the session waits for input it is reported under waiting.
  EXPECT_EQ(reg_->CurrentUpdateBlockers().waiting, 1);
}

TEST_F(RegistryWithAgent, ConcurrentContinuesLaunchOnce) {
  store::Session s = spawnIdle();
  ASSERT_OK(reg_->Stop(s.id, true));
  ASSERT_EQ(status(s.id), "exited");
  auto profiles = agent::BuiltIn();
  profiles["claude-code"] = profile_;
  std::atomic<int> launches{0};
  // The launch goes on only once the other caller waits for it.
  std::promise<void> waits;
  std::shared_future<void> waiting = waits.get_future().share();
  std::atomic<bool> told{false};
  // Runs in the caller that finds a launch already under way. The exchange lets only the first
  // call set the promise, since setting it twice would throw.
  reg_->continueBeforeWait = [&] {
    if (!told.exchange(true)) waits.set_value();
  };
  // Holds the launch open until the other caller is waiting. Without this, the second call could
  // arrive after the launch had finished and be refused as already running, as the third call
  // below is.
  reg_->continueBeforeLaunch = [&] {
    ++launches;
    EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the other caller never waited for the launch";
  };
  // Placeholders that the threads overwrite; should a thread leave one unset, ASSERT_OK reports
  // it.
  Result<ContinueResult> a = fail(Error("unset")), b = fail(Error("unset"));
  std::thread t1([&] { a = reg_->Continue(profiles, s.id); });
  std::thread t2([&] { b = reg_->Continue(profiles, s.id); });
  t1.join();
  t2.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(launches.load(), 1);
  // The same pid in both results shows that the waiting caller was given the first caller's
  // launch.
  EXPECT_EQ(a->session.pid, b->session.pid);
  EXPECT_EQ(a->fresh_reason, "");
  EXPECT_EQ(reg_->LiveRefs().size(), 1u);
  // With no launch under way and the session live, there is nothing to share or to continue, so
  // the call fails.
  auto live = reg_->Continue(profiles, s.id);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "session " + s.id + " đang chạy: không có gì để tiếp tục");
}

TEST_F(RegistryWithAgent, ShutdownKeepsOrEndsSessions) {
  store::Session kept = spawnIdle();
  // A plain daemon shutdown leaves the row orphaned, the status from which a restore continues
  // sessions.
  reg_->StopAllOnDaemonShutdown();
  EXPECT_EQ(status(kept.id), "orphaned");
  EXPECT_FALSE(store::Sessions(*st_).Session(kept.id)->exit_code);
  reg_->StopAllOnDaemonShutdown();  // nothing left to stop

  store::Session ended = spawnIdle();
  // Has to come before the stop: it makes the same StopAllOnDaemonShutdown end the session as
  // exited and not orphaned.
  reg_->FinalizeSessionsOnShutdown();
  reg_->StopAllOnDaemonShutdown();
  EXPECT_TRUE(eventually([&] { return status(ended.id) == "exited"; }));
  EXPECT_FALSE(platform::pidAlive(static_cast<pid_t>(ended.pid)));
}

TEST_F(RegistryWithAgent, HeadlessMembersStopThroughTheirCancel) {
  // A headless member has no process of its own, hence pid 0. It is running from the start and
  // already carries a conversation id that its profile accepts.
  auto h = reg_->NewHeadlessSession(profile_, "p", dir_);
  ASSERT_OK(h);
  EXPECT_EQ(h->pid, 0);
  EXPECT_EQ(h->status, "running");
  EXPECT_OK(profile_.CheckSessionID(h->claude_session_id));
  bool canceled = false;
  // With no process to signal, Stop can only reach the member through this callback.
  reg_->trackHeadless(h->id, [&] { canceled = true; });
  EXPECT_OK(reg_->Stop(h->id, true));
  EXPECT_TRUE(canceled);
  EXPECT_TRUE(reg_->LiveRefs().empty());
  reg_->untrackHeadless(h->id);
  // Once untracked the id is unknown to the registry, even though nothing here has removed its
  // row.
  EXPECT_TRUE(reg_->Stop(h->id, true).is(ErrSessionNotLive));
}

TEST_F(RegistryWithAgent, PromptDuringAnUpdateRestartIsRefusedAndTypesNothing) {
  store::Session s = spawnIdle();
  auto profiles = agent::BuiltIn();
  profiles["claude-code"] = profile_;
  SessionRoutes routes({st_.get(), reg_, profiles, nullptr, nullptr, projects::cleanPromptTuning, nullptr, {}, {}});
  // Pastes the text into the JSON unescaped, so it must hold no quotes or backslashes.
  auto send = [&](const std::string& text) {
    test::StringBody body(R"({"text":")" + text + R"("})");
    http::Request r;
    r.method = "POST";
    r.path_values["sid"] = s.id;
    r.body = &body;
    r.ctx = background();
    test::Recorder w;
    http::serveExchange(
        w, r, [&](http::Exchange& ex) { return routes.handlePrompt(ex); }, "POST /sessions/{sid}/prompt",
        *Logger::discard());
    return std::make_pair(w.code, w.body);
  };

  auto restart = reg_->TryBeginSafeUpdateRestart();
  ASSERT_TRUE(restart.ok);
  auto [code, body] = send("refused words");
  // The refusal comes as a plain 409 reply carrying the restart message, before any stream begins.
  EXPECT_EQ(code, 409);
  EXPECT_NE(body.find(ErrUpdateRestarting.message()), std::string::npos) << body;
  restart.release();

  auto [okCode, stream] = send("after release");
  EXPECT_EQ(okCode, 200);
  // A completed prompt streams its events and closes with this one, so its presence shows that the
  // turn ran to the end.
  EXPECT_NE(stream.find(R"({"type":"done","reason":"idle"})"), std::string::npos) << stream;
  std::ifstream log(s.log_path);
  std::string transcript((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(transcript.find("fake reply: after release"), std::string::npos);
  // The transcript records what the terminal showed. The accepted prompt's reply is in it, so the
  // absence of the refused words means that they were never typed.
  EXPECT_EQ(transcript.find("refused words"), std::string::npos);
}

// A turn stores "idle" a moment before its owner gives the turn back. A
// prompt landing in that gap gets a turn and a stream of its own instead of
// being typed into the finished one.
TEST_F(RegistryWithAgent, APromptWaitsForTheHandBackOfATurnThatHasEnded) {
  store::Session s = spawnIdle();
  auto profiles = agent::BuiltIn();
  profiles["claude-code"] = profile_;
  SessionRoutes routes({st_.get(), reg_, profiles, nullptr, nullptr, projects::cleanPromptTuning, nullptr, {}, {}});
  std::shared_ptr<Live> live = reg_->Get(s.id);
  ASSERT_TRUE(live);
  // Holding the turn while the row says idle recreates the gap between the stored status and the
  // hand-back.
  ASSERT_TRUE(live->TryAcquireTurn());
  ASSERT_EQ(status(s.id), "idle");
  // The owner gives the turn back once the prompt waits for it.
  std::promise<void> waits;
  std::future<void> waiting = waits.get_future();
  std::atomic<bool> told{false};
  // Called when the prompt finds the turn still held and starts to wait. Only the first call may
  // set the promise.
  routes.promptBeforeHandBackWait = [&] {
    if (!told.exchange(true)) waits.set_value();
  };
  // The hand-back needs a thread of its own, because the prompt call below blocks until the turn
  // is free. It must be started before that call.
  std::thread owner([&] {
    EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the prompt never waited for the hand-back";
    live->ReleaseTurn();
  });
  auto p = callRoute(routes, &SessionRoutes::handlePrompt, s.id, R"({"text":"handed back"})");
  // Joined before the checks, since destroying a thread that is still joinable ends the whole
  // program.
  owner.join();
  EXPECT_EQ(p.code, 200);
  EXPECT_NE(p.body.find(R"({"type":"done","reason":"idle"})"), std::string::npos) << p.body;
}

TEST_F(RegistryWithAgent, UpdateAndDeleteOfAStoredSession) {
  store::Session row;
  row.id = "4321";
  row.project = "p";
  row.name = "old";
  row.agent = "claude-code";
  row.status = "exited";
  row.safe = true;
  row.log_path = dir_ + "/logs/4321.log";
  row.created_at = row.updated_at = Time::now();
  // These values differ from what an empty update leaves, so the checks below can tell cleared
  // fields from untouched ones.
  row.tuning.prompt_prefix = "pre";
  row.tuning.prompt_prefix_on = true;
  row.tuning.remind_every = 7;
  ASSERT_OK(store::Sessions(*st_).AddSession(row));
  SessionRoutes routes({st_.get(), reg_, agent::BuiltIn(), nullptr, nullptr, projects::cleanPromptTuning, nullptr, {}, {}});

  // The whole record is taken: absent fields clear, smart_remind stays on.
  auto p = callRoute(routes, &SessionRoutes::handleSessionUpdate, "4321", "{}");
  ASSERT_EQ(p.code, 200) << p.body;
  auto got = store::Sessions(*st_).Session("4321");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "");
  EXPECT_FALSE(got->safe);
  EXPECT_FALSE(got->tuning.prompt_prefix_on);
  EXPECT_EQ(got->tuning.remind_every, 0);
  EXPECT_TRUE(got->tuning.smart_remind);
  p = callRoute(routes, &SessionRoutes::handleSessionUpdate, "4321", R"({"name":"  x  ","remind_every":500})");
  EXPECT_EQ(store::Sessions(*st_).Session("4321")->name, "x");
  // The 500 that was sent is stored as 100: a value above the limit is lowered and the update
  // still goes through.
  EXPECT_EQ(store::Sessions(*st_).Session("4321")->tuning.remind_every, 100);
  p = callRoute(routes, &SessionRoutes::handleSessionUpdate, "9999", "{}");
  EXPECT_EQ(p.code, 404);
  EXPECT_NE(p.body.find(R"(session \"9999\" not found)"), std::string::npos) << p.body;

  // Not live: the stop is no failure; "true" is no purge, only "1" is.
  EXPECT_EQ(callRoute(routes, &SessionRoutes::handleStop, "4321", "", "purge=true").code, 204);
  // The stop before this carried purge=true and the row is still there, so that value removed
  // nothing.
  EXPECT_TRUE(store::Sessions(*st_).Session("4321"));
  EXPECT_EQ(callRoute(routes, &SessionRoutes::handleStop, "4321", "", "purge=1").code, 204);
  EXPECT_TRUE(store::Sessions(*st_).Session("4321").error().is(store::ErrNotFound));
  // A stored session that is not live answers a stop with 204, but once its row is gone the same
  // request gets 404.
  auto gone = callRoute(routes, &SessionRoutes::handleStop, "4321", "", "purge=1");
  EXPECT_EQ(gone.code, 404);
  EXPECT_NE(gone.body.find("session 4321 not found"), std::string::npos);
}

TEST_F(RegistryWithAgent, OpenCodeGetsItsBriefAndAPurgeRemovesIt) {
  const std::string record = dir_ + "/opencode.jsonl";
  agent::Profile oc = agent::BuiltIn().at("opencode");
  // The variable names the file where the fake agent records what it was started with, so the test
  // can inspect the real arguments and environment.
  oc.Binary = test::installFakeAgent(dir_ + "/ocbin", "opencode", "opencode", {"FAKEAGENT_RECORD=" + record});
  reg_->launchContributors.add([](const LaunchFacts& f) {
    LaunchPieces p;
    p.brief_openers = {"intro " + f.host_url + " " + f.sid};
    p.texts = {"  skills  "};
    return p;
  });
  fs::create_directories(dir_ + "/work");
  auto s = reg_->SpawnNamed(oc, "p", dir_ + "/work", "n", false);
  ASSERT_OK(s);
  const std::string brief = dir_ + "/brief/" + s->id + ".md";
  // Waits for content and not only for the file, which can exist before anything is written to it.
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && !test::readFile(record).empty(); }));
  const std::string lines = test::readFile(record);
  // The start record is the first line of the file; later lines are not needed.
  auto start = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(start["env"].value("OPENCODE_CONFIG_CONTENT", ""), "{\"instructions\":[\"" + brief + "\"]}");
  // The opener comes first, then a blank line, then the contributed text without its outer spaces.
  // The 1 in the address is the port the fixture gave the registry.
  EXPECT_EQ(test::readFile(brief), "intro http://127.0.0.1:1 " + s->id + "\n\nskills");
  struct stat sb {};
  ASSERT_EQ(::stat(brief.c_str(), &sb), 0);
  // Only the owner may read or write the brief. The mask drops the file type bits, which stat
  // returns in the same field.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  SessionRoutes routes({st_.get(), reg_, agent::BuiltIn(), nullptr, nullptr, projects::cleanPromptTuning, nullptr, {}, {}});
  // One request both ends the live agent and purges the session, and the purge takes the brief
  // file with it.
  EXPECT_EQ(callRoute(routes, &SessionRoutes::handleStop, s->id, "", "force=1&purge=1").code, 204);
  EXPECT_FALSE(fs::exists(brief));
}

TEST_F(RegistryWithAgent, ContributorsAddTheirTextsArgumentsAndEnvironmentToALaunch) {
  const std::string record = dir_ + "/claude.jsonl";
  profile_.Binary = test::installFakeAgent(dir_ + "/recbin", "claude", "claude-code", {"FAKEAGENT_RECORD=" + record});
  reg_->launchContributors.add([](const LaunchFacts&) {
    LaunchPieces p;
    p.texts = {"skills"};
    return p;
  });
  std::vector<LaunchFacts> seen;
  // Runs after the contributor above, so its text follows "skills". The two are joined with a
  // space once trimmed, and the empty text adds nothing.
  reg_->launchContributors.add([&](const LaunchFacts& f) {
    seen.push_back(f);
    LaunchPieces p;
    p.texts = {"  zalo rules  ", ""};
    // The profile's TERM gives way; the daemon's own variables do not.
    p.env = {"TERM=dumb", "TELLVANE_SESSION_ID=forged"};
    p.args = {"--extra", "x"};
    return p;
  });
  auto s = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
  ASSERT_OK(s);
  ASSERT_TRUE(eventually([&] { return fs::exists(record) && !test::readFile(record).empty(); }));
  const std::string lines = test::readFile(record);
  auto start = nlohmann::json::parse(lines.substr(0, lines.find('\n')));

  const auto argv = start["argv"].get<std::vector<std::string>>();
  const std::vector<std::string> want = {"--append-system-prompt", "skills zalo rules", "--extra", "x"};
  // Looks for the four values as one unbroken run, so their order and the pairing of each option
  // with its value are checked, wherever they stand in the command line.
  EXPECT_NE(std::search(argv.begin(), argv.end(), want.begin(), want.end()), argv.end()) << start["argv"].dump();
  EXPECT_EQ(start["env"].value("TERM", ""), "dumb");
  // The forged id was overridden by the real one, while TERM, which is not the daemon's own
  // variable, kept the contributed value.
  EXPECT_EQ(start["env"].value("TELLVANE_SESSION_ID", ""), s->id);

  // A contributor is asked once for each launch, so one that has side effects does not repeat
  // them.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].agent, "claude-code");
  EXPECT_EQ(seen[0].sid, s->id);
  EXPECT_EQ(seen[0].project, "p");
  EXPECT_EQ(seen[0].cwd, dir_ + "/work");
  EXPECT_EQ(seen[0].conversation_id, s->claude_session_id);
  EXPECT_EQ(seen[0].host_url, "http://127.0.0.1:1");
  EXPECT_FALSE(seen[0].safe);
  EXPECT_TRUE(seen[0].fresh);
}

TEST_F(RegistryWithAgent, SpawnDeliversItsInitialPromptOnceSettled) {
  ASSERT_OK(store::Projects(*st_).AddProject(test::projectRow("p", dir_ + "/work")));
  // The agent is switched on through a setting of its own, besides having a profile.
  ASSERT_OK(store::Settings(*st_).SetSetting("agent.enabled.claude-code", "1"));
  auto profiles = agent::BuiltIn();
  profiles["claude-code"] = profile_;
  SessionRoutes routes({st_.get(), reg_, profiles, nullptr, nullptr, projects::cleanPromptTuning, nullptr, {}, {}});
  // The session does not exist yet, so no id is passed. The request names no folder either; the
  // session gets the one from the project's row.
  auto r = callRoute(routes, &SessionRoutes::handleSpawn, "",
                     R"({"project":"p","initial_prompt":"  first words  "})");
  ASSERT_EQ(r.code, 201) << r.body;
  auto row = store::Sessions(*st_).List();
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 1u);
  const store::Session s = (*row)[0];
  EXPECT_EQ(s.cwd, dir_ + "/work");
  // Opens the file again at each call, so polling sees what the agent has written since.
  auto transcript = [&] {
    std::ifstream f(s.log_path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  // The 201 reply does not wait for the prompt to be answered, so the transcript is polled. The
  // outer spaces of the prompt are gone by the time it is typed.
  ASSERT_TRUE(eventually([&] { return transcript().find("fake reply: first words") != std::string::npos; }))
      << transcript();
  // Both have to hold: the row turns idle a moment before the turn is given back, so the status
  // alone could be seen while the session is still busy.
  EXPECT_TRUE(eventually([&] { return status(s.id) == "idle" && !reg_->Get(s.id)->busy(); }));
}

}  // namespace
}  // namespace tv::session
