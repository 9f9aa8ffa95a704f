// The visible app's own pieces: hand-off names and their stale clean-up, the
// adoption loop through its read and start seams, the replacement's command,
// and the process state of a recorded pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli/cmd_app.h"
#include "cli/entry.h"
#include "platform/visible_app.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::cli {
namespace {

using platform::AppPIDState;
using update::Handoff;

// The canonical form is lower case with hyphens and no braces; the refused names below alter one
// of these at a time.
constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The largest signed 64-bit number is accepted and the next one up is refused, so an overflow must
// be detected and not wrapped. Zero, a leading zero and an empty number are refused, which leaves
// one spelling for each pid.
TEST(CliAppHandoffName, CanonicalNamesOnly) {
  struct Case {
    std::string name;
    int64_t pid;
    bool ok;
  } cases[] = {
      {fmt::format("app-handoff-42-{}.json", kUUID), 42, true},
      {fmt::format("app-handoff-4294967296-{}.json", kUUID), 4294967296LL, true},
      {fmt::format("app-handoff-9223372036854775807-{}.json", kUUID), 9223372036854775807LL, true},
      {fmt::format("app-handoff-9223372036854775808-{}.json", kUUID), 0, false},
      {fmt::format("app-handoff-042-{}.json", kUUID), 0, false},
      {fmt::format("app-handoff-0-{}.json", kUUID), 0, false},
      {fmt::format("app-handoff--{}.json", kUUID), 0, false},
      {fmt::format("app-handoff-4a-{}.json", kUUID), 0, false},
      {"app-handoff-42-0F8FAD5B-D9CB-469F-A165-70867728950E.json", 0, false},
      {"app-handoff-42-{0f8fad5b-d9cb-469f-a165-70867728950e}.json", 0, false},
      {"app-handoff-42-0f8fad5bd9cb469fa16570867728950e.json", 0, false},
      {fmt::format("app-handoff-42-{}.json.tmp", kUUID), 0, false},
      {fmt::format("handoff-42-{}.json", kUUID), 0, false},
      {"app-handoff-.json", 0, false},
  };
  for (const auto& c : cases) {
    auto [pid, ok] = appHandoffPID(c.name);
    EXPECT_EQ(ok, c.ok) << c.name;
    // A refused name must also yield pid 0, so that a caller does not pick up a number parsed
    // halfway.
    EXPECT_EQ(pid, c.pid) << c.name;
  }
}

TEST(CliAppHandoffName, StaleCleanupRemovesOnlyFilesOfEndedApps) {
  test::TempDir home;
  auto name = [](int64_t pid) { return fmt::format("app-handoff-{}-{}.json", pid, kUUID); };
  // Pid 13 is marked Gone although its file is the app's own: that file must survive because of
  // its path, not because of its state.
  std::map<int64_t, AppPIDState> states = {{10, AppPIDState::Gone},    {11, AppPIDState::Running},
                                           {12, AppPIDState::Unknown}, {13, AppPIDState::Gone},
                                           {14, AppPIDState::Gone},    {4294967296LL, AppPIDState::Unknown}};
  for (int64_t pid : {10, 11, 12, 13}) test::writeFile(home.join(name(pid)), "{}");
  test::writeFile(home.join(name(4294967296LL)), "{}");
  // This name and the next are not canonical, so they must be passed over before a state is even
  // asked for.
  test::writeFile(home.join(fmt::format("app-handoff-010-{}.json", kUUID)), "{}");
  test::writeFile(home.join("app-handoff-15-0F8FAD5B-D9CB-469F-A165-70867728950E.json"), "{}");
  std::filesystem::create_directory(home.join(name(14)));  // a folder is never touched
  // The link has a canonical name, and pid 16 would count as Gone, so only a check of the file
  // type keeps it from being removed.
  std::filesystem::create_symlink(home.join(name(10)), home.join(fmt::format("app-handoff-16-{}.json", kUUID)));
  std::string own = home.join(name(13));
  std::vector<int64_t> asked;
  std::vector<std::string> removed;
  // The own path is written with an extra "/./", so a plain comparison of strings would miss it
  // and let the app delete its own hand-off.
  Error e = cleanupStaleAppHandoffsWith(
      home.path(), home.path() + "/./" + name(13),
      [&](int64_t pid) {
        asked.push_back(pid);
        auto it = states.find(pid);
        // A pid outside the table counts as Gone, the one state that leads to removal, so a file
        // considered by mistake shows up in both lists.
        return it == states.end() ? AppPIDState::Gone : it->second;
      },
      [&](const std::string& p) {
        removed.push_back(p);
        return update::RemoveHandoff(p);
      });
  ASSERT_OK(e);
  // The exact order matters here. Directory iteration promises none, so the walk has to sort its
  // entries; 13, 14 and 16 are missing because own file, folder and link are skipped earlier.
  EXPECT_EQ(asked, (std::vector<int64_t>{10, 11, 12, 4294967296LL}));
  // Only Gone permits removal. Running and Unknown both keep the file, so a doubtful state does
  // not cost another app its hand-off.
  EXPECT_EQ(removed, (std::vector<std::string>{home.join(name(10))}));
  EXPECT_TRUE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(home.join(name(4294967296LL))));
  EXPECT_TRUE(std::filesystem::exists(home.join(fmt::format("app-handoff-010-{}.json", kUUID))));
}

TEST(CliAppHandoffName, RemovalFailuresAreJoinedAndTheWalkGoesOn) {
  test::TempDir home;
  for (int pid : {20, 21}) test::writeFile(home.join(fmt::format("app-handoff-{}-{}.json", pid, kUUID)), "{}");
  int calls = 0;
  Error e = cleanupStaleAppHandoffsWith(
      home.path(), home.join("other"), [](int64_t) { return AppPIDState::Gone; },
      [&](const std::string&) {
        ++calls;
        return Error("denied");
      });
  EXPECT_EQ(calls, 2);
  // The failure for pid 21 must be in the text along with the count of two calls, which shows that
  // one denied removal neither ends the walk nor hides the next.
  EXPECT_NE(e.message().find(fmt::format("remove {}: denied", home.join(fmt::format("app-handoff-21-{}.json", kUUID)))),
            std::string::npos)
      << e.message();
  // A folder that cannot be listed is an error of its own. The null functions can be passed
  // because there is no entry to call them for.
  EXPECT_FALSE(cleanupStaleAppHandoffsWith(home.join("missing"), "", nullptr, nullptr).ok());
}

TEST(CliAppHandoffName, PreparedPathIsCanonicalForThisProcessAndNeverItsOwnVictim) {
  test::TempDir home;
  std::string seen_own;
  // The hook notes the own path it is given and then runs the real clean-up, so the exclusion is
  // tested with the path that is finally returned.
  auto [path, remove] = prepareAppHandoffWithCleanup(home.path(), [&](const std::string& h, const std::string& own) {
    seen_own = own;
    return cleanupStaleAppHandoffs(h, own);
  });
  EXPECT_EQ(seen_own, path);
  auto [pid, ok] = appHandoffPID(std::filesystem::path(path).filename().string());
  EXPECT_TRUE(ok) << path;
  EXPECT_EQ(pid, ::getpid());
  ASSERT_OK(update::ValidateAppHandoffPath(home.path(), path, ::getpid()));
  // The test writes the file itself, so that the returned remove function has something to delete.
  test::writeFile(path, "{}");
  remove();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CliAppPIDState, LiveEndedZombieAndOutOfRange) {
  EXPECT_EQ(platform::appPIDState(0), AppPIDState::Unknown);
  EXPECT_EQ(platform::appPIDState(-5), AppPIDState::Unknown);
  // This is 2 to the power 32, one past the largest 32-bit value. Narrowed to 32 bits it would
  // become 0, so it must be turned away first.
  EXPECT_EQ(platform::appPIDState(4294967296LL), AppPIDState::Unknown);
  // The largest 32-bit value is still in range, yet as a pid_t it would be -1, which kill() takes
  // as a whole set of processes and not as one pid.
  EXPECT_EQ(platform::appPIDState(4294967295LL), AppPIDState::Gone);
  EXPECT_EQ(platform::appPIDState(::getpid()), AppPIDState::Running);
  EXPECT_EQ(platform::appPIDState(1), AppPIDState::Running);  // not ours to signal: EPERM or us
  pid_t child = ::fork();
  // _exit ends the child without running exit handlers or the rest of the tests in the copied
  // process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Unreaped, the child is a zombie: it has ended all the same.
  ASSERT_TRUE(test::eventually([&] { return platform::appPIDState(child) == AppPIDState::Gone; }));
  int st = 0;
  ::waitpid(child, &st, 0);
  // After waitpid the zombie entry is gone as well, and the answer must stay the same as before
  // the reaping.
  EXPECT_EQ(platform::appPIDState(child), AppPIDState::Gone);
}

// The adoption loop with scripted reads and a recording start.
struct Adopt {
  // It must hold at least one entry: on an empty list size() - 1 wraps round, and the read would
  // index past the end.
  std::vector<Result<Handoff>> reads;  // the last one repeats
  size_t next = 0;
  std::vector<Handoff> started;
  std::vector<Error> start_results;  // the last one repeats; empty: success
  std::ostringstream out;

  // The default limit is far longer than the scripted reads take, so only tests that pass a short
  // one reach the time-out.
  Error run(const Ctx& ctx, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto read = [&](const std::string&) -> Result<Handoff> {
      auto r = reads[std::min(next, reads.size() - 1)];
      // This goes on counting after the last entry has begun to repeat, so next is the number of
      // reads made.
      ++next;
      return r;
    };
    auto start = [&](const Ctx&, const Handoff& h, const std::string&) -> Error {
      started.push_back(h);
      if (start_results.empty()) return Error();
      // The start has already been recorded, hence the minus one: the first start takes result 0,
      // and later ones stay on the last result.
      return start_results[std::min(started.size() - 1, start_results.size() - 1)];
    };
    // The path is only a label, because the read function above ignores it and serves the script.
    return waitAndAdoptLoop(ctx, out, "/nonexistent/handoff.json", start, read, std::chrono::milliseconds(10), limit);
  }
};

Handoff record(std::string state, std::string target, std::vector<std::string> resume = {}, std::string err = "") {
  Handoff h;
  h.State = std::move(state);
  h.Target = std::move(target);
  h.ResumeSessions = std::move(resume);
  h.Error = std::move(err);
  // Set for every record, so a false flag in a started hand-off shows that the loop did not pass
  // the record on as it was.
  h.ReusePortal = true;
  return h;
}

TEST(CliAppAdopt, ReadyOnTheFirstPassStartsTheTargetAtOnce) {
  Adopt a;
  a.reads = {record("ready", "/opt/tv/tellvane", {"1001"})};
  ASSERT_OK(a.run(background()));
  ASSERT_EQ(a.started.size(), 1u);
  EXPECT_EQ(a.started[0].Target, "/opt/tv/tellvane");
  EXPECT_EQ(a.started[0].ResumeSessions, std::vector<std::string>{"1001"});
  EXPECT_EQ(a.out.str(), "Đang cập nhật TellVane...\n");
  // A single read shows that a ready record is acted on at once, without another round of polling.
  EXPECT_EQ(a.next, 1u);
}

TEST(CliAppAdopt, FailedStartsTheUsableTargetWithItsResumeList) {
  Adopt a;
  // An unreadable file and a swap in progress both mean waiting. A failed record still names a
  // program that can run, so it is started with its resume list and portal flag.
  a.reads = {fail(Error("missing")), record("swapping", "/new"), record("failed", "/old", {"7", "8"}, "disk full")};
  ASSERT_OK(a.run(background()));
  ASSERT_EQ(a.started.size(), 1u);
  EXPECT_EQ(a.started[0].Target, "/old");
  EXPECT_EQ(a.started[0].ResumeSessions, (std::vector<std::string>{"7", "8"}));
  EXPECT_TRUE(a.started[0].ReusePortal);
  EXPECT_EQ(a.out.str(), "Đang cập nhật TellVane...\nCap nhat that bai: disk full\nDang khoi dong lai ban dung duoc...\n");
}

TEST(CliAppAdopt, SwappingPastTheLimitStartsTheFallbackWithoutResumeList) {
  Adopt a;
  // The last record repeats with an empty target. The fallback must be the latest target that was
  // not empty, /opt/tv/tellvane, and neither /first nor the blank one.
  a.reads = {record("waiting-lock", "/first"), record("swapping", "/opt/tv/tellvane", {"1"}), record("swapping", "")};
  ASSERT_OK(a.run(background(), std::chrono::milliseconds(300)));
  ASSERT_EQ(a.started.size(), 1u);
  EXPECT_EQ(a.started[0].Target, "/opt/tv/tellvane");
  // The swapping record did carry session 1 and the portal flag. Neither goes along, since the
  // hand-off was not completed.
  EXPECT_TRUE(a.started[0].ResumeSessions.empty());
  EXPECT_FALSE(a.started[0].ReusePortal);
  EXPECT_NE(a.out.str().find("chua ban giao xong - xem update-apply.log. Dang khoi dong lai binary dung duoc...\n"),
            std::string::npos)
      << a.out.str();
}

TEST(CliAppAdopt, NeverReadableShowsAnEmptyManualCommandUntilTheContextEnds) {
  Adopt a;
  a.reads = {fail(Error("missing"))};
  auto [ctx, cancel] = withCancel(background());
  std::thread stopper([&, cancel = cancel] {
    test::eventually([&] { return a.out.str().find("Nhan Ctrl+C") != std::string::npos; });
    cancel();
  });
  // With nothing to start, the loop shows its hint and keeps waiting, so this call returns only
  // once the context is cancelled.
  Error e = a.run(ctx, std::chrono::milliseconds(200));
  stopper.join();
  EXPECT_TRUE(e.is(ErrCanceled)) << e.message();
  EXPECT_TRUE(a.started.empty());
  // The update notice is tied to a record that could be read, and here every read fails.
  EXPECT_EQ(a.out.str().find("Đang cập nhật"), std::string::npos);
  // No target was ever learned, so the command shows a quoted empty string in its place.
  EXPECT_NE(a.out.str().find("Khong khoi dong lai duoc. Nhan Ctrl+C sau khi da ghi lai lenh: '' app\n"),
            std::string::npos)
      << a.out.str();
}

TEST(CliAppAdopt, AFailedStartShowsTheQuotedManualCommand) {
  Adopt a;
  // The apostrophe tests the shell quoting: the quote is closed, an escaped apostrophe is added
  // and the quote is opened again, which gives 'o'\''neil' for o'neil.
  a.reads = {record("ready", "/home/o'neil/tellvane")};
  a.start_results = {Error("exec format error")};
  auto [ctx, cancel] = withCancel(background());
  std::thread stopper([&, cancel = cancel] {
    test::eventually([&] { return a.out.str().find("Chay lai") != std::string::npos; });
    cancel();
  });
  Error e = a.run(ctx);
  stopper.join();
  EXPECT_TRUE(e.is(ErrCanceled)) << e.message();
  EXPECT_NE(a.out.str().find("Khong khoi dong duoc ban moi: exec format error\n"
                             "Chay lai bang tay: '/home/o'\\''neil/tellvane' app\n"),
            std::string::npos)
      << a.out.str();
}

TEST(CliAppAdopt, AnInterruptLatchedAtLaunchEndsTheAdoption) {
  Adopt a;
  a.reads = {record("ready", "/t")};
  // The interrupt is wrapped, so the loop has to recognise it by identity and not by its message.
  a.start_results = {wrap(errInterrupted, "launch")};
  // The background context is not cancelled here, so the call can return only because the
  // interrupt ends the loop, unlike the ordinary failed start above, which waits.
  Error e = a.run(background());
  EXPECT_TRUE(e.is(errInterrupted)) << e.message();
  // By shell convention 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(exitStatus(e), 130);
  EXPECT_EQ(a.out.str(), "Đang cập nhật TellVane...\n");
}

TEST(CliAppAdopt, NoFileMeansTheDaemonsOwnResult) {
  int starts = 0;
  std::ostringstream out;
  Error daemon_err("bind: address in use");
  Error e = waitAndAdoptIfPresent(background(), out, "/nonexistent/app-handoff.json", daemon_err,
                                  [&](const Ctx&, const Handoff&, const std::string&) {
                                    ++starts;
                                    return Error();
                                  });
  // Without a hand-off file there was no update to follow, so the daemon's error comes back
  // unchanged, and nothing is started or printed.
  EXPECT_EQ(e.message(), "bind: address in use");
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(out.str(), "");
}

TEST(CliAppReplacement, CommandCarriesTheResumeListAndPortalFlagOnly) {
  // The first name is in lower case to show that inherited app variables are dropped without
  // regard to case. The old list and flag must not reach the new program either.
  const std::vector<std::string> env = {"tellvane_app_handoff=/h", "TELLVANE_APP_RESUME_SESSIONS=[\"old\"]",
                                        "TELLVANE_APP_REUSE_PORTAL=1", "KEEP=1"};
  Handoff h = record("ready", "/opt/tv/tellvane", {"1001", "1002"});
  auto spec = sameConsoleAppCommand("/opt/tv/tellvane", &h, env);
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"/opt/tv/tellvane", "app"}));
  EXPECT_EQ(spec.dir, "/opt/tv");
  // Unrelated variables keep their place and the fresh values follow them, so each app variable
  // occurs once.
  EXPECT_EQ(spec.env, (std::vector<std::string>{"KEEP=1", "TELLVANE_APP_RESUME_SESSIONS=[\"1001\",\"1002\"]",
                                                "TELLVANE_APP_REUSE_PORTAL=1"}));
  Handoff bare;
  // An empty hand-off sets neither variable, but the inherited ones are still removed, so old
  // sessions are not resumed again.
  EXPECT_EQ(sameConsoleAppCommand("/t", &bare, env).env, std::vector<std::string>{"KEEP=1"});
}

TEST(CliAppReplacement, ResumeListFromTheEnvironment) {
  struct Case {
    const char* resume;
    const char* reuse;
    bool ok;
    std::vector<std::string> ids;
    bool reused;
  } cases[] = {
      {nullptr, nullptr, true, {}, false},      {"[]", "1", true, {}, true},
      {"[\"a\",\"b\"]", "true", true, {"a", "b"}, false}, {"[\"a\"]", "01", true, {"a"}, false},
      {"[1,2]", nullptr, false, {}, false},     {"not json", nullptr, false, {}, false},
      {"{\"a\":1}", nullptr, false, {}, false},
  };
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so a null case has to unset the variable;
    // otherwise the value of the case before would leak into it.
    if (c.resume) ::setenv("TELLVANE_APP_RESUME_SESSIONS", c.resume, 1);
    else ::unsetenv("TELLVANE_APP_RESUME_SESSIONS");
    if (c.reuse) ::setenv("TELLVANE_APP_REUSE_PORTAL", c.reuse, 1);
    else ::unsetenv("TELLVANE_APP_REUSE_PORTAL");
    auto h = replacementHandoffFromEnv();
    EXPECT_EQ(static_cast<bool>(h), c.ok) << (c.resume ? c.resume : "(unset)");
    if (!h) {
      EXPECT_TRUE(h.error().message().starts_with("decode replacement sessions: ")) << h.error().message();
      // A failed result holds no hand-off, so the checks below must not dereference it.
      continue;
    }
    EXPECT_EQ(h->ResumeSessions, c.ids);
    // Only the exact text "1" turns the flag on; "true" and "01" leave it off without an error,
    // whereas a malformed session list is an error.
    EXPECT_EQ(h->ReusePortal, c.reused);
  }
  ::unsetenv("TELLVANE_APP_RESUME_SESSIONS");
  ::unsetenv("TELLVANE_APP_REUSE_PORTAL");
}

}  // namespace
}  // namespace tv::cli
