// The pieces of the fanout commands that need no daemon: the progress view in
// both modes, numstat lines, line counts of new files, the CHANGED cell, the
// take hint and the JSON of --json.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cmd_fanout.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::cli {
namespace {

// The texts expected further down are built from these patterns: idx 2 gives session 1002, and a
// worktree and branch ending in /2. A change here has to be followed there.
store::RunMember member(int64_t idx, std::string outcome) {
  store::RunMember m;
  m.run_id = "0a1b2c3d";
  m.idx = idx;
  m.sid = std::to_string(1000 + idx);
  m.worktree = "/h/worktrees/0a1b2c3d/" + std::to_string(idx);
  m.branch = "tellvane/0a1b2c3d/" + std::to_string(idx);
  m.outcome = std::move(outcome);
  return m;
}

TEST(FanoutRenderer, LineModePrintsEachMemberOncePerOutcome) {
  std::ostringstream out;
  FanoutRenderer view(out, false);
  view.update({member(1, "pending"), member(2, "pending")});
  // Repeats the same outcomes and must add nothing; the two later updates add one line each, for
  // the member that changed.
  view.update({member(1, "pending"), member(2, "pending")});
  view.update({member(1, "completed"), member(2, "pending")});
  view.update({member(1, "completed"), member(2, "failed")});
  EXPECT_EQ(out.str(),
            "agent 1 (1001): pending\nagent 2 (1002): pending\n"
            "agent 1 (1001): completed\nagent 2 (1002): failed\n");
}

TEST(FanoutRenderer, ConsoleModeRedrawsTheBlockInPlace) {
  std::ostringstream out;
  FanoutRenderer view(out, true);
  view.update({member(1, "pending"), member(2, "pending")});
  // One changed member redraws both lines. The cursor first moves up by the two lines drawn
  // before, and each line ends with an erase to its end so that a longer old text leaves no
  // remains. The first draw has nothing to move over.
  view.update({member(1, "completed"), member(2, "pending")});
  EXPECT_EQ(out.str(),
            "agent 1 (1001): pending\x1b[K\nagent 2 (1002): pending\x1b[K\n"
            "\x1b[2A"
            "agent 1 (1001): completed\x1b[K\nagent 2 (1002): pending\x1b[K\n");
}

TEST(FanoutDiff, ParseNumstat) {
  struct Case {
    std::string line;
    // An empty value means the line is rejected.
    std::optional<NumstatLine> want;
  };
  // A dash in either count turns both into -1. The path is everything after the second tab,
  // further tabs included. A missing second tab, an empty count or a non-number rejects the line.
  const std::vector<Case> cases = {
      {"3\t1\tsrc/a.cpp", NumstatLine{3, 1, "src/a.cpp"}},
      {"0\t0\tempty", NumstatLine{0, 0, "empty"}},
      {"-\t-\timg.png", NumstatLine{-1, -1, "img.png"}},
      {"2\t-\todd", NumstatLine{-1, -1, "odd"}},
      {"1\t2\told => new", NumstatLine{1, 2, "old => new"}},
      {"1\t2\tname\twith tab", NumstatLine{1, 2, "name\twith tab"}},
      {"x\t1\tbad", std::nullopt},
      {"1\t\tbad", std::nullopt},
      {"1\t2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseNumstat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->added, c.want->added) << c.line;
    EXPECT_EQ(got->deleted, c.want->deleted) << c.line;
    EXPECT_EQ(got->path, c.want->path) << c.line;
  }
}

TEST(FanoutDiff, CountLines) {
  test::TempDir tmp;
  // This is 8388608 characters. A line of that length is reported as binary with 0 lines, while
  // the last case uses one character less and is counted normally.
  std::string long_line(8u << 20, 'x');
  std::string late_nul(9000, 'a');
  late_nul += '\0';
  struct Case {
    std::string content;
    int64_t lines;
    bool binary;
  };
  // A last line without a newline still counts, so "a\nb" and "a\nb\n" both give 2. The string
  // with a NUL needs its explicit length, or it would end at the NUL.
  const std::vector<Case> cases = {
      {"", 0, false},
      {"a\nb", 2, false},
      {"a\nb\n", 2, false},
      {"a\r\nb\r\n", 2, false},
      {"\n\n", 2, false},
      {std::string("x\0y", 3), 0, true},
      {late_nul, 1, false},  // the NUL lies beyond the bytes looked at
      {long_line + "\n", 0, true},
      {"short\n" + long_line.substr(1) + "\nend", 3, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The increment happens here, so the number in a failure message is one higher than the index
    // of the case.
    const std::string path = tmp.join("f" + std::to_string(i++));
    test::writeFile(path, c.content);
    LineCount got = countLines(path);
    EXPECT_EQ(got.lines, c.lines) << i;
    EXPECT_EQ(got.binary, c.binary) << i;
  }
  // An unreadable path gives the same result as an empty file, so callers cannot tell the two
  // apart from it.
  LineCount missing = countLines(tmp.join("missing"));
  EXPECT_EQ(missing.lines, 0);
  EXPECT_FALSE(missing.binary);
}

TEST(FanoutDiff, ChangedSummary) {
  struct Case {
    std::vector<std::string> changed, added;
    std::string want;
  };
  // Changed files come before new ones, and at most three names are shown. With six files the
  // first three appear and the rest become "+3 more".
  const std::vector<Case> cases = {
      {{}, {}, "—"},
      {{"a"}, {}, "a"},
      {{}, {"n1", "n2"}, "n1, n2"},
      {{"a", "b"}, {"n"}, "a, b, n"},
      {{"a", "b", "c"}, {"d", "e", "f"}, "a, b, c, +3 more"},
  };
  for (const Case& c : cases) {
    AttemptStat st;
    st.changed = c.changed;
    st.new_files = c.added;
    EXPECT_EQ(changedSummary(st), c.want);
  }
}

store::Run twoMemberRun() {
  store::Run run;
  run.id = "0a1b2c3d";
  run.project = "demo";
  run.members = {member(1, "failed"), member(2, "completed")};
  return run;
}

TEST(FanoutDiff, TakeHintNamesTheFirstAttemptWithChanges) {
  std::vector<AttemptStat> stats(2);
  stats[0].idx = 1;
  stats[0].err = "worktree is gone — `fanout clean` removes these";
  stats[0].files = 4;  // an attempt that could not be measured never qualifies
  stats[1].idx = 2;
  // One new file is enough to qualify, although files is still 0. The stats carry no path here, so
  // the worktree and branch in the hint come from the run's member 2.
  stats[1].new_files = {"only-new.txt"};

  std::ostringstream with_path;
  printTakeHint(with_path, stats, "/src/demo", twoMemberRun());
  EXPECT_EQ(with_path.str(),
            "\nTo take an attempt — e.g. attempt 2 — commit it first, since the agent did not:\n"
            "    git -C /h/worktrees/0a1b2c3d/2 add -A\n"
            "    git -C /h/worktrees/0a1b2c3d/2 commit -m \"fanout 0a1b2c3d attempt 2\"\n"
            "    git -C /src/demo merge tellvane/0a1b2c3d/2\n"
            "\nNote: `tellvane fanout clean 0a1b2c3d` deletes these worktrees AND their branches.\n"
            "Take what you want first — afterwards the work is only in the reflog.\n");

  std::ostringstream without_path;
  // Without a project path the merge line cannot name a folder, so the reader is told to run it
  // from their own checkout.
  printTakeHint(without_path, stats, "", twoMemberRun());
  EXPECT_NE(without_path.str().find("    # then, from your own checkout of this repo:\n"
                                    "    git merge tellvane/0a1b2c3d/2\n"),
            std::string::npos)
      << without_path.str();

  std::ostringstream nothing;
  // Now attempt 1 has an error and attempt 2 has no changes, so not even the heading is printed.
  stats[1].new_files.clear();
  printTakeHint(nothing, stats, "/src/demo", twoMemberRun());
  EXPECT_EQ(nothing.str(), "");
}

TEST(FanoutDiff, JsonKeepsKeyOrderAndEmptyLists) {
  std::vector<AttemptStat> stats(2);
  stats[0].idx = 1;
  stats[0].outcome = "completed";
  stats[1].idx = 2;
  stats[1].outcome = "failed";
  stats[1].err = "no worktree recorded for this attempt";
  const std::string text = attemptsJSON(stats);
  EXPECT_EQ(text.back(), '\n');
  // The ordered type keeps the keys as they stand in the text; the plain json type would sort them
  // and hide a change of order. An attempt without an error has no error key at all.
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(j[0].dump(),
            R"({"idx":1,"outcome":"completed","files":0,"insertions":0,"deletions":0,"changed":[],"new_files":[],)"
            R"("new_lines":0,"binary":0})");
  EXPECT_EQ(j[1]["error"], "no worktree recorded for this attempt");
  EXPECT_EQ(attemptsJSON({}), "[]\n");
}

}  // namespace
}  // namespace tv::cli
