// Claude Code's files as the daemon reads and changes them: transcript folder
// names, the conversations of a folder with their previews, the number-keeping
// tree of .claude.json and the folder-trust rewrite; and the checks on a
// spawn that reopens an old conversation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/profile.h"
#include "base/files.h"
#include "session/agent_data.h"
#include "session/claude_config.h"
#include "session/claude_transcripts.h"
#include "session/conversations.h"
#include "session/prompt_rules.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // The variable belongs to the whole process. Objects of this class may be nested, since each
  // puts back the value it found and scopes end in reverse order.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // need not stay valid after the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set is removed again instead of being left empty, as getenv tells the
  // two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the uses here pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set before.
  std::optional<std::string> old_;
};

// Sets the access and the modification time, in whole seconds. The ASSERT leaves only this helper
// when it fails; the calling test is marked as failed but goes on.
void setMtime(const std::string& path, int64_t unixSec) {
  struct utimbuf t {static_cast<time_t>(unixSec), static_cast<time_t>(unixSec)};
  ASSERT_EQ(::utime(path.c_str(), &t), 0) << path;
}

// The path is tidied as text first and then turned into a name: "/a//b/./c/../d/" becomes "/a/b/d"
// and so "-a-b-d". Slashes, spaces, dots and underscores each turn into "-", while the case of
// letters is kept.
TEST(ClaudeFiles, TranscriptFolderNames) {
  struct Case {
    std::string cwd, want;
  };
  const std::vector<Case> cases = {
      {"/home/an/proj", "-home-an-proj"},
      {"/Work/My Proj.beta", "-Work-My-Proj-beta"},
      {"/home/an/dự_án", "-home-an-d---n"},  // one "-" per character, whatever its bytes
      {"/a//b/./c/../d/", "-a-b-d"},
      {std::string("/x/\xff\xfe"), "-x---"},  // invalid UTF-8: one per byte
  };
  for (const auto& c : cases) EXPECT_EQ(claudeTranscriptDir(c.cwd), c.want) << c.cwd;
}

// These folders need not exist: "x/.." is removed from the text without a look at the disk.
TEST(ClaudeFiles, SameDirPathIsLexicalAndCaseSensitive) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/home/an/proj", "/home/an/proj/", true},  {"/home/an//proj", "/home/an/./proj", true},
      {"/home/an/x/../proj", "/home/an/proj", true}, {"/home/an/Proj", "/home/an/proj", false},
      {"/home/an/proj", "/home/an/proj2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameDirPath(c.a, c.b), c.same) << c.a << " " << c.b;
}

// With the variable set, .claude.json lies inside the named folder. Without it, the file lies in
// the home folder beside .claude, not in it, so the path cannot be built from claudeDataDir() in
// both cases.
TEST(ClaudeFiles, DataFolderFollowsClaudeConfigDir) {
  test::TempDir tmp;
  ScopedEnv home("HOME", tmp.join("h"));
  {
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", tmp.join("cfg"));
    EXPECT_EQ(claudeDataDir(), tmp.join("cfg"));
    EXPECT_EQ(*claudeConfigPath(), tmp.join("cfg/.claude.json"));
    EXPECT_EQ(claudeProjectsDir(), tmp.join("cfg/projects"));
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // The end of the inner scope put back whatever value the process had at the start, so the
  // variable is cleared by hand before the home folder's defaults can be checked.
  EXPECT_EQ(claudeDataDir(), tmp.join("h/.claude"));
  EXPECT_EQ(*claudeConfigPath(), tmp.join("h/.claude.json"));
}

// The modification times alone set the order: 400, 300, 200, 100 and 50 give e, a, b, c, d. The
// file "empty" has the newest time, 500, and is still left out.
TEST(ClaudeFiles, CandidatesNewestFirstWithPreviews) {
  test::TempDir tmp;
  const std::string dir = tmp.join("projects/" + claudeTranscriptDir("/w"));
  // Every line records "/w" as its working folder; a conversation that names no folder is not
  // offered, so the candidates need it.
  auto line = [](const std::string& type, const std::string& role, const nlohmann::json& content) {
    return nlohmann::json{{"type", type}, {"cwd", "/w"}, {"message", {{"role", role}, {"content", content}}}}.dump() + "\n";
  };
  // Ten characters over what a preview keeps: the first 90 stay and "…" follows.
  const std::string longText(100, 'x');
  std::string sixtyNoise;
  for (int i = 0; i < 60; ++i) sixtyNoise += line("user", "user", "<command-name>/clear</command-name>");
  struct Case {
    std::string id, body;
    int64_t mtime;
    std::string preview;  // "-" : not a candidate
  };
  const std::vector<Case> cases = {
      {"a", line("summary", "user", "x") + line("user", "user", "  first\n\tquestion  here "), 300, "first question here"},
      {"b", line("user", "user", nlohmann::json::array({{{"type", "image"}}, {{"type", "text"}, {"text", " "}},
                                                          {{"type", "text"}, {"text", "from a list"}}})),
       200, "from a list"},
      {"c", line("user", "user", longText), 100, std::string(90, 'x') + "…"},
      {"d", sixtyNoise + line("user", "user", "too late"), 50, ""},  // the question comes on line 61
      {"e", "not json\n" + line("assistant", "assistant", "hi") + line("user", "user", "<x>") +
                line("user", "user", "real"), 400, "real"},
      {"empty", "", 500, "-"},
  };
  // The body is written first and the time set after it, as writing would move the time again.
  for (const auto& c : cases) {
    test::writeFile(dir + "/" + c.id + ".jsonl", c.body);
    setMtime(dir + "/" + c.id + ".jsonl", c.mtime);
  }
  test::writeFile(dir + "/notes.txt", "x");
  // A directory with the right ending, and the text file beside it, must not show up as
  // conversations.
  fs::create_directories(dir + "/folder.jsonl");

  auto got = claudeSessionCandidates(tmp.path(), "/w");
  std::vector<std::string> ids;
  for (const auto& g : got) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "a", "b", "c", "d"}));
  // Matched by id because the results are in time order and the cases are not.
  for (const auto& g : got) {
    for (const auto& c : cases) {
      if (c.id == g.id) {
        EXPECT_EQ(g.preview, c.preview) << c.id;
      }
    }
  }
  EXPECT_EQ(got[0].mod_time.unix(), 400);
  EXPECT_TRUE(hasClaudeTranscript(tmp.path(), "/w", "a"));
  // An empty transcript counts as none here too, in step with the list above.
  EXPECT_FALSE(hasClaudeTranscript(tmp.path(), "/w", "empty"));
  EXPECT_FALSE(hasClaudeTranscript(tmp.path(), "/w", "missing"));
  EXPECT_FALSE(hasClaudeTranscript(tmp.path(), "/other", "a"));
  // An id never reaches a file name as more than one plain element.
  test::writeFile(tmp.join("projects/x.jsonl"), "{}");
  // The file projects/x.jsonl exists, so an id joined to the folder unchecked would find it; the
  // false therefore comes from the id and not from a missing file.
  EXPECT_FALSE(hasClaudeTranscript(tmp.path(), "/w", "../x"));
  // A transcript folder that does not exist gives an empty list.
  EXPECT_TRUE(claudeSessionCandidates(tmp.path(), "/nowhere").empty());
}

// Folders whose names differ only in characters the transcript folder's
// name turns into "-" share that folder; each is offered only the
// conversations that say they were held in it, as Claude Code records the
// working folder on its lines (the real one, links resolved).
TEST(ClaudeFiles, AFolderIsOfferedOnlyTheConversationsHeldInIt) {
  test::TempDir tmp;
  const std::string dot = tmp.join("shop.api"), dash = tmp.join("shop-api");
  // The letters are spelt as bytes to fix their composed form, one character each. Both names then
  // end in "d---n", although their bytes differ.
  const std::string viet = tmp.join("d\xe1\xbb\xb1 \xc3\xa1n"), other_viet = tmp.join("d\xc6\xb0 \xe1\xba\xa3n");  // dự án, dư ản
  // The folders are really created so that the link made below has somewhere to lead.
  for (const std::string& d : {dot, dash, viet, other_viet}) fs::create_directories(d);
  // The test rests on these clashes: if the names differed, the folders would be kept apart
  // without any look at the recorded working folder.
  ASSERT_EQ(claudeTranscriptDir(dot), claudeTranscriptDir(dash));
  ASSERT_EQ(claudeTranscriptDir(viet), claudeTranscriptDir(other_viet));
  ::symlink(dot.c_str(), tmp.join("link-to-shop").c_str());
  // Takes its fields from the caller so that a case can leave out "cwd" altogether.
  auto line = [](const nlohmann::json& fields, const std::string& text) {
    nlohmann::json j = fields;
    j["type"] = "user";
    j["message"] = {{"role", "user"}, {"content", text}};
    return j.dump() + "\n";
  };
  // A first line without a working folder, which must be passed over in the search for one.
  const nlohmann::json snapshot = {{"type", "file-history-snapshot"}, {"snapshot", nlohmann::json::object()}};
  // The folder only chooses where the file goes. Files put under "shop.api" thus also lie in the
  // transcript folder of "shop-api".
  auto put = [&](const std::string& folder, const std::string& id, const std::string& body) {
    test::writeFile(tmp.join("data/projects/" + claudeTranscriptDir(folder) + "/" + id + ".jsonl"), body);
  };
  // The first recorded folder decides, so the later move into "/src" does not take the
  // conversation away from shop.api.
  put(dot, "in-dot", snapshot.dump() + "\n" + line({{"cwd", dot}}, "câu của shop.api") + line({{"cwd", dot + "/src"}}, "sau"));
  put(dot, "in-dash", line({{"cwd", dash}}, "câu của shop-api"));
  // Starts in shop.api, written with an extra "/./", and moves to shop-api later. It is offered
  // for the first folder only.
  put(dot, "in-dot-then-dash", line({{"cwd", dot + "/./"}}, "bắt đầu ở shop.api") + line({{"cwd", dash}}, "rồi cd"));
  // With no folder recorded it is offered to neither of the two.
  put(dot, "no-cwd", line(nlohmann::json::object(), "không ghi thư mục"));
  put(viet, "in-viet", line({{"cwd", viet}}, "dự án"));
  put(viet, "in-other-viet", line({{"cwd", other_viet}}, "dư ản"));

  // Sorted by id because the files are written in quick succession and their times are not set, so
  // the order by time is not fixed.
  auto offered = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& c : claudeSessionCandidates(tmp.join("data"), folder)) out.push_back(c.id + ": " + c.preview);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(offered(dot), (V{"in-dot-then-dash: bắt đầu ở shop.api", "in-dot: câu của shop.api"}));
  EXPECT_EQ(offered(dash), (V{"in-dash: câu của shop-api"}));
  // Claude Code started in a link records the folder the link leads to.
  put(tmp.join("link-to-shop"), "through-link", line({{"cwd", dot}}, "qua liên kết"));
  // The transcript folder is named after the link while the line records the link's target, so the
  // two match only once the link is resolved.
  EXPECT_EQ(offered(tmp.join("link-to-shop")), (V{"through-link: qua liên kết"}));
  EXPECT_EQ(offered(viet), (V{"in-viet: dự án"}));
  EXPECT_EQ(offered(other_viet), (V{"in-other-viet: dư ản"}));
  // A folder that is gone is compared as written.
  put("/gone/x.y", "gone", line({{"cwd", "/gone//x.y/"}}, "đã xoá"));
  // Tidying the text makes "/gone//x.y/" equal to "/gone/x.y". The next check asks for
  // "/gone/x-y", which has the same transcript folder name but is another folder, and gets
  // nothing.
  EXPECT_EQ(offered("/gone/x.y"), (V{"gone: đã xoá"}));
  EXPECT_EQ(offered("/gone/x-y"), V{});
  // This call takes the transcript folder itself and does not filter by working folder: in-dot,
  // in-dash, in-dot-then-dash and no-cwd make four. The conversation begun through the link lies
  // in another folder.
  EXPECT_EQ(claudeSessionCandidatesIn(tmp.join("data/projects/" + claudeTranscriptDir(dot))).size(), 4u)
      << "the folder itself lists them all";
}

// The daemon's own texts around a prompt, as the reminder plans them: a rule
// in full the first time, pointed to later, or the plain texts each time.
TEST(ClaudeFiles, PreviewsLeaveOutTheDaemonsRules) {
  const std::string prefix = "Luôn trả lời bằng tiếng Việt.";
  const std::string twoParagraphs = "Đọc AGENTS.md trước.\n\nRồi chạy test.";
  const std::string suffix = "Báo lại khi xong.";
  const std::string words = "sửa trang giỏ hàng cho khách";
  // Returns the text of the nth prompt of one session, counted from 1. Each plan is committed
  // before the next is made, as the reminder has to know the full rules were sent before it will
  // only point to them. The fixed id "1NMVJ" keeps the rule's name the same in each run.
  auto planned = [&](PromptInjection inj, int nth) {
    PromptReminder r([] { return std::optional<std::string>("1NMVJ"); });
    InjectionPlan p;
    for (int i = 0; i < nth; ++i) {
      p = r.plan(inj, words);
      r.commit(p);
    }
    return p.text;
  };
  struct Case {
    const char* what;
    std::string typed;
    // The rule texts given to withoutDaemonText. When empty, the daemon's part has to be
    // recognised by its form alone.
    std::vector<std::string> injected;
  };
  // Numbered rules and the pointers to them can be removed without knowing their text. The plain
  // texts carry no such mark, so that case passes both of them in, and the last case shows that a
  // known text which is absent changes nothing.
  const std::vector<Case> cases = {
      {"full rules, texts known", planned({prefix, suffix, 3, true}, 1), {prefix, suffix}},
      {"full rules, texts unknown", planned({prefix, suffix, 3, true}, 1), {}},
      {"short rules", planned({prefix, suffix, 3, true}, 2), {}},
      {"plain texts every time", planned({prefix, suffix, 0, false}, 1), {prefix, suffix}},
      {"a rule of two paragraphs, known", planned({twoParagraphs, "", 3, true}, 1), {twoParagraphs}},
      {"nothing around", words, {prefix}},
  };
  for (const auto& c : cases) {
    // Makes sure the planned text contains the operator's words before asking that nothing else is
    // left.
    ASSERT_NE(c.typed.find(words), std::string::npos) << c.what;
    EXPECT_EQ(withoutDaemonText(c.typed, c.injected), words) << c.what << "\n" << c.typed;
  }
  // The operator's own words that merely mention a rule stay.
  EXPECT_EQ(withoutDaemonText("Rule 1: không xoá dữ liệu"), "Rule 1: không xoá dữ liệu");
  // It looks like a pointer to a rule, but "abc" does not make it one, so the text stays whole.
  EXPECT_EQ(withoutDaemonText("(Follow Rule abc) thường"), "(Follow Rule abc) thường");
  // An unknown plain prefix cannot be told from the operator's words.
  EXPECT_EQ(withoutDaemonText(prefix + "\n\n" + words), prefix + "\n\n" + words);

  // A transcript whose first prompt came with its rules is named by the
  // operator's words; a prompt that was rules only gives way to the next one.
  test::TempDir tmp;
  const std::string dir = tmp.join("projects/" + claudeTranscriptDir("/w"));
  auto line = [](const std::string& text) {
    return nlohmann::json{{"type", "user"}, {"cwd", "/w"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() +
           "\n";
  };
  test::writeFile(dir + "/a.jsonl", line(planned({prefix, "", 3, true}, 1)));
  // The first prompt is only a rule, and removing it leaves nothing, so the preview comes from the
  // second line.
  test::writeFile(dir + "/b.jsonl", line("---\nRule 1NMVJ: " + prefix) + line("câu hỏi thật"));
  auto got = claudeSessionCandidates(tmp.path(), "/w", {prefix});
  // Checked first, since the loop below would pass on an empty list.
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) EXPECT_EQ(g.preview, g.id == "a" ? words : "câu hỏi thật") << g.id;
}

// Numbers are kept as they were written. Read as floating point, 1.50 would come back as 1.5 and
// the thirty-digit number would lose digits.
TEST(ClaudeConfigTree, KeepsNumbersAndSortsKeys) {
  const std::string in =
      R"({"z": 1.50, "a": {"n": 1e2, "big": 123456789012345678901234567890, "neg": -3, "e": [], "o": {}},)"
      R"( "m": ["s\u00e9\"q", true, null, 0.000001]})";
  auto t = parseJsonTree(in);
  ASSERT_OK(t);
  EXPECT_EQ(encodeJsonTree(*t),
            "{\n  \"a\": {\n    \"big\": 123456789012345678901234567890,\n    \"e\": [],\n    \"n\": 1e2,\n"
            "    \"neg\": -3,\n    \"o\": {}\n  },\n  \"m\": [\n    \"sé\\\"q\",\n    true,\n    null,\n"
            "    0.000001\n  ],\n  \"z\": 1.50\n}");
  // In turn: no value, an open object, a second value after the first, a comma before the closing
  // bracket and a missing colon.
  for (std::string bad : {"", "{", "{} {}", "[1,]", "{\"a\" 1}"}) EXPECT_FALSE(parseJsonTree(bad)) << bad;
}

// Only a true boolean counts as trust already given. Any other value in the way, be it the text
// "yes", a number for the folder, a text for "projects" or null for the whole document, is
// replaced by an object or by true, and unrelated keys such as "k" stay.
TEST(ClaudeConfigTree, TrustFlagCases) {
  struct Case {
    std::string doc;
    bool changed;
    // Left empty where nothing changes, as it is compared only after a change.
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"projects": {"/w": {"hasTrustDialogAccepted": true, "x": 2.0}}})", false, ""},
      {R"({"projects": "oops", "k": 1})", true,
       "{\n  \"k\": 1,\n  \"projects\": {\n    \"/w\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
      {R"({"projects": {"/w": {"hasTrustDialogAccepted": "yes"}}})", true,
       "{\n  \"projects\": {\n    \"/w\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
      {R"({"projects": {"/w": 5}})", true,
       "{\n  \"projects\": {\n    \"/w\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
      {"null", true, "{\n  \"projects\": {\n    \"/w\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto t = parseJsonTree(c.doc);
    ASSERT_OK(t);
    // The tree is changed in place, so the encoding below shows the result of this call.
    EXPECT_EQ(markFoldersTrusted(*t, {"/w"}), c.changed) << c.doc;
    if (c.changed) {
      EXPECT_EQ(encodeJsonTree(*t), c.want) << c.doc;
    }
  }
}

TEST(ClaudeTrust, RewritesOnlyWhatItMust) {
  test::TempDir tmp;
  const std::string path = tmp.join(".claude.json");
  test::writeFile(path, R"({"numStartups": 12, "cost": 1.50, "projects": {"/old": {"allowedTools": []}}})");
  // Set by chmod so that the umask has no say. A replacement file created with default rights
  // would be likely to show a different mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_OK(ensureClaudeTrustAt(path, {"/w"}));
  EXPECT_EQ(test::readFile(path),
            "{\n  \"cost\": 1.50,\n  \"numStartups\": 12,\n  \"projects\": {\n    \"/old\": {\n"
            "      \"allowedTools\": []\n    },\n    \"/w\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type and leaves the permission bits.
  EXPECT_EQ(sb.st_mode & 07777, 0640u);

  // Already trusted: the file is not touched at all.
  setMtime(path, 1000);
  // Both are checked because either could give a rewrite away: replacing the file by a rename
  // brings a new inode, and writing into it moves the time set above.
  const ino_t ino = sb.st_ino;
  ASSERT_OK(ensureClaudeTrustAt(path, {"/w"}));
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1000);
  EXPECT_EQ(sb.st_ino, ino);

  // Missing or broken: an error, and nothing created or changed.
  const std::string missing = tmp.join("none/.claude.json");
  Error e = ensureClaudeTrustAt(missing, {"/w"});
  EXPECT_NE(e.message().find("read claude config " + missing), std::string::npos) << e.message();
  // The missing file must not be created just to hold the flag.
  EXPECT_FALSE(fs::exists(missing));
  test::writeFile(path, "{not json");
  e = ensureClaudeTrustAt(path, {"/w"});
  EXPECT_NE(e.message().find("parse claude config"), std::string::npos) << e.message();
  // A file that cannot be parsed stays as it is, byte for byte, so nothing its owner could still
  // repair is lost.
  EXPECT_EQ(test::readFile(path), "{not json");
}

// The first attempt reads {"a": 1}, and the hook then changes the file. That attempt must be
// dropped and the file read again, or "fromClaude" would be overwritten. The second attempt runs
// the hook once more, finds no change and is written, hence two calls.
TEST(ClaudeTrust, AWriteByClaudeCodeMeanwhileIsKept) {
  test::TempDir tmp;
  const std::string path = tmp.join(".claude.json");
  test::writeFile(path, R"({"a": 1})");
  int writes = 0;
  // Claude Code rewrites the file once between the daemon's read and its rename.
  Error e = ensureClaudeTrustAt(path, {"/w"}, [&] {
    // Only the first call interferes, so that the second attempt can succeed.
    if (writes++ == 0) {
      test::writeFile(path, R"({"a": 1, "fromClaude": 2.50})");
      // A time far from the present makes the change visible even if both writes fall within one
      // tick of the file system's clock.
      setMtime(path, 12345);
    }
  });
  ASSERT_OK(e);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(test::readFile(path),
            "{\n  \"a\": 1,\n  \"fromClaude\": 2.50,\n  \"projects\": {\n    \"/w\": {\n"
            "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
}

// Gives each test an in-memory store and a private config folder with one transcript, kConv, held
// in "/w". A conversation can thus be in the folder, in the store, in both or in neither, and
// these are the states the checks have to tell apart.
class ResumeChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(":memory:");
    ASSERT_OK(st);
    st_ = std::move(*st);
    // The environment already points to this folder, because cfg_ is built with the fixture,
    // before SetUp runs.
    test::writeFile(tmp_.join("cfg/projects/" + claudeTranscriptDir("/w") + "/" + kConv + ".jsonl"), R"({"cwd":"/w"})" "\n");
  }
  // An empty conv stores a session that holds no conversation.
  void addSession(const std::string& sid, const std::string& status, const std::string& conv) {
    store::Session s = test::sessionRow(sid, "p", status);
    s.claude_session_id = conv;
    ASSERT_OK(store::Sessions(*st_).AddSession(s));
  }
  // Uses the built-in profile unchanged and the folder "/w". An empty result means the
  // conversation may be reopened.
  std::optional<ResumeFault> check(const std::string& agent, const std::string& id, const std::string& prompt = "") {
    SpawnRequest req;
    req.agent = agent;
    req.resume_id = id;
    req.initial_prompt = prompt;
    return checkResumeTarget(*st_, "/w", req, agent::BuiltIn().at(agent), *Logger::discard());
  }

  static constexpr const char* kConv = "11111111-2222-4333-8444-555555555555";
  test::TempDir tmp_;
  // Declared after tmp_ because its initialiser uses tmp_.join; members are built in the order of
  // their declaration.
  ScopedEnv cfg_{"CLAUDE_CONFIG_DIR", tmp_.join("cfg")};
  std::unique_ptr<store::Store> st_;
};

// Each refusal alone, then every pair of them at once: the earlier one in
// the order (no resume arguments, a first prompt, a Claude id not in the
// folder, a conversation held by a stored session) is the reply.
TEST_F(ResumeChecks, RefusalsInTheirOrder) {
  // Held by a stored session; no transcript of it in the folder.
  const std::string held = "99999999-2222-4333-8444-555555555555";
  // An id with neither a transcript nor a stored session.
  const std::string elsewhere = "22222222-2222-4333-8444-555555555555";
  addSession("1001", "idle", held);
  // A copy of the profile, so clearing its resume arguments touches nothing but this test.
  agent::Profile noResume = agent::BuiltIn().at("codex");
  noResume.ResumeArgs.clear();
  const std::string kNoResume = "agent \"codex\" không vào lại được hội thoại cũ của nó";
  const std::string kPrompt = "không gửi được lượt đầu tiên khi mở lại hội thoại cũ";
  const std::string kNotInFolder = "không thấy hội thoại này trong thư mục transcript của dự án";
  const std::string kHeld = "hội thoại này đã thuộc cuộc chat 1001 và đang chạy";
  struct Case {
    const char* what;
    // False selects the noResume profile in place of the built-in one.
    bool resumable;
    std::string agent, id, prompt;
    int status;  // 0: no refusal
    std::string starts;
  };
  // The cases with two faults fix the order. For example, "held" under "claude-code" has no
  // transcript and also belongs to session 1001, and the reply must be the 400 for the folder, not
  // the 409. Under "codex" the folder is not looked at, so the same id gets the 409.
  const std::vector<Case> cases = {
      {"nothing to refuse", true, "claude-code", kConv, "", 0, ""},
      {"only Claude Code's ids are checked against its folder", true, "codex", kConv, "", 0, ""},
      {"no resume arguments", false, "codex", kConv, "", 400, kNoResume},
      {"a first prompt", true, "claude-code", kConv, "hello", 400, kPrompt},
      {"a blank first prompt is none", true, "claude-code", kConv, " \n\t", 0, ""},
      {"not in the folder", true, "claude-code", elsewhere, "", 400, kNotInFolder},
      {"held", true, "codex", held, "", 409, kHeld},
      {"no resume arguments before a first prompt", false, "codex", kConv, "x", 400, kNoResume},
      {"no resume arguments before a held conversation", false, "codex", held, "", 400, kNoResume},
      {"a first prompt before a Claude id not in the folder", true, "claude-code", elsewhere, "x", 400, kPrompt},
      {"a first prompt before a held conversation", true, "codex", held, "x", 400, kPrompt},
      {"a Claude id not in the folder before a held conversation", true, "claude-code", held, "", 400, kNotInFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnRequest req;
    req.agent = c.agent;
    req.resume_id = c.id;
    req.initial_prompt = c.prompt;
    const agent::Profile profile = c.resumable ? agent::BuiltIn().at(c.agent) : noResume;
    auto f = checkResumeTarget(*st_, "/w", req, profile, *Logger::discard());
    if (c.status == 0) {
      EXPECT_FALSE(f) << f->msg;
      // Nothing was refused, so there is no fault to read below.
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, c.status) << f->msg;
    // Only the beginning is compared, as a message about a held conversation goes on with advice
    // that depends on the session's status.
    EXPECT_TRUE(f->msg.starts_with(c.starts)) << f->msg;
  }
}

// The advice follows the stored status of the session that holds the conversation: a stopped one
// can be continued, a failed one has to be deleted first, and a running one would clash with a
// second. "exited" and "orphaned" give the same text.
TEST_F(ResumeChecks, TakenConversationSaysWhatToDo) {
  struct Case {
    std::string status, tail;
  };
  const std::vector<Case> cases = {
      {"exited", " — cuộc chat đó đã dừng. Bấm ▶ Chat tiếp trên chính nó để vào lại hội thoại này, thay vì mở thêm "
                 "một cuộc chat thứ hai trên cùng hội thoại."},
      {"orphaned", " — cuộc chat đó đã dừng. Bấm ▶ Chat tiếp trên chính nó để vào lại hội thoại này, thay vì mở "
                   "thêm một cuộc chat thứ hai trên cùng hội thoại."},
      {"failed", " — mà cuộc chat đó ở trạng thái LỖI, tức một lần mở trước không dựng được. Xoá nó khỏi danh sách "
                 "rồi thử lại."},
      {"waiting-input", " và đang chạy — mở thêm một cái nữa thì hai bên ghi đè lượt của nhau."},
  };
  // Counts up from 2000 so that each case stores a session under an id of its own.
  int n = 2000;
  for (const auto& c : cases) {
    const std::string sid = std::to_string(n++);
    addSession(sid, c.status, "");
    EXPECT_EQ(whyConversationIsTaken(*st_, sid), "hội thoại này đã thuộc cuộc chat " + sid + c.tail);
  }
  // No such session is stored, so the message ends after the id, without advice.
  EXPECT_EQ(whyConversationIsTaken(*st_, "7777"), "hội thoại này đã thuộc cuộc chat 7777");

  // Now through the whole check: kConv has a transcript in the folder, so it gets past that step
  // and is refused only because session 3000 holds it.
  addSession("3000", "exited", kConv);
  auto f = check("claude-code", kConv);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 409);
  EXPECT_NE(f->msg.find("Chat tiếp"), std::string::npos);
}

}  // namespace
}  // namespace tv::session
