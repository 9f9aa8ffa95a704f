// The catalogue's data, the marker grammar, Status, the program-path checks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/catalogue.h"
#include "agentsetup/markers.h"
#include "agentsetup/native.h"
#include "support/proc_helpers.h"

namespace tv::agentsetup {
namespace {

// Pins the catalogue as data: order, recipes for each system, and that each call hands out its own
// copy.
TEST(AgentCatalogue, EntriesRecipesAndIndependence) {
  auto cat = Catalogue();
  std::vector<std::string> ids;
  for (const auto& e : cat) ids.push_back(e.ID);
  // The indexes used below rest on this order: 0 claude-code, 1 codex, 2 hermes, 3 opencode, 4
  // yarrowgate. A new entry in the middle shifts them, and the Linux table's i values too.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "hermes", "opencode", "yarrowgate"}));
  EXPECT_EQ(cat[4].Binary, "tellvane");
  EXPECT_TRUE(cat[3].Native.empty());
  EXPECT_TRUE(cat[4].Native.empty());
  for (const auto& e : cat) EXPECT_FALSE(e.Native.contains("darwin")) << e.ID;

  // Windows recipes are data: winget's twelve install and nine uninstall
  // arguments, the Claude folder first.
  const auto& cw = cat[0].Native.at("windows");
  EXPECT_EQ(cw.SearchDirs.size(), 5u);
  // The ${...} names are still unexpanded in the catalogue; replacing them is not part of building
  // it.
  EXPECT_EQ(cw.SearchDirs[0], "${USERPROFILE}\\.local\\bin");
  EXPECT_EQ(cw.Install.Args.size(), 12u);
  EXPECT_EQ(cw.Install.Args[2], "Anthropic.ClaudeCode");
  EXPECT_EQ(cw.Uninstall.Args.size(), 9u);
  EXPECT_EQ(cat[1].Native.at("windows").SearchDirs[0],
            "${LOCALAPPDATA}\\Microsoft\\WinGet\\Packages\\OpenAI.Codex_Microsoft.Winget.Source_8wekyb3d8bbwe");
  const auto& hw = cat[2].Native.at("windows");
  EXPECT_EQ(hw.Uninstall.Program, "powershell");
  EXPECT_EQ(hw.Uninstall.Args.size(), 10u);
  EXPECT_EQ(hw.InstallScriptArgs, (std::vector<std::string>{"-NonInteractive", "-SkipSetup"}));
  EXPECT_TRUE(hw.InstallScriptURL.ends_with("/install.ps1"));

  // Linux: scripts, /bin/rm, the user's bin first and npm's last.
  struct Want {
    // Index into cat, not an id.
    size_t i;
    std::string path;
    // Expected lists, compared in full and in order. remove holds just the paths, without the
    // options that precede them in the rm arguments.
    std::vector<std::string> dirs, remove, env;
  };
  for (const auto& w : std::vector<Want>{
           {0, "/install.sh", {"${HOME}/.local/bin", "${HOME}/.claude/local", "${NPM_CONFIG_PREFIX}/bin"},
            {"${HOME}/.local/bin/claude", "${HOME}/.local/share/claude"}, {}},
           {1, "/codex/install.sh", {"${HOME}/.local/bin", "${NPM_CONFIG_PREFIX}/bin"},
            {"${HOME}/.local/bin/codex", "${HOME}/.local/bin/codex-code-mode-host", "${HOME}/.codex/packages/standalone"},
            {"CODEX_NON_INTERACTIVE=1"}},
           {2, "/install.sh",
            {"${HOME}/.local/bin", "${HERMES_HOME}/hermes-agent/venv/bin", "${HOME}/.hermes/hermes-agent/venv/bin",
             "${NPM_CONFIG_PREFIX}/bin"},
            // The program only: ${HOME}/.hermes keeps the conversations.
            {"${HOME}/.local/bin/hermes", "${HOME}/.local/bin/hermes-acp", "${HOME}/.local/bin/hermes-agent",
             "${HOME}/.hermes/hermes-agent"},
            {}}}) {
    const auto& r = cat[w.i].Native.at("linux");
    // Fixes the scheme and the end of the path only; the host between them is not checked.
    EXPECT_TRUE(r.InstallScriptURL.starts_with("https://") && r.InstallScriptURL.ends_with(w.path)) << w.i;
    EXPECT_EQ(r.SearchDirs, w.dirs) << w.i;
    EXPECT_EQ(r.Uninstall.Program, "/bin/rm");
    // The "--" ends rm's options, so whatever follows is taken as a path even if it starts with a
    // dash.
    std::vector<std::string> args{"-rf", "--"};
    args.insert(args.end(), w.remove.begin(), w.remove.end());
    EXPECT_EQ(r.Uninstall.Args, args) << w.i;
    EXPECT_EQ(r.InstallEnv, w.env) << w.i;
    EXPECT_EQ(r.VerifyArgs, std::vector<std::string>{"--version"});
  }

  // Changes this copy alone. If entries shared their recipes, the fresh catalogue on the next line
  // would show "changed" as well.
  cat[0].Native["linux"].VerifyArgs.push_back("changed");
  EXPECT_EQ(Catalogue()[0].Native.at("linux").VerifyArgs, std::vector<std::string>{"--version"});

  // The match is exact and case-sensitive: "opencode" is a system agent, "OpenCode" is not.
  for (auto [id, sys] : std::vector<std::pair<std::string, bool>>{
           {"opencode", true}, {"yarrowgate", true}, {"claude-code", false}, {"OpenCode", false}, {"", false}})
    EXPECT_EQ(IsSystem(id), sys) << id;
}

// The callbacks record each question under a prefix, s:, e: or r:, so the test can check what was
// asked as well as the resulting rows.
TEST(AgentCatalogue, RowsLockSystemAgentsAndAskEveryCallback) {
  std::vector<std::string> asked;
  // Resolves just the binary name of entry 4, which makes that the one row that can count as
  // installed.
  auto look = [](const std::string& n) -> Result<std::string> {
    if (n == "tellvane") return std::string("/usr/bin/tellvane");
    return fail(Error("not found"));
  };
  auto rows = Rows(look, [&](const std::string& id) { asked.push_back("s:" + id); return true; },
                   [&](const std::string& id) { asked.push_back("e:" + id); return false; },
                   [&](const std::string& id) { asked.push_back("r:" + id); return id == "codex"; });
  ASSERT_EQ(rows.size(), 5u);
  // Enabled although the e: callback answers false to everything: a system agent is locked on, and
  // its answer does not come from the callback.
  EXPECT_TRUE(rows[4].Enabled && rows[4].Locked && rows[4].Installed);
  EXPECT_EQ(rows[4].Path, "/usr/bin/tellvane");
  // One check for three flags; it passes only if all of them are false.
  EXPECT_FALSE(rows[0].Enabled || rows[0].Locked || rows[0].Installed);
  EXPECT_TRUE(rows[1].CanResume);
  // The enabled question is skipped for a system agent but put exactly once for an ordinary one
  // such as hermes.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "e:opencode"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "e:hermes"), 1);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](auto& a) { return a.starts_with("s:"); }), 5);
  EXPECT_EQ(Installed(look, ""), (std::pair<std::string, bool>{"", false}));
}

// A plan marker line with n steps of equal length. Changing sec alone yields a different plan with
// the same number of steps, which the restart check below uses.
std::string planLine(int n, int sec = 10) {
  nlohmann::json arr = nlohmann::json::array();
  for (int i = 0; i < n; ++i) arr.push_back({{"name", "step " + std::to_string(i)}, {"sec", sec}});
  return std::string(kPlanMarker) + arr.dump();
}

TEST(Markers, PlanGrammar) {
  // A plan is capped at 40 steps; the surplus is dropped and the plan stays valid.
  EXPECT_EQ(ParsePlan(planLine(45)).size(), 40u);
  // Three steps go in and two come out. The blank name is dropped, "a\nrest" keeps its first line,
  // and sec is clamped to 1 to 3600, so 0 becomes 1 and 99999 becomes 3600. Key case does not
  // matter.
  Plan p = ParsePlan(R"(TELLVANE_PLAN=[{"name":"  ","sec":5},{"NAME":"a\nrest","Sec":0},{"name":"b","sec":99999}])");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (PlanStep{"a", 1}));
  EXPECT_EQ(p[1], (PlanStep{"b", 3600}));
  // A value of the wrong type voids the whole plan, whereas a blank name costs just its own step.
  EXPECT_TRUE(ParsePlan(R"(TELLVANE_PLAN=[{"name":"a","sec":12.5}])").empty());
  EXPECT_TRUE(ParsePlan(R"(TELLVANE_PLAN=[{"name":1,"sec":1}])").empty());
  EXPECT_EQ(ParsePlan(std::string(90, 'x')).size(), 0u);
  Plan named = ParsePlan(std::string(kPlanMarker) + R"([{"name":")" + std::string(100, 'y') + R"(","sec":1}])");
  // at() throws on an empty plan, where [] would be undefined behaviour.
  EXPECT_EQ(named.at(0).name.size(), 80u);
  // The later valid line wins; a later invalid one leaves the earlier.
  EXPECT_EQ(ParsePlan(planLine(2) + "\n" + planLine(3)).size(), 3u);
  EXPECT_EQ(ParsePlan(planLine(2) + "\nTELLVANE_PLAN=nonsense").size(), 2u);
  EXPECT_EQ(ParsePlan("note: " + planLine(1)).size(), 1u);
}

TEST(Markers, StepsPercentAndApplying) {
  // The highest step wins, not the last one printed.
  EXPECT_EQ(ParseStep("TELLVANE_STEP=1\nTELLVANE_STEP=3\nTELLVANE_STEP=2"), 3);
  // Steps count from 1, so zero, negative and non-numeric values all leave the result at 0.
  EXPECT_EQ(ParseStep("TELLVANE_STEP=0\nTELLVANE_STEP=-1\nTELLVANE_STEP=abc"), 0);

  // The weights add up to 100, so the percentages can be read off directly: two steps done is 10 +
  // 20 = 30. With all steps done the result stops at 99, and counts outside the plan are clamped.
  // The 100 appears only once Status is done.
  Plan p{{"a", 10}, {"b", 20}, {"c", 70}};
  for (auto [done, want] : std::vector<std::pair<int, int>>{{0, 0}, {1, 10}, {2, 30}, {3, 99}, {7, 99}, {-1, 0}})
    EXPECT_EQ(Percent(p, done), want) << done;
  EXPECT_EQ(Percent({}, 3), 0);

  // ApplyMarker takes the plan and count so far and returns the new pair, so each call has to be
  // fed the result of the one before.
  auto st = ApplyMarker(planLine(3), {}, 0);
  st = ApplyMarker("TELLVANE_STEP=2", st.plan, st.done);
  EXPECT_EQ(st.done, 2);
  st = ApplyMarker(planLine(3), st.plan, st.done);  // the same plan again
  EXPECT_EQ(st.done, 2);
  // Step 9 of a three-step plan is clamped to 3.
  st = ApplyMarker("TELLVANE_STEP=9", st.plan, st.done);
  EXPECT_EQ(st.done, 3);
  // Progress does not go backwards: a late report of step 1 leaves the count at 3.
  st = ApplyMarker("TELLVANE_STEP=1", st.plan, st.done);
  EXPECT_EQ(st.done, 3);
  st = ApplyMarker(planLine(3, 11), st.plan, st.done);  // a changed plan restarts
  EXPECT_EQ(st.done, 0);
  // With no plan there is no length to clamp to, so 12 stays 12.
  EXPECT_EQ(ApplyMarker("TELLVANE_STEP=12", {}, 0).done, 12);

  EXPECT_TRUE(IsProgressMarker("  x TELLVANE_STEP=1"));
  EXPECT_FALSE(IsProgressMarker("TELLVANE_BINARY_PATH=/x"));
  // A line holding a progress marker goes entirely, including the "say" in front of it. The path
  // line stays because it is not a progress marker, and the outer white space is trimmed.
  EXPECT_EQ(StripMarkers("  hello\nsay TELLVANE_STEP=1\n" + planLine(1) + "\nTELLVANE_BINARY_PATH=/x\n"),
            "hello\nTELLVANE_BINARY_PATH=/x");
}

TEST(Markers, ReportedPath) {
  struct Case {
    std::string text, path, err;
  };
  // The last non-empty marker decides. An empty one after a good path is ignored, but a bad one
  // after a good path is an error; there is no falling back to "/opt/a". The drive-letter path
  // fails because the test runs under Linux rules.
  for (const auto& c : std::vector<Case>{
           {"TELLVANE_BINARY_PATH=/opt/a/claude\nTELLVANE_BINARY_PATH=\n", "/opt/a/claude", ""},
           {"nothing", "", "agent không in ra dòng TELLVANE_BINARY_PATH=<đường_dẫn>"},
           {"TELLVANE_BINARY_PATH=/opt/a\nTELLVANE_BINARY_PATH=\"/opt/b c\"", "",
            "đường dẫn có khoảng trắng hoặc dấu nháy"},
           {"TELLVANE_BINARY_PATH=bin/claude", "", "không tuyệt đối"},
           {"TELLVANE_BINARY_PATH=C:\\x\\claude.exe", "", "không tuyệt đối"},
       }) {
    auto got = ParseBinaryPath(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got) << c.text;
      // Compares a fragment, so the message may carry more text around it.
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
}

TEST(Markers, FileNamesAndVerifyBinary) {
  Entry claude{"claude-code", "Claude Code", "claude", {}, {}, false};
  EXPECT_EQ(binaryAliasesFor("windows", claude),
            (std::vector<std::string>{"claude", "claude.exe", "claude.cmd", "claude.bat", "claude.ps1"}));
  // Taken from the real catalogue because codex has an extra Windows file name beyond the usual
  // extensions.
  Entry codex = Catalogue()[1];
  EXPECT_EQ(binaryAliasesFor("windows", codex).back(), "codex-x86_64-pc-windows-msvc.exe");
  EXPECT_EQ(binaryAliases(codex), std::vector<std::string>{"codex"});

  test::TempDir t;
  test::writeFile(t.join("claude"), "x");
  test::writeFile(t.join("claude.exe"), "x");
  // A directory with the accepted name, so that it passes the name check and fails on its type.
  std::filesystem::create_directories(t.join("dir/claude"));
  std::filesystem::create_directories(t.join("l"));
  // The link has the accepted name and its target does not; the name check must look at the link's
  // own name.
  std::filesystem::create_symlink(t.join("claude.exe"), t.join("l/claude"));
  std::filesystem::create_directories(t.join("f"));
  // Opening a FIFO for reading blocks until a writer appears, so a check that opened the file
  // instead of looking at its type would hang here.
  ASSERT_EQ(::mkfifo(t.join("f/claude").c_str(), 0600), 0);
  struct Case {
    std::string path, err;
  };
  // The order of the checks shows in the CLAUDE row: no such file was created, yet the expected
  // error is about the name, so the name is judged before the file system is consulted.
  for (const auto& c : std::vector<Case>{
           {t.join("claude"), ""},
           {t.join("l/claude"), ""},  // a link named claude to a file named otherwise
           {"", "đường dẫn rỗng"},
           {t.join("claude.exe"), "không phải binary của agent claude-code (mong đợi một trong [claude])"},
           {t.join("CLAUDE"), "không phải binary"},
           {t.join("dir/claude"), "là thư mục"},
           {t.join("gone/claude"), "không đọc được"},
           {t.join("f/claude"), "không phải tệp thường"},
       }) {
    Error e = VerifyBinary(c.path, claude);
    if (c.err.empty()) {
      EXPECT_TRUE(e.ok()) << c.path << ": " << e.message();
    } else {
      EXPECT_NE(e.message().find(c.err), std::string::npos) << c.path << ": " << e.message();
    }
  }
}

TEST(SetupStatus, LifecycleAndJSON) {
  Status s;
  EXPECT_EQ(snapshotJSON(s.snapshot()).dump(), R"({"state":"idle"})");
  // Run returns after the callback has finished, so the snapshot below can be read without
  // waiting.
  s.Run(background(), [](const Ctx&, const std::function<void(const std::string&)>& progress) -> Result<std::string> {
    progress(planLine(2));
    progress("downloading");
    progress("TELLVANE_STEP=1");
    return std::string("/bin/x");
  });
  auto snap = s.snapshot();
  EXPECT_EQ(snap.State, "done");
  EXPECT_EQ(snap.Percent, 100);
  // Only step 1 was reported; success fills the count up to the plan's two steps and clears the
  // current step text.
  EXPECT_EQ(snap.Done, 2);
  EXPECT_EQ(snap.Path, "/bin/x");
  EXPECT_TRUE(snap.Step.empty());
  // Publishing to a finished Status sets it running again.
  s.publish("TELLVANE_STEP=1");
  EXPECT_EQ(s.snapshot().State, "running");
  s.publish("fetching");
  EXPECT_EQ(s.snapshot().Step, "fetching");
  // An empty error still gives a failed state, with a fixed text. The exact JSON also shows that
  // the step published just before is gone.
  s.Fail(Error());
  EXPECT_EQ(snapshotJSON(s.snapshot()).dump(), R"({"state":"failed","error":"setup failed"})");
  s.Reset();
  EXPECT_EQ(s.snapshot().State, "idle");
}

TEST(SetupStatus, ProcessErrorsAnswerThroughWrapping) {
  // Compared by pointer below: the wrapped error must hand back this very event, so that a caller
  // can wait on it.
  auto pending = std::make_shared<Event>();
  Error pe = wrap(processError(Error(), {pending, false}), "assisted run");
  EXPECT_EQ(PendingSetupProcess(pe), pending);
  EXPECT_FALSE(SetupProcessSettlementUnknown(pe));
  EXPECT_NE(pe.message().find("setup process is not settled"), std::string::npos);
  // The three fields are, in order, whether the assisted fallback may run, whether settlement is
  // unknown, and the process event.
  Error ne = wrap(nativeError(Error("boom"), {false, true, unsettledProcess()}), "probe");
  EXPECT_TRUE(SetupProcessSettlementUnknown(ne));
  // Holds only because unsettledProcess() returns the same event on each call.
  EXPECT_EQ(PendingSetupProcess(ne), unsettledProcess());
  EXPECT_FALSE(AssistedFallbackSafe(ne));
  EXPECT_EQ(nativeError(Error(), {true, false, nullptr}).message(), "native setup failed");
  EXPECT_TRUE(AssistedFallbackSafe(wrap(nativeError(Error("x"), {true, false, nullptr}), "y")));
  // An error without native details does not permit the fallback; permission must be given
  // explicitly.
  EXPECT_FALSE(AssistedFallbackSafe(Error("plain")));
  EXPECT_EQ(PendingSetupProcess(Error("plain")), nullptr);
}

}  // namespace
}  // namespace tv::agentsetup
