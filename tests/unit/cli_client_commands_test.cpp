/*
 * Checks the pieces behind the client commands: stripping of terminal sequences, reading of the
 * session list and the environment checks of the doctor. The list reader is held against a second
 * reading that parses the whole document first, so both must agree on rows and on the kind of
 * error, for fixed inputs and for thousands of damaged ones. The doctor runs on a temporary home
 * with replaceable probes, and a test swaps only the probes it wants to fail. Vault lookups are
 * the exception: they use the real function and so depend on the disk and on an environment
 * variable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "cli/cmd_doctor.h"
#include "cli/cmd_sessions.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"

namespace tv::cli {
namespace {

TEST(StripWriter, RemovesColourAndTitleSequencesPerChunk) {
  // Some literals below are split in two because a hex escape takes every hex digit that follows:
  // "\x07after" would swallow the `a` and the `f` of the next word.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"\x1b[1;32mgreen\x1b[0m done", "green done"},
      {"\x1b]0;window title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"keep \x1b" "7 other escapes", "keep \x1b" "7 other escapes"},
      {"half \x1b[3", "half \x1b[3"},  // a sequence cut at the chunk's end stays
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    StripWriter w(out);
    // The count is of bytes taken in, not of bytes passed on. The green case takes 21 bytes and
    // lets 10 through, yet must report 21, or a caller would see a short write.
    auto n = w.Write(c.in);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.in.size()) << "reports the whole chunk as written";
    EXPECT_EQ(out.str(), c.out);
  }
  // No state is carried between calls: neither "a\x1b[" nor "31mb" holds a complete sequence, so
  // both pass untouched and the sequence comes together again in the output.
  std::ostringstream out;
  StripWriter w(out);
  ASSERT_TRUE(w.Write("a\x1b["));
  ASSERT_TRUE(w.Write("31mb"));
  EXPECT_EQ(out.str(), "a\x1b[31mb") << "each chunk is cleaned on its own";

  // A stream that is already bad must surface as a failed result, even for text with nothing to
  // strip.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  StripWriter bw(broken);
  EXPECT_FALSE(bw.Write("x"));
}

// What the table of `ls` read from the listing before it had a reader of its
// own: the whole document, then the six fields of each element.
Result<std::vector<SessionListRow>> rowsThroughDocument(std::string_view text) {
  // The whole text is parsed before any element is looked at, so a syntax error near the end wins
  // over a wrong element near the start. Broken JSON and a valid non-array share one message.
  auto doc = parseJSONStrict(text);
  if (!doc || !doc->is_array()) return fail(Error("decode response: the session list is not a JSON array"));
  std::vector<SessionListRow> rows;
  for (const auto& row : *doc) {
    // One wrong element fails the whole list; the rows gathered so far are not returned.
    if (!row.is_object()) return fail(Error("decode response: a session is not a JSON object"));
    // A missing key and a value of another type both read as an empty string, so a sparse session
    // still gives a row.
    auto field = [&](const char* key) {
      auto it = row.find(key);
      return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only numbers parsed as integers count; 1.5 and 1e3 are floating point and give 0. An
    // unsigned value is converted to int64_t, so 18446744073709551615 comes out as -1, while one
    // more no longer fits an integer, is parsed as floating point and gives 0.
    auto pid = row.find("pid");
    rows.push_back({field("id"), field("project"), field("agent"), field("status"), field("created_at"),
                    pid != row.end() && pid->is_number_integer() ? pid->get<int64_t>() : 0});
  }
  return rows;
}

// Flattens a result to one string, so a single comparison covers rows and errors and a mismatch
// prints readably. An empty list is "", which can't be confused with an error because of the
// prefix.
std::string describe(const Result<std::vector<SessionListRow>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& row : *r)
    out += row.id + "|" + row.project + "|" + row.agent + "|" + row.status + "|" + row.created_at + "|" +
           std::to_string(row.pid) + "\n";
  return out;
}

TEST(SessionListRows, ReadsTheSixFieldsAndRefusesWhatStrictJSONRefuses) {
  const std::string kNotArray = "error: decode response: the session list is not a JSON array";
  const std::string kNotObject = "error: decode response: a session is not a JSON object";
  // For duplicate keys the last value wins even if it has the wrong type: an agent given as "a"
  // and then as 3 ends up empty. The two nested cases pin the depth limit: 10000 brackets still
  // parse, so the complaint is about the element, while 10001 are refused as JSON.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[]", ""},
      {" \n[ ]\t", ""},
      {R"([{"id":"7","project":"p","agent":"a","status":"idle","pid":42,"created_at":"2026-01-02T03:04:05Z",)"
       R"("extra":{"id":"inner","pid":9},"list":[{"status":"no"}],"n":-1.5e3,"t":true,"f":false,"z":null}])",
       "7|p|a|idle|2026-01-02T03:04:05Z|42\n"},
      {R"([{"id":"a\"b\\c\/d\n\u00e9\ud83d\ude00\u0041"}])", "a\"b\\c/d\né😀A|||||0\n"},
      {R"([{}, {"id":5,"project":null,"agent":["x"],"status":{"s":"x"},"pid":"12"}])", "|||||0\n|||||0\n"},
      {R"([{"pid":1.5},{"pid":1e3},{"pid":-5},{"pid":-0},{"pid":9223372036854775807},{"pid":-9223372036854775808}])",
       "|||||0\n|||||0\n|||||-5\n|||||0\n|||||9223372036854775807\n|||||-9223372036854775808\n"},
      {R"([{"pid":18446744073709551615},{"pid":18446744073709551616},{"pid":-9223372036854775809}])",
       "|||||-1\n|||||0\n|||||0\n"},
      {R"([{"id":"first","id":"second","pid":1,"pid":2,"agent":"a","agent":3}])", "second|||||2\n"},
      {"{}", kNotArray},
      {R"("x")", kNotArray},
      {"[1]", kNotObject},
      {R"([{}, []])", kNotObject},
      {R"([{}, "s", null])", kNotObject},
      {"", kNotArray},
      {"  ", kNotArray},
      {R"([{"id":"a"})", kNotArray},
      {R"([{"id":"a",}])", kNotArray},
      {R"([{"id":"a"},])", kNotArray},
      {R"([{"pid":01}])", kNotArray},
      {R"([{"pid":1.}])", kNotArray},
      {R"([{"pid":-}])", kNotArray},
      {R"([{"pid":+1}])", kNotArray},
      {R"([{"pid":1e}])", kNotArray},
      {R"([{"x":.5}])", kNotArray},
      {"[] x", kNotArray},
      {"[] []", kNotArray},
      {"[tru]", kNotArray},
      {"[nul]", kNotArray},
      {R"([{"id" "a"}])", kNotArray},
      {R"([{1:2}])", kNotArray},
      {R"([{"id":"\ud800"}])", kNotArray},
      {R"([{"id":"\ud800\u0041"}])", kNotArray},
      {R"([{"id":"\udc00"}])", kNotArray},
      {R"([{"id":"\x"}])", kNotArray},
      {R"([{"id":"\u12g4"}])", kNotArray},
      {"[{\"id\":\"tab\there\"}]", kNotArray},
      {"[{\"id\":\"\xff\"}]", kNotArray},
      {"\xEF\xBB\xBF[]", kNotArray},
      {R"([{"id":"open)", kNotArray},
      {std::string(10000, '[') + std::string(10000, ']'), kNotObject},
      {std::string(10001, '[') + std::string(10001, ']'), kNotArray},
  };
  for (const auto& c : cases) {
    // Checked twice: against the expected text, and against the document reading, so the table
    // itself can't drift from what strict parsing does. The input is cut to 80 bytes in messages
    // because the nested cases are some 20000 long.
    auto got = readSessionListRows(c.text);
    EXPECT_EQ(describe(got), c.want) << c.text.substr(0, 80);
    EXPECT_EQ(describe(got), describe(rowsThroughDocument(c.text))) << c.text.substr(0, 80);
  }
}

// Every one-byte change and every cut of a listing reads as the document
// reading reads it: the same rows, or an error of the same kind.
TEST(SessionListRows, AgreesWithTheDocumentOnEveryMutationOfAListing) {
  const std::string listing =
      R"([{"id":"12","project":"p\u00e9","agent":"codex","status":"idle","pid":77,"created_at":"2026",)"
      R"("on":false,"x":null,"f":-2.5E-3,"tags":["a",{"b":[]}]},{"id":"13","pid":-4,"status":"\ud83d\ude00"}])";
  // The untouched listing must give two full rows first; without that, two readers failing alike
  // on everything would also count as agreement.
  ASSERT_EQ(describe(readSessionListRows(listing)), "12|pé|codex|idle|2026|77\n13|||😀||-4\n");
  // Structural characters, pieces of numbers, a control character and 0xc3, which opens a two-byte
  // UTF-8 sequence that the ASCII listing never completes. The NUL is added separately because
  // building a string from a literal stops at the first one.
  const std::string replacements = std::string("\"\\{}[],:0-.e \x01\xc3") + '\0';
  for (size_t i = 0; i < listing.size(); ++i) {
    for (char r : replacements) {
      // Replacing a byte by itself would only repeat the untouched listing.
      if (listing[i] == r) continue;
      std::string text = listing;
      text[i] = r;
      ASSERT_EQ(describe(readSessionListRows(text)), describe(rowsThroughDocument(text))) << text;
    }
    // Cuts run from the empty string to the listing without its last byte, so the closing bracket
    // is absent from all of them.
    std::string cut = listing.substr(0, i);
    ASSERT_EQ(describe(readSessionListRows(cut)), describe(rowsThroughDocument(cut))) << cut;
  }
}

TEST(Doctor, GitVersionRules) {
  struct Case {
    // A Result, so a git that could not be run is a case like the others. The versions are chosen
    // to catch wrong comparisons: 3.0 passes although its minor number is below 5, and 2.43 passes
    // although "43" sorts before "5" as text.
    Result<std::string> out;
    std::string status, detail;
  } cases[] = {
      {std::string("git version 2.4.9\n"), "fail",
       "version 2.4 is below 2.5 — fan-out's worktrees need git 2.5 or newer"},
      {std::string("git version 2.5.0"), "pass", "git version 2.5.0"},
      {std::string("git version 3.0"), "pass", "git version 3.0"},
      {std::string("  git version 2.43.0.windows.1 \n"), "pass", "git version 2.43.0.windows.1"},
      {std::string("git version unknown\n"), "fail",
       "could not parse a version from \"git version unknown\" — cannot verify it supports worktrees (need 2.5+)"},
      {fail(Error("exit status 1")), "fail",
       "git is not on PATH — fan-out needs it to create worktrees; install git and ensure it is on PATH"},
  };
  for (const auto& c : cases) {
    CheckResult r = checkGit(c.out);
    EXPECT_EQ(r.name, "git");
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
  }
}

struct DoctorRun : ::testing::Test {
  test::TempDir home;
  // A set of probes that lets every check but the vault succeed without touching the machine. The
  // config probe captures the fixture, so the probes must not outlive the test.
  DoctorProbes probes() {
    DoctorProbes p;
    p.pty = [] { return Result<std::string>(std::string("/dev/pts/9")); };
    p.find_executable = [](const std::string& n) { return Result<std::string>("/opt/bin/" + n); };
    p.git_version = [] { return Result<std::string>(std::string("git version 2.39.5\n")); };
    p.load_config = [this] {
      config::Config c;
      c.Dir = home.path();
      c.Port = 1;  // nothing listens on port 1
      c.Token = std::string(64, 'a');
      return Result<config::Config>(c);
    };
    p.vault = homeVaultStatus;
    return p;
  }
};

TEST_F(DoctorRun, AllGoodButInfoExitsZeroWithNineEntries) {
  std::ostringstream out;
  // The flag selects JSON output here; the next test passes false and gets the text table.
  Error e = runDoctor(background(), out, true, probes());
  EXPECT_OK(e) << out.str();
  auto j = nlohmann::json::parse(out.str());
  // Must stop the test on a mismatch, as the checks below index entries by fixed position.
  ASSERT_EQ(j.size(), 9u);
  const char* names[] = {"pty", "agent binary", "git", "config", "config writable", "knowledge vault", "daemon",
                         "home claim", "database"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(j[i]["name"], names[i]);
  EXPECT_EQ(j[1]["detail"], "/opt/bin/claude");
  // The temporary home has no brain folder yet. That is reported as information and doesn't count
  // as a failure, so the run still succeeds.
  EXPECT_EQ(j[5]["status"], "info");
  EXPECT_EQ(j[5]["detail"], home.path() + "/brain — chưa dựng; daemon tự tạo lần đầu lên, không phải tạo tay");
  EXPECT_EQ(j[6]["detail"], "not running at 127.0.0.1:1 (the CLI starts one on demand)");
  EXPECT_EQ(j[7]["detail"], "free");
  EXPECT_EQ(j[8]["detail"], home.path() + "/tellvane.db");
}

TEST_F(DoctorRun, FailuresAreCountedAndAConfigFailureCutsTheList) {
  DoctorProbes p = probes();
  // Three probes fail and git still passes. A failed config ends the list at its fourth entry,
  // since the other five checks look at a home, port or database that only a config can name.
  p.pty = [] { return Result<std::string>(fail(Error("No such device"))); };
  p.find_executable = [](const std::string&) { return Result<std::string>(fail(Error("not found"))); };
  p.load_config = [] { return Result<config::Config>(fail(Error("TELLVANE_PORT \"x\" is not a port"))); };
  std::ostringstream out;
  Error e = runDoctor(background(), out, false, p);
  EXPECT_EQ(e.message(), "3 check(s) failed");
  EXPECT_EQ(out.str(),
            "[FAIL]  pty           cannot open a pseudo terminal (No such device) — agent sessions run in pseudo "
            "terminals; mount devpts on /dev/pts\n"
            "[FAIL]  agent binary  \"claude\" is not on PATH — install Claude Code, or fix PATH\n"
            "[ok]    git           git version 2.39.5\n"
            "[FAIL]  config        TELLVANE_PORT \"x\" is not a port\n");
}

TEST_F(DoctorRun, KnowledgeVaultOrigins) {
  config::Config cfg;
  cfg.Dir = home.path();
  ::mkdir(home.join("brain").c_str(), 0700);
  ::mkdir(home.join("brain/wiki").c_str(), 0700);
  // With no roots in the environment the brain folder under the home is used, and its subfolders
  // become the spaces.
  VaultStatus v = homeVaultStatus(cfg);
  EXPECT_EQ(v.origin, "home");
  EXPECT_EQ(v.spaces, std::vector<std::string>{"wiki"});

  test::TempDir kb;
  ::mkdir(kb.join("Sales").c_str(), 0700);
  ::setenv("TELLVANE_ZALO_KB_DIRS", (" " + kb.join("Sales") + ";\"" + kb.join("Sup port") + "\" ").c_str(), 1);
  // The list is separated by semicolons and has blanks around it and quotes around its second
  // path. Only Sales was created, so `Sup port` drops out; the space takes the folder's name in
  // lower case and the root is the folder above it.
  v = homeVaultStatus(cfg);
  EXPECT_EQ(v.origin, "roots");
  EXPECT_EQ(v.root, kb.path());
  EXPECT_EQ(v.spaces, std::vector<std::string>{"sales"}) << "only folders that exist count";

  ::setenv("TELLVANE_ZALO_KB_DIRS", kb.join("missing").c_str(), 1);
  // The variable now names only a missing folder. The brain folder made above still exists but is
  // not used instead, so the check fails, and the message names the parent folder. Only EXPECT
  // checks follow, so a failed one can't return early and leave the variable set for later tests.
  DoctorProbes p = probes();
  std::ostringstream out;
  EXPECT_FALSE(runDoctor(background(), out, true, p).ok());
  auto j = nlohmann::json::parse(out.str());
  EXPECT_EQ(j[5]["status"], "fail");
  EXPECT_EQ(j[5]["detail"], "TELLVANE_ZALO_KB_DIRS trỏ vào chỗ không đọc được (" + kb.path() +
                                ") — cắm ổ, hoặc bỏ biến đó để kho tự dựng dưới TELLVANE_HOME");
  ::unsetenv("TELLVANE_ZALO_KB_DIRS");
}

}  // namespace
}  // namespace tv::cli
