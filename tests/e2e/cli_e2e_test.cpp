/*
 * Runs the binary as a child process for command lines that need no project or session: version,
 * help, licences, mistakes and shell completion. Each test takes its options from opt(), which
 * points the binary at a temporary home, and compares exit code, standard output and standard
 * error. Completion is tested from both ends, by sourcing the generated script in bash and by
 * making the underlying request directly.
 */
#include <gtest/gtest.h>

#include "support/proc_helpers.h"

namespace tv::test {
namespace {

// A home of its own for every run, so that nothing touches the user's.
struct CliRun : ::testing::Test {
  // gtest builds a new fixture for each test, so tests do not share a home, but runs within one
  // test do.
  TempDir home;
  ProcOptions opt() const {
    ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home.path()};
    // Values inherited from the caller's environment would change what the commands do. The
    // schedule helper test sets one of these names again, so it relies on set_env taking
    // precedence over unset_env.
    o.unset_env = {"TELLVANE_PORT", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1", "TELLVANE_NEW_CONSOLE_STDIO"};
    return o;
  }
};

TEST_F(CliRun, VersionAndHelp) {
  ProcResult v = runTellvane({"--version"}, opt());
  EXPECT_EQ(v.exit_code, 0) << v.err;
  // TV_VERSION is a macro fixed when the test is compiled, so test and binary must be built with
  // the same value.
  EXPECT_EQ(v.out, std::string("tellvane version ") + TV_VERSION + "\n");
  EXPECT_EQ(v.err, "");

  ProcResult h = runTellvane({"help"}, opt());
  EXPECT_EQ(h.exit_code, 0) << h.err;
  EXPECT_TRUE(h.out.starts_with("Orchestrate AI coding agents in persistent PTY sessions\n\nUsage:\n  tellvane [flags]\n"))
      << h.out;
  EXPECT_NE(h.out.find("  licenses    Print the third-party license notices embedded in this binary\n"), std::string::npos);
  EXPECT_EQ(h.err, "");

  // The bare command is the app, whose first step is the installation: here
  // it stops there, on a HOME it cannot use, before any daemon.
  ProcOptions bad = opt();
  bad.set_env.push_back("HOME=relative/home");
  ProcResult bare = runTellvane({}, bad);
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_EQ(bare.err, "error: resolve LocalAppData known folder: path \"relative/home/.local\" is not absolute\n");
  EXPECT_EQ(bare.out, "");
}

TEST_F(CliRun, LicensesIsTheAssetByteForByte) {
  ProcResult r = runTellvane({"licenses"}, opt());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string asset = readFile(std::string(TV_SOURCE_DIR) + "/assets/licenses.md");
  // Without a lower bound, an asset that reads as empty would match empty output.
  ASSERT_GT(asset.size(), 10000u);
  // EXPECT_TRUE keeps a mismatch from dumping both long texts; the sizes are printed instead.
  EXPECT_TRUE(r.out == asset) << "output differs from assets/licenses.md (" << r.out.size() << " vs " << asset.size()
                              << " bytes)";
  EXPECT_NE(asset.find("\r\n"), std::string::npos);
  // If the first LF is at 20, the first CR LF must start at 19. A bare LF before it would break
  // the equation.
  EXPECT_EQ(asset.find("\n", 0) - 1, asset.find("\r\n", 0)) << "line ends are CR LF";
}

TEST_F(CliRun, BadCommandLinesPrintOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"bogus"}, "error: unknown command \"bogus\" for \"tellvane\"\n"},
      {{"licenses", "extra"}, "error: unknown command \"extra\" for \"tellvane licenses\"\n"},
      {{"--nope"}, "error: unknown flag: --nope\n"},
      {{"completion", "powershell"}, "error: unknown command \"powershell\" for \"tellvane completion\"\n"},
  };
  // The rows cover an unknown command, a surplus argument, an unknown flag and an unsupported
  // shell.
  for (const auto& c : cases) {
    ProcResult r = runTellvane(c.args, opt());
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "") << "no usage text";
  }
}

TEST_F(CliRun, ScheduleHelperValuesOtherThanOneRunTheCommandLine) {
  // "11" would catch a test for a leading 1, and "true" one that accepts any truthy word.
  for (const char* v : {"true", "11"}) {
    ProcOptions o = opt();
    o.set_env.push_back(std::string("TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=") + v);
    ProcResult r = runTellvane({"--version"}, o);
    EXPECT_EQ(r.exit_code, 0) << v;
    EXPECT_EQ(r.out, std::string("tellvane version ") + TV_VERSION + "\n") << v;
  }
}

TEST_F(CliRun, BashCompletionScriptCompletesThroughTheBinary) {
  ProcResult script = runTellvane({"completion", "bash"}, opt());
  ASSERT_EQ(script.exit_code, 0) << script.err;
  std::string path = home.join("tellvane.bash");
  writeFile(path, script.out);
  // With -n bash only parses the script and runs nothing.
  ProcResult syntax = runProcess({"bash", "-n", path}, opt());
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;

  // Drive the completion function the way bash does after "tellvane li<TAB>".
  std::string drive = "source '" + path + "'\n" +
                      "COMP_WORDS=('" + tellvaneBinary() + "' li); COMP_CWORD=1\n"
                      "__tellvane_complete\n"
                      "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                      "COMP_WORDS=('" + tellvaneBinary() + "' licenses ''); COMP_CWORD=2\n"
                      "__tellvane_complete\n"
                      "echo \"after-licenses=${#COMPREPLY[@]}\"\n";
  // COMP_WORDS[0] is the command and COMP_CWORD the index of the word being completed. The first
  // call completes "li" at index 1 and prints its single match; the second completes an empty word
  // at index 2, after "licenses", and prints how many matches it got, here 0.
  ProcResult r = runProcess({"bash", "-c", drive}, opt());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "licenses\nafter-licenses=0\n") << "no file names after a command that takes no arguments";
}

TEST_F(CliRun, CompletionRequestAnswersWithADirective) {
  ProcResult r = runTellvane({"__complete", "li"}, opt());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A candidate and its description are separated by a tab, and the directive follows on a line of
  // its own after a colon.
  EXPECT_EQ(r.out, "licenses\tPrint the third-party license notices embedded in this binary\n:4\n");
}

}  // namespace
}  // namespace tv::test
