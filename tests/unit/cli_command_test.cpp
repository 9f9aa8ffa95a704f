/*
 * Drives the command tree through execute with in-memory streams and judges it by the returned
 * error, the text on the output stream and what the run steps recorded. Argument rules and flag
 * forms are tables that build a new tree per row, so rows cannot affect one another. Routing, help
 * and completion use a Tree fixture whose lambdas write into its own fields. Those fields persist
 * between calls on one Tree: the run count adds up, and recorded arguments stay until the next
 * recording, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "support/assert_ok.h"

namespace tv::cli {
namespace {

// Carries the returned error and the normal output of one call. The error stream has no field
// because runTree already requires it to be empty.
struct RunOutput {
  Error err;
  std::string out;
};

// Gives the command an empty input stream. The check on the error stream is non-fatal, so the
// caller still receives the result, and the tree is taken by reference so that a test can run it
// several times.
RunOutput runTree(Command& root, const std::vector<std::string>& words) {
  std::istringstream in;
  std::ostringstream out, err;
  Error e = execute(root, background(), words, in, out, err);
  EXPECT_EQ(err.str(), "") << "the tree never prints errors itself";
  return {e, out.str()};
}

// A small tree shaped like the real one: a leaf with flags and a completion
// function, a group with children, a hidden command and an alias.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("tellvane", "Root help");
  // Non-owning: it points into the tree held by root and is valid as long as that tree.
  Command* spawn = nullptr;
  // Positional words from the last run of spawn or list. The run steps of the root and of
  // update-apply raise the counter but leave this untouched.
  std::vector<std::string> ran_args;
  int runs = 0;
  // What the spawn completer was last handed. It keeps its old value when a later completion does
  // not reach that function.
  std::vector<std::string> completer_args;
  std::string completer_prefix;

  // The lambdas below capture this, so a Tree has to stay at one address; after a move they would
  // still write into the old object.
  Tree() {
    root->setVersion("v9.8.7");
    root->run = [this](Invocation&) {
      ++runs;
      return Error();
    };
    auto s = std::make_unique<Command>("spawn <project>", "Spawn an agent session in a project");
    s->args = exactArgs(1);
    s->addText("agent", "claude-code", "agent profile").shortForm('a');
    s->addText("cwd", "", "working folder");
    // Shares the prefix --a with the agent flag, so the help and completion checks can tell that a
    // hidden flag is left out of both.
    s->addText("agent-secret", "", "not shown").hide();
    // Ignores the prefix when choosing candidates. Completing "al" therefore returns beta as well
    // as alpha, which shows that the tree passes a command's candidates on without filtering them.
    s->complete = [this](const Command&, const std::vector<std::string>& args, std::string_view prefix) {
      completer_args = args;
      completer_prefix = std::string(prefix);
      Completion c;
      // A tab separates the candidate from its description. Once a project has been given, args is
      // not empty and no candidates are offered.
      if (args.empty()) c.candidates = {"alpha\t/src/alpha", "beta\t/src/beta"};
      return c;
    };
    s->run = [this](Invocation& inv) {
      ++runs;
      ran_args = inv.args;
      return Error();
    };
    // The address comes from the reference that add returns, because s is empty after the move.
    spawn = &root->add(std::move(s));

    auto grp = std::make_unique<Command>("fanout", "Fan-out runs");
    auto list = std::make_unique<Command>("list [run-id]", "List fan-out runs");
    list->aliases = {"ls"};
    list->args = maximumArgs(1);
    list->addBool("json", "print JSON");
    list->run = [this](Invocation& inv) {
      ++runs;
      ran_args = inv.args;
      // Appending the flag's value lets a single vector comparison cover both the positional words
      // and the flag.
      ran_args.push_back(inv.boolValue("json") ? "json" : "text");
      return Error();
    };
    grp->add(std::move(list));
    root->add(std::move(grp));

    auto secret = std::make_unique<Command>("update-apply", "Internal: finish a self-update by swapping the binary");
    secret->hidden = true;
    // Both flags are required, and the error for missing ones lists them in this order of
    // declaration.
    secret->addText("target", "", "target").require();
    secret->addText("staged", "", "staged").require();
    secret->run = [this](Invocation&) {
      ++runs;
      return Error();
    };
    root->add(std::move(secret));
  }
};

TEST(CliArgs, CountRulesUseTheParserTexts) {
  // An empty want means the rule accepts the count, and the run step must then have been reached.
  struct Case {
    ArgRule rule;
    int given;
    std::string want;
  } cases[] = {
      {noArgs(), 0, ""},
      {noArgs(), 2, R"(unknown command "a0" for "tellvane leaf")"},
      {exactArgs(1), 1, ""},
      {exactArgs(1), 0, "accepts 1 arg(s), received 0"},
      {exactArgs(2), 3, "accepts 2 arg(s), received 3"},
      {minimumArgs(1), 0, "requires at least 1 arg(s), only received 0"},
      {minimumArgs(2), 5, ""},
      {maximumArgs(1), 2, "accepts at most 1 arg(s), received 2"},
      {maximumArgs(1), 0, ""},
      {rangeArgs(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {rangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {rangeArgs(1, 2), 2, ""},
      {arbitraryArgs(), 7, ""},
  };
  for (const auto& c : cases) {
    Command root("tellvane");
    auto leaf = std::make_unique<Command>("leaf");
    leaf->args = c.rule;
    bool ran = false;
    leaf->run = [&](Invocation&) {
      ran = true;
      return Error();
    };
    root.add(std::move(leaf));
    std::vector<std::string> words{"leaf"};
    // Words are numbered from a0, so given = 2 yields a0 and a1, and the noArgs message names the
    // first of them.
    for (int i = 0; i < c.given; ++i) words.push_back("a" + std::to_string(i));
    RunOutput r = runTree(root, words);
    EXPECT_EQ(r.err.message(), c.want) << c.given << " args";
    // The run step must run exactly when no error is expected, so a rule that reported its error
    // after running would fail here.
    EXPECT_EQ(ran, c.want.empty());
    EXPECT_EQ(r.out, "") << "no usage text on failure";
  }
}

// The root has a run step and fanout has none, yet both refuse an unknown word instead of running
// or printing help. The message names the path down to the command that could not match the word.
TEST(CliArgs, UnknownCommandsAtRootAndInGroups) {
  Tree t;
  EXPECT_EQ(runTree(*t.root, {"bogus"}).err.message(), R"(unknown command "bogus" for "tellvane")");
  EXPECT_EQ(runTree(*t.root, {"fanout", "bogus"}).err.message(), R"(unknown command "bogus" for "tellvane fanout")");
  EXPECT_EQ(t.runs, 0);
}

// Serves both as a table row and as the holder of what the run step saw. The defaults equal those
// of the leaf's flags, so a row spells out just what differs. Rows are filled by position, so a
// new field belongs at the end.
struct FlagCase {
  std::vector<std::string> words;
  std::string want_err = "";
  std::vector<std::string> want_args = {};
  std::string agent = "claude-code";
  int64_t n = 0;
  bool force = false;
  std::vector<std::string> member = {};
  std::vector<std::string> output = {};
};

TEST(CliFlags, FormsValuesAndErrors) {
  // Some rows sit close to a boundary. "--agent=" sets an empty text rather than keeping the
  // default. In "-fa x" the boolean f takes no value, so a follows in the same word and takes x. A
  // lone "-" is a positional word, but it is also accepted as a flag value. After "--" even "-f"
  // is positional.
  const FlagCase cases[] = {
      {{}, "", {}},
      {{"--agent", "codex", "p"}, "", {"p"}, "codex"},
      {{"--agent=codex"}, "", {}, "codex"},
      {{"--agent="}, "", {}, ""},
      {{"-a", "codex"}, "", {}, "codex"},
      {{"-acodex"}, "", {}, "codex"},
      {{"-a=codex"}, "", {}, "codex"},
      {{"-fa", "x"}, "", {}, "x", 0, true},
      {{"--force"}, "", {}, "claude-code", 0, true},
      {{"--force=false"}, "", {}, "claude-code", 0, false},
      {{"p", "--n", "3", "q"}, "", {"p", "q"}, "claude-code", 3},
      {{"--n=-4"}, "", {}, "claude-code", -4},
      {{"--", "--agent", "x", "-f"}, "", {"--agent", "x", "-f"}},
      {{"-"}, "", {"-"}},
      {{"--agent", "-"}, "", {}, "-"},
      {{"--member", "a,b", "--member", "c"}, "", {}, "claude-code", 0, false, {"a", "b", "c"}},
      {{"--output", "a,b", "--output", "c"}, "", {}, "claude-code", 0, false, {}, {"a,b", "c"}},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-fx"}, "unknown shorthand flag: 'x' in -fx"},
      {{"--agent"}, "flag needs an argument: --agent"},
      {{"-a"}, "flag needs an argument: 'a' in -a"},
      {{"--n", "abc"}, R"(invalid argument "abc" for "--n" flag: want an integer)"},
      {{"--force=maybe"}, R"(invalid argument "maybe" for "-f, --force" flag: want true or false)"},
  };
  for (const auto& c : cases) {
    Command root("tellvane");
    Command& leaf = root.add(std::make_unique<Command>("leaf"));
    leaf.args = arbitraryArgs();
    leaf.addText("agent", "claude-code", "agent").shortForm('a');
    leaf.addInt("n", 0, "count");
    leaf.addBool("force", "force").shortForm('f');
    // The last argument decides about commas: with true, "a,b" followed by "c" gives a, b, c; with
    // false, as for output, it gives "a,b" and "c".
    leaf.addList("member", "members", true);
    leaf.addList("output", "outputs", false);
    // Compared with null after the call and never dereferenced there, so the invocation need not
    // outlive execute.
    Invocation* seen = nullptr;
    FlagCase got;
    leaf.run = [&](Invocation& inv) {
      seen = &inv;
      // The actual positional words are stored in want_args, since the row type is reused for the
      // result.
      got.want_args = inv.args;
      got.agent = inv.textValue("agent");
      got.n = inv.intValue("n");
      got.force = inv.boolValue("force");
      got.member = inv.listValue("member");
      got.output = inv.listValue("output");
      return Error();
    };
    std::vector<std::string> words{"leaf"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunOutput r = runTree(root, words);
    std::string label = joinStrings(c.words, " ");
    EXPECT_EQ(r.err.message(), c.want_err) << label;
    if (!c.want_err.empty()) {
      // A flag error must stop the command before its run step. The value checks are skipped
      // because got then still holds its defaults.
      EXPECT_EQ(seen, nullptr) << label;
      continue;
    }
    EXPECT_EQ(got.want_args, c.want_args) << label;
    EXPECT_EQ(got.agent, c.agent) << label;
    EXPECT_EQ(got.n, c.n) << label;
    EXPECT_EQ(got.force, c.force) << label;
    EXPECT_EQ(got.member, c.member) << label;
    EXPECT_EQ(got.output, c.output) << label;
  }
}

// The counter stays at 0 through both refused calls, so the 1 at the end belongs to the complete
// call alone.
TEST(CliFlags, RequiredFlagsAndChangedMarks) {
  Tree t;
  EXPECT_EQ(runTree(*t.root, {"update-apply"}).err.message(), R"(required flag(s) "target", "staged" not set)");
  EXPECT_EQ(runTree(*t.root, {"update-apply", "--target", "x"}).err.message(), R"(required flag(s) "staged" not set)");
  EXPECT_EQ(t.runs, 0);
  EXPECT_OK(runTree(*t.root, {"update-apply", "--target", "x", "--staged=y"}).err);
  EXPECT_EQ(t.runs, 1);
}

TEST(CliTree, RoutesThroughGroupsAliasesAndFlagsBeforeNames) {
  Tree t;
  // The value codex belongs to --agent, which leaves proj as the single positional word. The
  // assertion is fatal because ran_args would otherwise hold nothing from this run.
  ASSERT_OK(runTree(*t.root, {"spawn", "--agent", "codex", "proj"}).err);
  EXPECT_EQ(t.ran_args, std::vector<std::string>{"proj"});
  ASSERT_OK(runTree(*t.root, {"fanout", "ls", "--json", "r1"}).err);
  // The extra parentheses keep the macro from splitting the initializer at its comma.
  EXPECT_EQ(t.ran_args, (std::vector<std::string>{"r1", "json"}));
  ASSERT_OK(runTree(*t.root, {"fanout", "list"}).err);
  EXPECT_EQ(t.ran_args, (std::vector<std::string>{"text"})) << "flag values from an earlier run do not stay";
  EXPECT_EQ(runTree(*t.root, {"fanout", "list", "a", "b"}).err.message(), "accepts at most 1 arg(s), received 2");
  // A group without a run step prints its help and succeeds.
  RunOutput g = runTree(*t.root, {"fanout"});
  EXPECT_OK(g.err);
  EXPECT_NE(g.out.find("Available Commands:\n  list"), std::string::npos) << g.out;
}

TEST(CliTree, RunErrorsComeBackUnchanged) {
  const Error sentinel = Error::sentinel("boom");
  Command root("tellvane");
  // With no words given, control reaches the root's own run step. The sentinel must still be found
  // through the wrapping, not just by its text.
  root.run = [&](Invocation& inv) {
    EXPECT_TRUE(inv.ctx);
    return wrap(sentinel, "work");
  };
  RunOutput r = runTree(root, {});
  EXPECT_EQ(r.err.message(), "work: boom");
  EXPECT_TRUE(r.err.is(sentinel));
}

TEST(CliHelp, VersionHelpFlagAndHelpCommand) {
  Tree t;
  RunOutput v = runTree(*t.root, {"--version"});
  EXPECT_OK(v.err);
  EXPECT_EQ(v.out, "tellvane version v9.8.7\n");
  EXPECT_EQ(runTree(*t.root, {"-v"}).out, "tellvane version v9.8.7\n");

  // Compared as a whole, so spacing counts too. An empty default, as for cwd, prints no default
  // note, and the help flag appears although spawn never declares it.
  const std::string spawn_help =
      "Spawn an agent session in a project\n"
      "\n"
      "Usage:\n"
      "  tellvane spawn <project> [flags]\n"
      "\n"
      "Flags:\n"
      "  -a, --agent string   agent profile (default \"claude-code\")\n"
      "      --cwd string     working folder\n"
      "  -h, --help           help for spawn\n";
  EXPECT_EQ(runTree(*t.root, {"spawn", "--help"}).out, spawn_help);
  EXPECT_EQ(runTree(*t.root, {"spawn", "-h", "extra", "args"}).out, spawn_help) << "help wins over argument checks";
  EXPECT_EQ(runTree(*t.root, {"help", "spawn"}).out, spawn_help);
  EXPECT_EQ(t.runs, 0);

  std::string root_help = runTree(*t.root, {"help"}).out;
  EXPECT_EQ(root_help, runTree(*t.root, {"--help"}).out);
  EXPECT_TRUE(root_help.starts_with("Root help\n\nUsage:\n  tellvane [flags]\n  tellvane [command]\n\n"));
  // The surrounding spaces tie the match to a row of the command list, not to a mention elsewhere
  // in the text.
  EXPECT_NE(root_help.find("  completion  "), std::string::npos);
  EXPECT_NE(root_help.find("  help        Help about any command\n"), std::string::npos);
  EXPECT_NE(root_help.find("  -v, --version   version for tellvane\n"), std::string::npos);
  EXPECT_EQ(root_help.find("update-apply"), std::string::npos) << "hidden commands are not listed";
  EXPECT_EQ(root_help.find("__complete"), std::string::npos);
  EXPECT_TRUE(root_help.ends_with("Use \"tellvane [command] --help\" for more information about a command.\n"));

  EXPECT_NE(runTree(*t.root, {"fanout", "list", "--help"}).out.find("Aliases:\n  list, ls\n"), std::string::npos);
  EXPECT_EQ(runTree(*t.root, {"help", "bogus"}).err.message(), R"(unknown help topic "bogus")");
}

TEST(CliCompletion, RequestProtocol) {
  Tree t;
  // The last word is the one being completed, and an empty one asks for everything at that
  // position. The answer is a line per candidate followed by a line with a colon and a number; the
  // checks below tie 4 to no file names and 0 to leaving the choice to the shell.
  auto complete = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "__complete");
    RunOutput r = runTree(*t.root, words);
    EXPECT_OK(r.err);
    return r.out;
  };
  EXPECT_EQ(complete({""}),
            "completion\tGenerate the autocompletion script for the specified shell\n"
            "fanout\tFan-out runs\n"
            "help\tHelp about any command\n"
            "spawn\tSpawn an agent session in a project\n"
            ":4\n");
  EXPECT_EQ(complete({"sp"}), "spawn\tSpawn an agent session in a project\n:4\n");
  EXPECT_EQ(complete({"zz"}), ":4\n") << "no candidates still forbids file names";
  EXPECT_EQ(complete({"fanout", ""}), "list\tList fan-out runs\n:4\n");
  EXPECT_EQ(complete({"help", "sp"}), "spawn\tSpawn an agent session in a project\n:4\n");

  // The command's own function sees the positional words and the prefix, with flags removed.
  EXPECT_EQ(complete({"spawn", "--agent", "codex", "al"}), "alpha\t/src/alpha\nbeta\t/src/beta\n:4\n");
  // Empty because codex was consumed as the flag's value and al is the prefix, not an earlier
  // argument.
  EXPECT_TRUE(t.completer_args.empty());
  EXPECT_EQ(t.completer_prefix, "al");
  EXPECT_EQ(complete({"spawn", "alpha", ""}), ":4\n");
  EXPECT_EQ(t.completer_args, std::vector<std::string>{"alpha"});

  EXPECT_EQ(complete({"spawn", "--a"}), "--agent\tagent profile\n:4\n");
  EXPECT_EQ(complete({"spawn", "--agent", ""}), ":0\n") << "a flag value without a completer leaves it to the shell";
  EXPECT_EQ(complete({"completion", "b"}), "bash\tGenerate the autocompletion script for bash\n:4\n");
  EXPECT_EQ(t.runs, 0) << "completion never runs a command";
}

TEST(CliCompletion, ScriptsCallTheRequestCommand) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    std::string script = completionScript(shell, "tellvane");
    EXPECT_NE(script.find("__complete"), std::string::npos) << shell;
    // A leftover marker would mean the program name was not filled into the script template.
    EXPECT_EQ(script.find("@PROG@"), std::string::npos) << shell;
    EXPECT_NE(script.find("tellvane"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace tv::cli
