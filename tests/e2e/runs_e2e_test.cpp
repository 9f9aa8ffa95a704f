// The /runs routes with the real daemon, real git in a temporary repository
// and the fake agent as the headless members: refusals, members' outcomes and
// sessions, the rollback of a failed setup, a restart during a run, and the
// clean-up of a run (while a member still runs, and after its project went).
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "runs_fixture.h"
#include "support/fake_agent.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::eventually;
using test::RawReply;

// Adds no set-up of its own: each test makes the repository and starts the daemon itself, as some
// need other folders or a git hook in place first.
class FanoutRuns : public test::RunsHome {};

TEST_F(FanoutRuns, RefusalsNameTheirCause) {
  test::initRepo(work_);
  const std::string plain = tmp_.join("plain"), empty = tmp_.join("empty");
  fs::create_directories(plain);
  // With false the repository gets no commit, so it has no HEAD to branch from, which is a
  // different refusal from a folder without git.
  test::initRepo(empty, false);
  startDaemon();
  for (const auto& [name, path] : {std::pair{"plain", plain}, std::pair{"empty", empty}}) {
    RawReply r = call("POST", "/projects", json{{"name", name}, {"path", path}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // A missing n reads as 0 and fails the range check, and a prompt of only white space counts as
  // empty. An unknown project is the one 404; the other refusals are 400.
  const std::vector<Case> cases = {
      {{{"project", "demo"}, {"n", 1}, {"prompt", "x"}}, 400, "n must be between 2 and 8, got 1: n out of range"},
      {{{"project", "demo"}, {"n", 9}, {"prompt", "x"}}, 400, "n must be between 2 and 8, got 9: n out of range"},
      {{{"project", "demo"}, {"prompt", "x"}}, 400, "n must be between 2 and 8, got 0: n out of range"},
      {{{"project", "demo"}, {"n", 2}, {"prompt", " \t\n "}}, 400, "prompt must not be empty"},
      {{{"project", "nope"}, {"n", 2}, {"prompt", "x"}},
       404,
       "project \"nope\" not found — create it with: tellvane project add \"nope\" <path>"},
      {{{"project", "plain"}, {"n", 2}, {"prompt", "x"}},
       400,
       "project \"plain\" at " + plain + " is not a git repository — fan-out isolates agents with git worktrees"},
      {{{"project", "empty"}, {"n", 2}, {"prompt", "x"}},
       400,
       "project \"empty\" at " + empty +
           " has no commits — fan-out branches each worktree from HEAD; commit something first"},
  };
  for (const Case& c : cases) {
    RawReply r = call("POST", "/runs", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body.dump();
  }
  RawReply list = call("GET", "/runs");
  EXPECT_EQ(list.status, 200);
  // No refusal leaves a run record behind, nor even the worktrees folder checked next.
  EXPECT_EQ(json::parse(list.body), json::array());
  EXPECT_FALSE(fs::exists(home_ + "/worktrees"));
}

TEST_F(FanoutRuns, MembersSettleWithTheirOwnOutcomes) {
  test::initRepo(work_);
  startDaemon();
  // Only member 2 is told to fail, which shows that one member's exit does not change the outcome
  // of the others.
  const std::string prompt = "fix the tests\n::member 2 ::exit 2";
  json run = createRun(3, prompt);
  ASSERT_EQ(run["members"].size(), 3u);
  const std::string id = run["id"];
  EXPECT_EQ(id.size(), 8u);
  // The id is also a folder name and part of a branch name; it is eight lowercase hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(run["base_commit"], test::gitText(work_, {"rev-parse", "--short", "HEAD"}));

  json settled = settledRun(id);
  const std::vector<std::string> want = {"completed", "failed", "completed"};
  // umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  // With a mask of 022 the folders are expected to be 0777 & ~022 = 0755.
  const mode_t user_mask = ::umask(0);
  ::umask(user_mask);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& m = settled["members"][i];
    EXPECT_EQ(m["outcome"], want[i]) << m.dump();
    EXPECT_TRUE(m.contains("finished_at")) << m.dump();
    EXPECT_EQ(m["branch"], fmt::format("tellvane/{}/{}", id, i + 1));
    EXPECT_EQ(m["worktree"], runFolder(id) + "/" + std::to_string(i + 1));
    // The worktree is the user's, with the modes git gives under the user's
    // umask, not the daemon's private ones.
    EXPECT_EQ(fs::status(m["worktree"].get<std::string>()).permissions(), static_cast<fs::perms>(0777 & ~user_mask));
    json s = session(m["sid"]);
    ASSERT_TRUE(s.is_object()) << m.dump();
    EXPECT_EQ(s["status"], "exited") << s.dump();
    EXPECT_EQ(s["agent"], "claude-code");
    // The session and its run member must agree on the folder: the agent works in its own
    // worktree, not in the project.
    EXPECT_EQ(s["cwd"], m["worktree"]);

    // Claude Code's one-shot form in the worktree, the prompt on its input,
    // and nothing of an interactive session's environment.
    json rec = memberRecord(static_cast<int64_t>(i + 1));
    EXPECT_EQ(rec["cwd"], m["worktree"]);
    // Each member gets the whole prompt, the directive lines for other members included.
    EXPECT_EQ(rec["prompt"], prompt);
    const std::string transcript = home_ + "/logs/" + m["sid"].get<std::string>() + ".log";
    struct stat st {};
    ASSERT_EQ(::stat(transcript.c_str(), &st), 0) << transcript;
    // The transcript is the daemon's own file, so it is private to the owner whatever the user's
    // umask, unlike the worktree above.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << transcript;
    const std::string said = i == 1 ? "fake agent exiting with code 2" : "fake member " + std::to_string(i + 1) + " done";
    EXPECT_NE(test::readFile(transcript).find(said), std::string::npos) << transcript;
  }
  // The run only says "failed"; the exit code itself is kept in the member's session.
  EXPECT_EQ(session(settled["members"][1]["sid"])["exit_code"], 2);
  // Keeps the start records whose folder lies under this run's; rfind with position 0 tests for a
  // prefix. Records without argv, such as those of a child, are passed over.
  for (const json& r : records()) {
    if (!r.contains("argv") || r.value("cwd", "").rfind(runFolder(id), 0) != 0) continue;
    std::vector<std::string> argv = r["argv"].get<std::vector<std::string>>();
    // Must hold before argv[3] is used below. argv[0], the program, is left out of the comparison,
    // and the session id is taken as it stands because it is new for each member.
    ASSERT_EQ(argv.size(), 6u) << r.dump();
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"-p", "--session-id", argv[3], "--permission-mode", "acceptEdits"}));
    EXPECT_FALSE(r["env"].contains("TELLVANE_SESSION_ID")) << r.dump();
    EXPECT_FALSE(r["env"].contains("TELLVANE_STOP_HOOK_TOKEN")) << r.dump();
  }
  EXPECT_NE(daemon_->log().find("msg=\"headless member exited non-zero\""), std::string::npos);

  json list = json::parse(call("GET", "/runs").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // The list gives the count n but no members; those come with a single run.
  EXPECT_FALSE(list[0].contains("members")) << list.dump();
  EXPECT_EQ(list[0]["n"], 3);
}

TEST_F(FanoutRuns, FailedWorktreeRollsBackWhatTheSetupMade) {
  test::initRepo(work_);
  // git worktree add fails once the third worktree is checked out (the
  // worktree and its branch exist by then).
  test::writeScript(work_ + "/.git/hooks/post-checkout", "case \"$(pwd)\" in */3) exit 1;; esac\nexit 0\n");
  startDaemon();
  // postRun and not createRun, which expects a 201. With four members asked for, the failure at
  // the third leaves two finished worktrees and a half-made one to undo.
  RawReply r = postRun("demo", 4, "fix it");
  EXPECT_EQ(r.status, 500) << r.body;
  // The client gets a general message only; the daemon's log has the "create run" entry checked
  // below.
  EXPECT_EQ(json::parse(r.body)["error"], "failed to create run");

  json list = json::parse(call("GET", "/runs").body);
  ASSERT_EQ(list.size(), 1u);
  // The error reply carries no id, but the run's record outlives the rollback, so its id comes
  // from the list.
  const std::string id = list[0]["id"];
  json run = getRun(id);
  ASSERT_EQ(run["members"].size(), 4u);
  for (const json& m : run["members"]) {
    EXPECT_EQ(m["outcome"], "pending");
    // An empty sid means that no session was made for the member: a failed worktree stops the
    // set-up before any agent is started.
    EXPECT_EQ(m["sid"], "");
  }
  // Only the project's main worktree is left, so git's own entries are undone along with the
  // folders and branches.
  EXPECT_EQ(worktrees(), std::vector<std::string>{work_});
  EXPECT_TRUE(test::branchesWith(work_, "tellvane/").empty());
  EXPECT_FALSE(fs::exists(runFolder(id)));
  EXPECT_EQ(json::parse(call("GET", "/sessions").body), json::array());
  EXPECT_NE(daemon_->log().find("msg=\"create run\""), std::string::npos);

  // The next start settles what no member will ever finish.
  ASSERT_EQ(daemon_->stop(), 0);
  startDaemon();
  json after = getRun(id);
  for (const json& m : after["members"]) {
    // No process remains that could report an end for these members, so without this step at start
    // they would stay pending and a watch on them would not finish.
    EXPECT_EQ(m["outcome"], "interrupted");
    EXPECT_TRUE(m.contains("finished_at"));
  }
}

TEST_F(FanoutRuns, RestartDuringRunInterruptsPendingMembers) {
  test::initRepo(work_);
  startDaemon();
  json run = createRun(2, "take long\n::sleep 300");
  // memberRecord waits for the member's start, so both processes are known to be running before
  // the daemon stops.
  const pid_t first = memberRecord(1)["pid"].get<pid_t>();
  const pid_t second = memberRecord(2)["pid"].get<pid_t>();
  ASSERT_EQ(daemon_->stop(), 0);
  // Polled, since a process may take a moment to disappear after the daemon has exited.
  EXPECT_TRUE(eventually([&] { return processGone(first) && processGone(second); }));
  startDaemon();
  json after = getRun(run["id"]);
  for (const json& m : after["members"]) {
    EXPECT_EQ(m["outcome"], "interrupted") << m.dump();
    EXPECT_TRUE(m.contains("finished_at"));
  }
}

TEST_F(FanoutRuns, CleanWhileMemberRunsEndsItAndLeavesNothing) {
  test::initRepo(work_);
  startDaemon();
  // Member 1 starts a child and then sleeps, while member 2 has no directives and ends at once.
  // The clean thus meets a run with one finished and one running member.
  json run = createRun(2, "work\n::member 1 ::child 300\n::member 1 ::sleep 300");
  const std::string id = run["id"];
  const pid_t member = memberRecord(1)["pid"].get<pid_t>();
  const pid_t child = memberChild(1);
  // Index 1 is member 2, as the array counts from 0 and the directives from 1.
  ASSERT_TRUE(eventually([&] { return getRun(id)["members"][1]["outcome"] == "completed"; }));
  ASSERT_FALSE(processGone(member));

  RawReply clean = call("DELETE", "/runs/" + id);
  EXPECT_EQ(clean.status, 204) << clean.body;
  EXPECT_TRUE(clean.body.empty());
  // Checked without waiting: the member must have ended by the time the reply arrives, since its
  // worktree is removed in the same request. Its child may take a little longer and is polled.
  EXPECT_TRUE(processGone(member));
  EXPECT_TRUE(eventually([&] { return processGone(child); }));
  EXPECT_EQ(worktrees(), std::vector<std::string>{work_});
  EXPECT_TRUE(test::branchesWith(work_, "tellvane/").empty());
  EXPECT_FALSE(fs::exists(runFolder(id)));
  EXPECT_EQ(json::parse(call("GET", "/sessions").body), json::array());
  // The record is gone as well, so a second clean gets a 404 just as a read does.
  for (const char* method : {"GET", "DELETE"}) {
    RawReply again = call(method, "/runs/" + id);
    EXPECT_EQ(again.status, 404) << method;
    EXPECT_EQ(json::parse(again.body)["error"], "run " + id + " not found") << method;
  }
}

TEST_F(FanoutRuns, CleanAfterProjectWentRemovesOnlyTheFolders) {
  test::initRepo(work_);
  startDaemon();
  json run = settledRun(createRun(2, "quick")["id"]);
  const std::string id = run["id"];
  // The sessions are purged before their project is deleted, which leaves the run's record and its
  // worktrees as the last traces.
  for (const json& m : run["members"])
    ASSERT_EQ(call("DELETE", "/sessions/" + m["sid"].get<std::string>() + "?purge=1").status, 204);
  ASSERT_EQ(call("DELETE", "/projects/demo").status, 204);

  EXPECT_EQ(call("DELETE", "/runs/" + id).status, 204);
  EXPECT_FALSE(fs::exists(runFolder(id)));
  // Without the project the daemon no longer has the repository's path to run git in, so both
  // members' branches stay. The clean still succeeds, logs the reason and drops the run's record.
  EXPECT_EQ(test::branchesWith(work_, "tellvane/").size(), 2u);
  EXPECT_NE(daemon_->log().find("clean run: project gone"), std::string::npos);
  EXPECT_EQ(call("GET", "/runs/" + id).status, 404);
}

}  // namespace
}  // namespace tv
