/*
 * Drives the command-line binary end to end as child processes in a temporary home and checks exit
 * codes and exact output text. Most tests register a project, spawn a session in it and then send,
 * list or stop, because each command names what an earlier one created. The session id is parsed
 * from the spawn message and handed to the later commands, and waitStatus polls the session list
 * until the session is ready for the next step. Where two commands must overlap, one runs in
 * std::async while the test thread issues the other.
 */
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <re2/re2.h>

#include "e2e/cli_cmd_fixture.h"

namespace tv::test {
namespace {

using namespace std::chrono_literals;

// Three ways to give no text: blanks as the argument, "-" with only whitespace on standard input,
// and no prompt argument with empty input. Each must end in the same line.
TEST_F(CliCmd, SendRefusesAnEmptyPromptBeforeContactingTheDaemon) {
  const std::string line = "error: empty prompt (pass text as arguments or pipe via stdin)\n";
  ProcResult spaces = tv({"send", "1234", "   "});
  EXPECT_EQ(spaces.exit_code, 1);
  EXPECT_EQ(spaces.err, line);
  ProcResult dash = tv({"send", "1234", "-"}, " \n\t");
  EXPECT_EQ(dash.err, line);
  ProcResult none = tv({"send", "1234"});
  EXPECT_EQ(none.err, line);
  // This check comes last so that one look for the log covers all three commands.
  EXPECT_FALSE(logExists()) << "no daemon was started for an empty prompt";
}

// Waits until the session reports one of `statuses` (30 s at most).
std::string waitStatus(CliCmd& t, const std::string& sid, std::initializer_list<const char*> statuses) {
  // On timeout the last status seen is returned, not an error; the empty string means the session
  // was not listed at all. A caller that must know whether a wanted status was reached has to
  // compare the result.
  std::string last;
  // 300 rounds with a 100 ms pause make 30 s of sleeping; the time the ls commands take comes on
  // top.
  for (int i = 0; i < 300; ++i) {
    ProcResult r = t.tv({"ls", "--json"});
    // A failed ls is not fatal: the round is skipped and the next one tries again.
    if (r.exit_code == 0) {
      for (const auto& s : nlohmann::json::parse(r.out)) {
        if (s["id"] != sid) continue;
        last = s["status"];
        for (const char* want : statuses)
          if (last == want) return last;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

TEST_F(CliCmd, ProjectsAndSessionsMainRoad) {
  TempDir work;
  // The "/./" tail checks that the path is normalised: the message must show the bare directory.
  ProcResult add = tv({"project", "add", "demo", work.path() + "/./"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "added project demo -> " + work.path() + "\n");

  ProcResult pls = tv({"project", "ls"});
  // QuoteMeta keeps characters of the temporary path, such as dots, from acting as regex
  // operators. The PATH column grows with that path, so the header allows any number of blanks,
  // and the time is matched by shape only.
  EXPECT_TRUE(RE2::FullMatch(pls.out, "NAME  PATH +CREATED\ndemo  " + RE2::QuoteMeta(work.path()) +
                                          "  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n"))
      << pls.out;

  ProcResult none = tv({"ls"});
  EXPECT_EQ(none.out, "no sessions — spawn one with: tellvane spawn <project>\n");
  EXPECT_EQ(tv({"ls", "--json"}).out, "[]\n");

  ProcResult sp = tv({"spawn", "demo"});
  ASSERT_EQ(sp.exit_code, 0) << sp.err;
  std::string sid, pid, again;
  // FullMatch allows no text around the message. The id is captured twice, since the hint in the
  // second line must name the same session as the first.
  ASSERT_TRUE(RE2::FullMatch(sp.out,
                             "spawned (\\d{4}) \\(claude-code\\) in " + RE2::QuoteMeta(work.path()) +
                                 " — pid (\\d+)\nsend a prompt: tellvane send (\\d{4}) \"\\.\\.\\.\"\n",
                             &sid, &pid, &again))
      << sp.out;
  EXPECT_EQ(again, sid);
  EXPECT_NE(waitStatus(*this, sid, {"idle", "waiting-input"}), "");

  ProcResult ls = tv({"ls"});
  EXPECT_TRUE(ls.out.starts_with("SID   PROJECT  AGENT        STATUS  PID")) << ls.out;
  // Columns are as wide as their widest cell plus two blanks: "demo" is padded to 9 because
  // PROJECT has 7 letters, and "claude-code" (11) sets the width under AGENT to 13.
  EXPECT_NE(ls.out.find(sid + "  demo     claude-code  "), std::string::npos) << ls.out;

  // Separate arguments are joined with one blank, so the agent gets "hello world" as a single
  // prompt.
  ProcResult send = tv({"send", sid, "hello", "world"});
  ASSERT_EQ(send.exit_code, 0) << send.err;
  EXPECT_NE(send.out.find("fake reply: hello world"), std::string::npos) << send.out;
  EXPECT_EQ(send.out.find('\x1b'), std::string::npos) << "colour sequences are stripped";
  // The closing marker goes to standard error, apart from the reply on standard output.
  EXPECT_TRUE(send.err.ends_with("\n[done: idle]\n")) << send.err;

  ProcResult piped = tv({"send", sid}, "from stdin\n");
  EXPECT_NE(piped.out.find("fake reply: from stdin"), std::string::npos) << piped.out;

  ProcResult logs = tv({"logs", sid});
  EXPECT_NE(logs.out.find("fake reply: hello world"), std::string::npos) << logs.out;
  ProcResult raw = tv({"logs", "--raw", sid});
  EXPECT_GE(raw.out.size(), logs.out.size());

  // A followed transcript shows new output and ends when the session does.
  // The follower writes to a file, so the test sees it has printed the
  // transcript so far (and follows from there) before the next turn.
  TempDir followed;
  const std::string follow_out = followed.join("out");
  // The lambda captures sid and follow_out by reference. Both are declared before the future,
  // whose destructor waits for the thread, so they outlive it even when an assertion leaves the
  // test early.
  auto follow = std::async(std::launch::async, [&] {
    // The arguments after the script become $0, $1 and $2, which spares quoting the paths. With
    // exec the binary replaces the shell, so the exit code checked later is its own.
    return runProcess({"/bin/sh", "-c", "exec \"$0\" logs -f \"$1\" > \"$2\"", tellvaneBinary(), sid, follow_out},
                      opt());
  });
  ASSERT_TRUE(eventually([&] { return readFile(follow_out).find("fake reply: hello world") != std::string::npos; }))
      << "the follower printed " << readFile(follow_out);
  ProcResult later = tv({"send", sid, "later"});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  ProcResult stop = tv({"stop", sid});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped " + sid + "\n");
  ASSERT_EQ(follow.wait_for(30s), std::future_status::ready) << "logs -f did not end with the session";
  ProcResult followed_run = follow.get();
  EXPECT_EQ(followed_run.exit_code, 0) << followed_run.err;
  EXPECT_NE(readFile(follow_out).find("fake reply: later"), std::string::npos) << readFile(follow_out);

  // A stopped session stays known until it is removed, hence "not live" here and not the "not
  // found" that an unknown id gets.
  ProcResult dead = tv({"send", sid, "hi"});
  EXPECT_EQ(dead.err, "error: daemon: session " + sid + " is not live (exited or orphaned) — spawn a new one\n");

  // The session goes before its project, and both listings must then be back to their empty form.
  ProcResult rm = tv({"rm", sid});
  EXPECT_EQ(rm.out, "removed " + sid + "\n");
  EXPECT_EQ(tv({"ls", "--json"}).out, "[]\n");
  ProcResult prm = tv({"project", "rm", "demo"});
  EXPECT_EQ(prm.out, "removed project demo\n") << prm.err;
  EXPECT_EQ(tv({"project", "ls"}).out, "no projects — add one with: tellvane project add <name> <path>\n");
}

TEST_F(CliCmd, ListingsShowControlCharactersEscaped) {
  TempDir work;
  // A folder name that would retitle the window and ask the terminal to
  // report the cursor if printed raw.
  const std::string raw = "\x1b]0;pwned\x07\x1b[6n";
  std::string dir = work.join(raw);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ProcResult add = tv({"project", "add", "demo", dir});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // Each control byte is shown as four printable characters, so ESC becomes a backslash followed
  // by x1b, while the rest of the name stays as it is.
  const std::string shown = work.path() + "/\\x1b]0;pwned\\x07\\x1b[6n";
  EXPECT_EQ(add.out, "added project demo -> " + shown + "\n");
  ProcResult pls = tv({"project", "ls"});
  EXPECT_EQ(pls.out.find('\x1b'), std::string::npos) << pls.out;
  EXPECT_NE(pls.out.find(shown), std::string::npos) << pls.out;

  ProcResult sp = tv({"spawn", "demo"});
  ASSERT_EQ(sp.exit_code, 0) << sp.err;
  EXPECT_EQ(sp.out.find('\x1b'), std::string::npos) << sp.out;
  EXPECT_NE(sp.out.find(shown), std::string::npos) << sp.out;
}

TEST_F(CliCmd, DaemonRefusalsReachTheUser) {
  TempDir work;
  ProcResult sp = tv({"spawn", "nope"});
  EXPECT_EQ(sp.exit_code, 1);
  EXPECT_EQ(sp.err, "error: daemon: project \"nope\" not found — create it with: tellvane project add \"nope\" <path>\n");

  ProcResult add = tv({"project", "add", "demo", work.path()});
  // The project exists by now, so the relative directory is the only thing left to refuse.
  ProcResult rel = tv({"spawn", "--cwd", "relative/dir", "demo"});
  EXPECT_EQ(rel.err, "error: daemon: cwd must be absolute\n");

  // No spawn succeeds in this test, so 9999 is a well-formed id that belongs to no session.
  ProcResult unknown = tv({"send", "9999", "hi"});
  EXPECT_EQ(unknown.err, "error: daemon: session 9999 not found\n");
  ProcResult gone = tv({"stop", "9999"});
  EXPECT_EQ(gone.err, "error: daemon: session 9999 not found\n");
}

TEST_F(CliCmd, PromptIntoABusySessionJoinsTheRunningTurn) {
  TempDir work;
  ProcResult add = tv({"project", "add", "demo", work.path()});
  ProcResult sp = tv({"spawn", "demo"});
  std::string sid;
  ASSERT_TRUE(RE2::PartialMatch(sp.out, "spawned (\\d{4})", &sid)) << sp.out << sp.err;
  waitStatus(*this, sid, {"idle", "waiting-input"});

  // The first turn lasts until the second prompt has been typed into it,
  // however slowly the second command starts on a loaded machine.
  std::string release = work.path() + "/release";
  auto first =
      std::async(std::launch::async, [&] { return tv({"send", sid}, "::wait-file " + release + "\nslow one"); });
  // The second prompt must find a turn in progress, or it would start one of its own.
  waitStatus(*this, sid, {"running"});
  ProcResult second = tv({"send", sid, "second"});
  // Creating the empty file lets the first turn finish. It has to come after the second send has
  // returned and before first.get(), which would otherwise wait on a turn that cannot end.
  std::ofstream(release).close();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("[prompt typed into the turn already running in " + sid), std::string::npos)
      << second.err;
  ProcResult f = first.get();
  EXPECT_EQ(f.exit_code, 0) << f.err;
}

TEST_F(CliCmd, DaemonStopRefusesWhileSessionsAreLive) {
  TempDir work;
  ProcResult add = tv({"project", "add", "demo", work.path()});
  std::vector<std::string> sids;
  for (int i = 0; i < 2; ++i) {
    ProcResult sp = tv({"spawn", "demo"});
    std::string sid;
    ASSERT_TRUE(RE2::PartialMatch(sp.out, "spawned (\\d{4})", &sid)) << sp.out << sp.err;
    sids.push_back(sid);
  }
  // The pid is read while the daemon still answers. The forced stop must report this same pid,
  // which shows that the refused stop left the daemon running. at(0) throws, and so fails the
  // test, if no daemon answers.
  int pid = daemonPids().at(0);
  ProcResult refused = tv({"daemon", "stop"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: daemon: 2 live session(s) would be terminated: ")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(" — re-run with --force\n")) << refused.err;
  // Only the presence of each id with its project is checked, so the order of the sessions is left
  // open.
  for (const auto& sid : sids) EXPECT_NE(refused.err.find(sid + " (demo)"), std::string::npos) << refused.err;

  ProcResult forced = tv({"daemon", "stop", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "stopping 2 live session(s)\ndaemon stopped (pid " + std::to_string(pid) + ")\n");
}

TEST_F(CliCmd, PortalAndViewer) {
  // No opener on PATH: the URL is printed and the command still succeeds.
  ProcOptions o = opt();
  // Index 2 is the PATH entry in the list opt() builds; reordering that list would overwrite
  // another variable here.
  o.set_env[2] = "PATH=" + bin.path();
  ProcResult portal = runTellvane({"portal"}, o);
  EXPECT_EQ(portal.exit_code, 0) << portal.err;
  EXPECT_TRUE(RE2::FullMatch(portal.out, "portal: http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                             "/\\?k=\\S+\ncould not launch a browser \\(no browser could be "
                                             "launched: .*\\) — open the URL above\n"))
      << portal.out;

  TempDir files;
  writeFile(files.join("a.txt"), "hello");
  writeFile(files.join("c.png"), "png");
  ProcOptions vo = opt();
  vo.cwd = files.path();
  // The missing file stands in the middle on purpose: c.png must still be shown after the failure,
  // while the exit code reports it. The names are relative, so they have to be resolved against
  // vo.cwd.
  ProcResult view = runTellvane({"view", "a.txt", "missing.txt", "c.png"}, vo);
  EXPECT_EQ(view.exit_code, 1);
  // The sizes follow from the contents, "hello" being 5 bytes and "png" 3. The latter is no real
  // picture, so the kind comes from the file name.
  EXPECT_EQ(view.out,
            "đã đưa a.txt lên trình xem của portal (text, 5 byte)\nđã đưa c.png lên trình xem của portal (image, 3 byte)\n");
  std::string missing = files.join("missing.txt");
  std::string why = "daemon: không mở được tệp \"" + missing + "\"";
  // The reason appears twice: beside the file that failed, and again as the final error line.
  EXPECT_EQ(view.err, "không mở được " + missing + ": " + why + "\nerror: " + why + "\n");
}

}  // namespace
}  // namespace tv::test
