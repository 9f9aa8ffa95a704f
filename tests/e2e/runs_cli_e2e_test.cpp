// The fanout commands with the real binary, their output redirected (so in
// line mode), against a daemon on a temporary home with a git project and the
// fake agent: the watch, table and summary, the refusals, list and clean, and
// diff over the members' worktrees.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/process.h"
#include "runs_fixture.h"
#include "support/assert_ok.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ProcResult;

// Splits without the newlines. A newline at the end adds no empty element, so "a\nb\n" gives two
// lines, but a blank line in between stays as an empty string. The tests below index lines by
// position and rely on both.
std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The cells of a table line (runs of two or more spaces separate them).
std::vector<std::string> cells(const std::string& line) {
  // A single space stays inside its cell, so "README.md, blob.bin" is one cell while "1
  // completed" is two. An empty cell would vanish into the spaces around it, which moves the later
  // cells down by one index.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = line.find("  ", i);
    if (end == std::string::npos) end = line.size();
    // Nothing is pushed when the line starts with two spaces, as the cell before them would be
    // empty.
    if (end > i) out.push_back(line.substr(i, end - i));
    // Skips the whole run of spaces, however wide the column padding is. Padding at the end of the
    // line finds no further character and ends the loop.
    i = line.find_first_not_of(' ', end);
    if (i == std::string::npos) break;
  }
  return out;
}

// The run id from the "run <id>: ..." line.
std::string runIdOf(const std::string& out) {
  // The leading newline ties the match to the start of a line, so the run line must not be the
  // first in the text. The match is 5 characters long and the id is the next 8; output cut off
  // inside the id gives a shorter string.
  auto at = out.find("\nrun ");
  return at == std::string::npos ? "" : out.substr(at + 5, 8);
}

class FanoutCli : public test::RunsHome {
 protected:
  // The base set-up comes first, then work_ gets its repository and commit, so a test's first
  // fanout already has a HEAD to branch worktrees from.
  void SetUp() override {
    RunsHome::SetUp();
    test::initRepo(work_);
    startDaemon();
  }
};

TEST_F(FanoutCli, WatchPrintsEachChangeThenTableAndSummary) {
  // The words after the project are one prompt, joined by single spaces.
  ProcResult r = tv({"fanout", "demo", "--n", "3", "fix", "the", "tests\n::member 2 ::exit 2"});
  // Member 2 fails on purpose and the command still exits with 0: some completed members are
  // enough. NoCompletedAgentFailsAfterTheTable has the opposite case.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  const std::string id = runIdOf(r.out);
  // The run is read back over HTTP, so the sids and the prompt expected below come from the daemon
  // and not from the text under test.
  json run = getRun(id);
  ASSERT_EQ(run["members"].size(), 3u) << r.out;
  EXPECT_EQ(run["prompt"], "fix the tests\n::member 2 ::exit 2");

  std::vector<std::string> lines = outputLines(r.out);
  // Two opening lines, two lines for each of the three members (pending, then the end), a table
  // heading with three rows, and the summary: 13 in all. It asserts because the indexes below go
  // up to 12.
  ASSERT_GE(lines.size(), 2u + 6u + 4u + 1u) << r.out;
  EXPECT_EQ(lines[0], "spawning 3 agents in project demo — 3 agents' worth of tokens for this one prompt");
  EXPECT_EQ(lines[1], fmt::format("run {}: 3 worktrees branched from commit {}", id,
                                  test::gitText(work_, {"rev-parse", "--short", "HEAD"})));
  std::vector<std::string> sids;
  for (const json& m : run["members"]) sids.push_back(m["sid"]);
  // The pending lines come in member order, at indexes 2 to 4, so they can be compared one by one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[2 + i], fmt::format("agent {} ({}): pending", i + 1, sids[i]));
  // One more line per member, in whatever order they ended.
  std::multiset<std::string> changes(lines.begin() + 5, lines.begin() + 8);
  EXPECT_EQ(changes, (std::multiset<std::string>{fmt::format("agent 1 ({}): completed", sids[0]),
                                                 fmt::format("agent 2 ({}): failed", sids[1]),
                                                 fmt::format("agent 3 ({}): completed", sids[2])}));
  EXPECT_EQ(cells(lines[8]), (std::vector<std::string>{"IDX", "SID", "OUTCOME", "BRANCH", "WORKTREE"}));
  const std::vector<std::string> outcomes = {"completed", "failed", "completed"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(cells(lines[9 + i]),
              (std::vector<std::string>{std::to_string(i + 1), sids[i], outcomes[i], fmt::format("tellvane/{}/{}", id, i + 1),
                                        runFolder(id) + "/" + std::to_string(i + 1)}));
  EXPECT_EQ(lines[12], "2/3 agents completed — details: tellvane logs <sid>, or the portal");
  // The summary is the last line, and no member had a further change line.
  EXPECT_EQ(lines.size(), 13u) << r.out;
}

TEST_F(FanoutCli, NoCompletedAgentFailsAfterTheTable) {
  // The directive has no ::member in front, so it holds for both members and nobody completes.
  ProcResult r = tv({"fanout", "demo", "--n", "2", "fail\n::exit 1"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string id = runIdOf(r.out);
  // The whole of stderr is compared: the failure is the one line there, while the table still goes
  // to stdout.
  EXPECT_EQ(r.err, fmt::format("error: fanout {}: no agent completed out of 2\n", id));
  EXPECT_NE(r.out.find("IDX  SID"), std::string::npos) << r.out;
}

// Starts the binary through spawnProcess instead of tv(), which hands back a finished result: the
// signal has to arrive while the command is still watching.
TEST_F(FanoutCli, InterruptLeavesTheRunGoing) {
  // This file does not exist until the command has ended, which keeps both members pending for as
  // long as the watch is tested.
  const std::string go = tmp_.join("go");
  const std::string out_path = tmp_.join("watch.out");
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  platform::SpawnSpec spec;
  spec.argv = {test::tellvaneBinary(), "fanout", "demo", "--n", "2", "wait\n::wait-file " + go + " 120"};
  // The inherited TELLVANE_ and PATH entries are dropped before this home's own are added, so that
  // no name appears twice and the test's values are the ones in force.
  for (const std::string& e : platform::currentEnviron())
    if (!e.starts_with("TELLVANE_") && !e.starts_with("PATH=")) spec.env.push_back(e);
  for (const std::string& e : {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_), "PATH=" + binPath()})
    spec.env.push_back(e);
  // Both streams share one file, so the checks below search it for pieces instead of comparing it
  // whole.
  spec.stdoutFd = out_fd;
  spec.stderrFd = out_fd;
  auto pid = platform::spawnProcess(spec);
  ::close(out_fd);
  ASSERT_OK(pid);
  std::string id;
  ASSERT_TRUE(test::eventually([&] {
    // The added newline lets runIdOf match a run line even at the very start of the file.
    id = runIdOf("\n" + test::readFile(out_path));
    // The file is read while it is being written. Eight characters mean the id is complete, and a
    // pending line means the watch has begun, so SIGINT cannot come too early.
    return id.size() == 8 && test::readFile(out_path).find("): pending") != std::string::npos;
  })) << test::readFile(out_path);
  ::kill(*pid, SIGINT);
  auto st = platform::waitPid(*pid);
  ASSERT_OK(st);
  // 128 plus SIGINT's number 2, the shell's convention for a process ended by that signal.
  EXPECT_EQ(st->code, 130u) << test::readFile(out_path);
  const std::string out = test::readFile(out_path);
  EXPECT_NE(out.find("interrupted — the run keeps going. Check it with: tellvane fanout list " + id + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error: fanout " + id + ": interrupted\n"), std::string::npos) << out;

  // Releases the members only now that the command is gone. That they then complete shows the run
  // does not depend on the process that started it.
  test::writeFile(go, "");
  json run = settledRun(id);
  for (const json& m : run["members"]) EXPECT_EQ(m["outcome"], "completed");
}

TEST(FanoutCliRefusal, RangeCheckedBeforeAnythingIsSent) {
  // A home with no daemon: had the command reached for one, it would have
  // started it (and its log).
  test::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 9 and 1 lie just outside the range on either side. Without --n the count is taken as 0 and
  // refused by the same check.
  const std::vector<Case> cases = {
      {{"fanout", "demo", "--n", "9", "x"}, "error: n must be between 2 and 8, got 9\n"},
      {{"fanout", "demo", "--n", "1", "x"}, "error: n must be between 2 and 8, got 1\n"},
      {{"fanout", "demo", "x"}, "error: n must be between 2 and 8, got 0\n"},
  };
  for (const Case& c : cases) {
    test::ProcOptions o;
    // A free port, so that no daemon already running for someone else is found there.
    o.set_env = {"TELLVANE_HOME=" + home.path(), "TELLVANE_PORT=" + std::to_string(test::freeTestPort())};
    ProcResult r = test::runTellvane(c.args, o);
    EXPECT_EQ(r.exit_code, 1) << joinStrings(c.args, " ");
    EXPECT_EQ(r.err, c.err);
    // Not even the "spawning" line appears, so the check comes before the first output.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(home.join("daemon.log")));
}

TEST_F(FanoutCli, ListAndClean) {
  ProcResult none = tv({"fanout", "list"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  // Having no runs is no error: the hint goes to stdout with exit code 0, while --json prints an
  // empty array that a script can still parse.
  EXPECT_EQ(none.out, "no runs — start one with: tellvane fanout <project> --n N \"prompt\"\n");
  EXPECT_EQ(tv({"fanout", "list", "--json"}).out, "[]\n");
  ProcResult unknown = tv({"fanout", "clean", "0badc0de"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  // The "daemon:" part marks an answer passed on from the daemon; the rest is the text its 404 for
  // an unknown run carries.
  EXPECT_EQ(unknown.err, "error: daemon: run 0badc0de not found\n");

  // Waits until no member is pending, so the list and the clean below work on a finished run.
  const std::string id = settledRun(createRun(2, "quick")["id"])["id"];
  std::vector<std::string> listed = outputLines(tv({"fanout", "list"}).out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(cells(listed[0]), (std::vector<std::string>{"ID", "PROJECT", "N", "CREATED"}));
  std::vector<std::string> row = cells(listed[1]);
  ASSERT_EQ(row.size(), 4u) << listed[1];
  EXPECT_EQ(row[0], id);
  EXPECT_EQ(row[1], "demo");
  EXPECT_EQ(row[2], "2");
  // The time differs on each run of the test, so only its width is checked: 10 for the date, a
  // space, and 5 for the time.
  EXPECT_EQ(row[3].size(), 16u) << row[3];  // 2025-03-07 09:05

  std::vector<std::string> one = outputLines(tv({"fanout", "list", id}).out);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(cells(one[0])[0], "IDX");
  json as_json = json::parse(tv({"fanout", "list", id, "--json"}).out);
  EXPECT_EQ(as_json["members"].size(), 2u);

  ProcResult clean = tv({"fanout", "clean", id});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, fmt::format("cleaned run {} (2 agents): worktrees, branches, and records removed\n", id));
  EXPECT_FALSE(fs::exists(runFolder(id)));
  EXPECT_TRUE(test::branchesWith(work_, "tellvane/").empty());
}

TEST_F(FanoutCli, DiffComparesAttemptsAndShowsOne) {
  // The doubled backslashes reach the fake agent as \n and \0, and it turns them into the real
  // bytes; the plain \n ends a directive. Member 1 changes the tracked README.md and adds two
  // files, one made binary by its zero byte. Member 2 writes nothing.
  const std::string prompt =
      "change the readme\n"
      "::member 1 ::write README.md hello\\nworld\\n\n"
      "::member 1 ::write notes.txt a\\nb\n"
      "::member 1 ::write blob.bin x\\0y";
  const std::string id = settledRun(createRun(2, prompt)["id"])["id"];
  const std::string wt1 = runFolder(id) + "/1";

  ProcResult all = tv({"fanout", "diff", id});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::vector<std::string> lines = outputLines(all.out);
  ASSERT_GE(lines.size(), 3u) << all.out;
  EXPECT_EQ(cells(lines[0]), (std::vector<std::string>{"IDX", "OUTCOME", "FILES", "+", "-", "NEW", "CHANGED"}));
  // FILES, + and - count tracked files only: README.md with one line added. The two untracked
  // files are under NEW, and CHANGED names the tracked file first, then the new ones.
  EXPECT_EQ(cells(lines[1]),
            (std::vector<std::string>{"1", "completed", "1", "1", "0", "2", "README.md, blob.bin, notes.txt"}));
  EXPECT_EQ(cells(lines[2]), (std::vector<std::string>{"2", "completed", "0", "0", "0", "0", "—"}));
  // The commit runs in the attempt's worktree ({0}) but the merge in the project ({2}), where the
  // attempt's branch is known because worktrees share one repository.
  const std::string hint = fmt::format(
      "\nTo take an attempt — e.g. attempt 1 — commit it first, since the agent did not:\n"
      "    git -C {0} add -A\n"
      "    git -C {0} commit -m \"fanout {1} attempt 1\"\n"
      "    git -C {2} merge tellvane/{1}/1\n"
      "\nNote: `tellvane fanout clean {1}` deletes these worktrees AND their branches.\n"
      "Take what you want first — afterwards the work is only in the reflog.\n",
      wt1, id, work_);
  // Guards the subtraction below: with shorter output the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(all.out.size(), hint.size());
  EXPECT_EQ(all.out.substr(all.out.size() - hint.size()), hint) << all.out;

  ProcResult as_json = tv({"fanout", "diff", id, "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  // ordered_json keeps the keys as printed; plain json would sort them and hide a change of order.
  nlohmann::ordered_json stats = nlohmann::ordered_json::parse(as_json.out);
  ASSERT_EQ(stats.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"idx", "outcome", "files", "insertions", "deletions", "changed", "new_files",
                                            "new_lines", "binary"}));
  EXPECT_EQ(stats[0]["changed"], json::array({"README.md"}));
  EXPECT_EQ(stats[0]["new_files"], json::array({"blob.bin", "notes.txt"}));
  // Both lines are from notes.txt, whose last line counts although no newline ends it. blob.bin
  // adds no lines and is counted under "binary" instead.
  EXPECT_EQ(stats[0]["new_lines"], 2);
  EXPECT_EQ(stats[0]["binary"], 1);
  EXPECT_EQ(stats[1]["changed"], json::array());
  EXPECT_EQ(stats[1]["new_files"], json::array());

  ProcResult one = tv({"fanout", "diff", id, "1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(one.out.find("diff --git a/README.md b/README.md"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n+world\n"), std::string::npos) << one.out;
  // Untracked files are missing from a git diff, so they are shown after it. The text ends in "b"
  // without a newline because notes.txt does; the 3 bytes are x, the zero byte and y.
  const std::string tail =
      "\n=== new files (untracked, not in the patch above) ===\n"
      "--- blob.bin (binary, 3 bytes) — contents not shown\n"
      "--- notes.txt (2 lines)\n"
      "a\nb";
  ASSERT_GE(one.out.size(), tail.size());
  EXPECT_EQ(one.out.substr(one.out.size() - tail.size()), tail) << one.out;

  struct Refusal {
    std::string idx;
    std::string err;
  };
  // Attempts count from 1, so 0 and 3 are the nearest misses on either side of a run of two.
  for (const Refusal& c : std::vector<Refusal>{{"x", "error: attempt index \"x\" is not a number\n"},
                                               {"0", fmt::format("error: run {} has no attempt 0; valid range is 1-2\n", id)},
                                               {"3", fmt::format("error: run {} has no attempt 3; valid range is 1-2\n", id)}}) {
    ProcResult r = tv({"fanout", "diff", id, c.idx});
    EXPECT_EQ(r.exit_code, 1) << c.idx;
    EXPECT_EQ(r.err, c.err);
  }

  // The worktrees removed behind the run's back (as a clean does first).
  fs::remove_all(runFolder(id));
  // Drops git's own entries for the deleted folders. The run's record stays in the daemon, so its
  // outcomes can still be shown.
  test::git(work_, {"worktree", "prune"});
  ProcResult gone = tv({"fanout", "diff", id});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  lines = outputLines(gone.out);
  ASSERT_EQ(lines.size(), 3u) << gone.out;  // the table only: no attempt to take
  // Starts at 1 to skip the heading. Dashes stand where counts would be, so a lost worktree does
  // not look like an attempt with 0 changes.
  for (int i = 1; i <= 2; ++i)
    EXPECT_EQ(cells(lines[static_cast<std::size_t>(i)]),
              (std::vector<std::string>{std::to_string(i), "completed", "—", "—", "—", "—",
                                        "worktree is gone — `fanout clean` removes these"}));
  // Asking for one attempt that is gone is an error naming its folder, where the table above still
  // exits with 0.
  ProcResult gone_one = tv({"fanout", "diff", id, "2"});
  EXPECT_EQ(gone_one.err, fmt::format("error: attempt 2 worktree is gone ({}/2) — `fanout clean` removes these\n",
                                      runFolder(id)));
}

}  // namespace
}  // namespace tv
