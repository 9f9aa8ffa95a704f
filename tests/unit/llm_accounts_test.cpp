// The subscription proxy's token folder over real files: where the folder is,
// which files are accounts, the safe file names, the listings and views, the
// rewrite of the "disabled" flag, and where the proxy program is found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "ipc/codec.h"
#include "llm/accounts.h"
#include "llm/wire.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

// Sets (or, for nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer that getenv returned. If the variable was unset, old_ stays empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or removes the variable if there was none, so that an empty value
  // and an absent one stay distinct. Nested guards unwind in reverse order.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The default mode is the owner-only one of a token file. Tests pass 0700 or 0755 for a program
// that must be executable, and 0644 to see the mode tightened.
void put(const std::string& path, std::string_view text, mode_t mode = 0600) {
  ASSERT_OK(writeFileAtomic(path, text, mode));
}

// A file that cannot be read, or is over 1 MiB, gives a marker text, so a comparison fails with a
// readable message.
std::string slurp(const std::string& path) {
  auto r = readFileLimited(path, 1 << 20);
  return r ? *r : std::string("<missing>");
}

// Lists whatever the folder holds, hidden files included, so a temporary file left by a write
// shows up. Sorted because the iterator's order is unspecified.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Encoding the record lets one string comparison cover all its fields, including whether an
// optional one is left out.
std::string accountText(const std::optional<SubAccount>& a) { return a ? ipc::encode(*a) : "none"; }

// Quotes are removed only when the same mark stands at both ends of a text of at least two
// characters. Double quotes then resolve backslash escapes, and single quotes turn a doubled mark
// into one. A lone or mismatched mark leaves the text unchanged.
TEST(LlmCpaFolder, UnquoteYAMLScalar) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {R"("C:\\Users\\me\\auths")", R"(C:\Users\me\auths)"},
           {R"("say \"hi\"")", R"(say "hi")"},
           {R"('it''s')", "it's"},
           {"''", ""},
           {R"("")", ""},
           {"'", "'"},
           {"\"", "\""},
           {"plain", "plain"},
           {"'open", "'open"},
           {"\"mixed'", "\"mixed'"},
           {"", ""}})
    EXPECT_EQ(unquoteYAMLScalar(in), out) << in;
}

// The tilde counts only as the first character, and only when it stands alone or is followed by a
// slash or backslash. "~other/x" names another user's folder and stays as it is.
TEST(LlmCpaFolder, ExpandTilde) {
  ScopedEnv home("HOME", "/home/tester");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"~", "/home/tester"},
           {"~/", "/home/tester"},
           {"~/tokens", "/home/tester/tokens"},
           {"~\\tokens", "/home/tester/tokens"},
           {"~other/x", "~other/x"},
           {"/abs/~/x", "/abs/~/x"},
           {"rel", "rel"},
           {"", ""}})
    EXPECT_EQ(expandTilde(in), out) << in;
}

TEST(LlmCpaFolder, AuthDirFromTheServeConfiguration) {
  test::TempDir home, user, empty_path;
  // HOME and PATH point to empty folders, so a proxy installed on the machine running the test
  // cannot supply a configuration.
  ScopedEnv h("HOME", user.path());
  ScopedEnv p("PATH", empty_path.path());
  struct Case {
    const char* what;
    std::optional<std::string> yaml;  // nullopt: no cpa-serve.yaml
    std::string want;
  };
  // The line must start at the first column. A value that is empty, with or without quotes, counts
  // as no value and gives the default folder under HOME. The CR of a CR LF ending is not part of
  // the value.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, user.join(".cli-proxy-api")},
      {"quoted Windows path", "port: 8317\nauth-dir: \"C:\\\\Users\\\\me\\\\auths\"\n", R"(C:\Users\me\auths)"},
      {"indented line is not seen", "server:\n  auth-dir: /srv/nested\n", user.join(".cli-proxy-api")},
      {"empty quoted value", "auth-dir: \"\"\n", user.join(".cli-proxy-api")},
      {"empty value", "auth-dir:   \n", user.join(".cli-proxy-api")},
      {"CR LF and single quotes", "a: 1\r\nauth-dir: '/srv/o''brien'\r\nb: 2\r\n", "/srv/o'brien"},
      {"tilde", "auth-dir: ~/tokens\n", user.join("tokens")},
      {"first line wins", "auth-dir: /first\nauth-dir: /second\n", "/first"},
  };
  // The cases share one home, so each must overwrite or remove the file left by the one before. In
  // the first case there is nothing to remove, and the failed unlink is harmless.
  for (const auto& c : cases) {
    if (c.yaml)
      put(home.join("cpa-serve.yaml"), *c.yaml);
    else
      ::unlink(home.join("cpa-serve.yaml").c_str());
    EXPECT_EQ(cpaAuthDir(home.path(), {}), c.want) << c.what;
  }
}

// Walks down the order of choice: the serve file's line, then the line in the program's own
// configuration, then the default folder under HOME.
TEST(LlmCpaFolder, BeforeTheSharedProxyRanTheProgramsConfigurationDecides) {
  test::TempDir home, user, tools, empty_path;
  ScopedEnv h("HOME", user.path());
  ScopedEnv p("PATH", empty_path.path());
  put(tools.join("cli-proxy-api"), "#!/bin/sh\n", 0700);
  put(tools.join("config.yaml"), "port: 8317\nauth-dir: \"~/custom-auths\"\n");
  // The configuration path is left empty, so config.yaml is looked for beside the program.
  const CpaSettings settings{tools.join("cli-proxy-api"), ""};

  EXPECT_EQ(cpaAuthDir(home.path(), settings), user.join("custom-auths"));
  put(home.join("cpa-serve.yaml"), "port: 9000\n");
  EXPECT_EQ(cpaAuthDir(home.path(), settings), user.join("custom-auths")) << "serve file without the line";
  put(home.join("cpa-serve.yaml"), "auth-dir: /srv/served\n");
  // Now both files have the line and the serve file wins.
  EXPECT_EQ(cpaAuthDir(home.path(), settings), "/srv/served");
  ::unlink(home.join("cpa-serve.yaml").c_str());
  put(tools.join("config.yaml"), "port: 8317\n");
  EXPECT_EQ(cpaAuthDir(home.path(), settings), user.join(".cli-proxy-api")) << "neither has the line";
}

TEST(LlmCpaAccounts, WhichFilesAreAccounts) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: the file does not exist
    std::string want;                    // the record's JSON, or "none"
  };
  // The provider is the "type" value if that is a usable string, otherwise the part of the file
  // name before the dash, in lower case either way. So "codex.json" has no provider without a
  // type, and "-codex.json" has an empty one. Content that is missing, broken or not an object
  // does not disqualify a file whose name gives the provider. Keys match in any letter case, but
  // an exact key wins over a folded one.
  const std::vector<Case> cases = {
      {"codex-me@example.com.json", "{}", R"({"nha":"codex","tep":"codex-me@example.com.json","ten":"codex-me@example.com","tat":false})"},
      {"Claude-Work.json", "", R"({"nha":"claude","tep":"Claude-Work.json","ten":"Claude-Work","tat":false})"},
      {"codex.json", "{}", "none"},
      {"-codex.json", "{}", "none"},
      {"typed.json", R"({"type":"  Claude ","email":"  a@b.c ","disabled":true,"prefix":" team "})",
       R"({"nha":"claude","tep":"typed.json","ten":"a@b.c","tat":true,"tien_to":"team"})"},
      {"UPPER.JSON", R"({"type":"kimi"})", R"({"nha":"kimi","tep":"UPPER.JSON","ten":"UPPER","tat":false})"},
      {"kimi-x.json.bak", R"({"type":"kimi"})", "none"},
      {"notes.txt", R"({"type":"kimi"})", "none"},
      {"codex-broken.json", "{oops", R"({"nha":"codex","tep":"codex-broken.json","ten":"codex-broken","tat":false})"},
      {"codex-gone.json", std::nullopt, R"({"nha":"codex","tep":"codex-gone.json","ten":"codex-gone","tat":false})"},
      {"codex-array.json", R"(["type","xai"])", R"({"nha":"codex","tep":"codex-array.json","ten":"codex-array","tat":false})"},
      {"codex-types.json", R"({"type":5,"email":"e@x","disabled":"yes","prefix":[1]})",
       R"({"nha":"codex","tep":"codex-types.json","ten":"e@x","tat":false})"},
      {"folded.json", R"({"TYPE":"XAI","Email":"E@x","DISABLED":true,"Prefix":"p"})",
       R"({"nha":"xai","tep":"folded.json","ten":"E@x","tat":true,"tien_to":"p"})"},
      {"exact-first.json", R"({"Type":"kimi","type":"codex"})",
       R"({"nha":"codex","tep":"exact-first.json","ten":"exact-first","tat":false})"},
  };
  for (const auto& c : cases) {
    // Files of earlier cases stay in the folder, which does no harm because each record is read by
    // its own name.
    if (c.content) put(dir.join(c.name), *c.content);
    EXPECT_EQ(accountText(readAccountFile(dir.path(), c.name)), c.want) << c.name;
  }
}

// A name must be a single path component ending in .json, in any letter case. Two dots in a row
// are refused even inside a name, as in "codex..a.json", and so are both kinds of slash. An empty
// folder gives no path, and a folder's trailing slash is not doubled.
TEST(LlmCpaAccounts, AccountPathAcceptsOnlyPlainTokenNames) {
  struct Case {
    std::string folder, name;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"/t", "codex-a.json", "/t/codex-a.json"},
           {"/t/", "codex-a.JSON", "/t/codex-a.JSON"},
           {"/t", "../codex-a.json", std::nullopt},
           {"/t", "codex..a.json", std::nullopt},
           {"/t", "sub/codex-a.json", std::nullopt},
           {"/t", "sub\\codex-a.json", std::nullopt},
           {"/t", "/etc/codex-a.json", std::nullopt},
           {"/t", "codex-a.txt", std::nullopt},
           {"/t", "codex-a.json.tmp", std::nullopt},
           {"/t", "", std::nullopt},
           {"", "codex-a.json", std::nullopt},
       })
    EXPECT_EQ(accountPath(c.folder, c.name), c.want) << c.folder << " " << c.name;
}

TEST(LlmCpaAccounts, ListingsAndViews) {
  test::TempDir dir;
  put(dir.join("b-1.json"), R"({"type":"codex","email":"b1@x"})");
  put(dir.join("B-2.json"), R"({"type":"codex","email":"B2@x","disabled":true})");
  put(dir.join("a-1.json"), R"({"type":"claude","disabled":true})");
  put(dir.join("other-1.json"), R"({"type":"gemini-cli"})");
  put(dir.join("notes.txt"), "x");
  // A folder with a fitting name, to show that the listing takes only files.
  ASSERT_EQ(::mkdir(dir.join("kimi-dir.json").c_str(), 0700), 0);

  std::vector<std::string> files;
  for (const auto& a : listSubAccounts(dir.path())) files.push_back(a.file);
  // The order is by byte value, so capital "B" comes before small "a".
  EXPECT_EQ(files, (std::vector<std::string>{"B-2.json", "a-1.json", "b-1.json", "other-1.json"}));
  EXPECT_TRUE(listSubAccounts(dir.join("missing")).empty());
  EXPECT_TRUE(listSubAccounts("").empty());

  auto all = subAccountsByProvider(dir.path(), nullptr);
  // Counts codex, claude and gemini-cli. The size is checked before the lookups below because
  // indexing a map adds a missing key.
  EXPECT_EQ(all.size(), 3u);
  ASSERT_EQ(all["codex"].size(), 2u);
  EXPECT_EQ(all["codex"][0].file, "B-2.json");
  EXPECT_EQ(all["gemini-cli"].size(), 1u);
  // With a filter, the result holds just the named providers and no empty entries for the others.
  const std::set<std::string> only = {"claude"};
  auto some = subAccountsByProvider(dir.path(), &only);
  EXPECT_EQ(some.size(), 1u);
  EXPECT_EQ(some["claude"].size(), 1u);

  auto now = subAccountsNow(dir.path());
  // Asked with contains because indexing would create the entry. The unfiltered listing above
  // shows gemini-cli, but this view keeps to the catalogue.
  EXPECT_FALSE(now.contains("gemini-cli"));
  EXPECT_EQ(now["codex"].size(), 2u);
  EXPECT_EQ(now["claude"].size(), 1u) << "a paused account is still listed";
  // Claude's only account is paused, so that provider does not count as logged in. Codex still has
  // b-1.json beside its paused one.
  EXPECT_EQ(loggedInSubProviders(dir.path()), std::set<std::string>{"codex"});
  EXPECT_EQ(accountText(findSubAccount(dir.path(), "b-1.json")),
            R"({"nha":"codex","tep":"b-1.json","ten":"b1@x","tat":false})");
  // The file name must match in letter case, unlike the keys inside the file.
  EXPECT_FALSE(findSubAccount(dir.path(), "B-1.json"));
  EXPECT_FALSE(findSubAccount(dir.path(), "other-1.json")) << "outside the catalogue";
}

// The file is written anew with sorted keys and an indent of two spaces, but the values must not
// change. Numbers keep their spelling, so 2.50, 1E3 and the 23-digit integer come back as they
// were; reading them as doubles would alter them.
TEST(LlmCpaAccounts, PausingKeepsEveryOtherKeyAndValue) {
  test::TempDir dir;
  const std::string file = dir.join("codex-me.json");
  put(file,
      R"({"type":"codex","zeta":{"b":[1,2.50,{"y":null,"x":"ký tự"}],"a":{}},"big":12345678901234567890123,)"
      R"("exp":1E3,"neg":-7,"list":[],"Disabled":"kept","email":"me@x","esc":"a\"b\\c\n\u0001"})",
      0644);
  ASSERT_OK(setAccountDisabled(dir.path(), "codex-me.json", true));
  // "Disabled" with a capital is treated as some other key and kept, while the exact "disabled" is
  // added beside it.
  EXPECT_EQ(slurp(file), R"({
  "Disabled": "kept",
  "big": 12345678901234567890123,
  "disabled": true,
  "email": "me@x",
  "esc": "a\"b\\c\n\u0001",
  "exp": 1E3,
  "list": [],
  "neg": -7,
  "type": "codex",
  "zeta": {
    "a": {},
    "b": [
      1,
      2.50,
      {
        "x": "ký tự",
        "y": null
      }
    ]
  }
})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file was put with 0644, so the rewrite narrows it to the owner. The mask removes the file
  // type bits that stat also reports.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"codex-me.json"});
  // Both spellings are now in the file, and the exact key decides.
  EXPECT_TRUE(readAccountFile(dir.path(), "codex-me.json")->disabled);

  ASSERT_OK(setAccountDisabled(dir.path(), "codex-me.json", false));
  EXPECT_FALSE(readAccountFile(dir.path(), "codex-me.json")->disabled);
  // Resuming writes the flag as false instead of deleting the key.
  EXPECT_NE(slurp(file).find("\"disabled\": false"), std::string::npos);
}

TEST(LlmCpaAccounts, PausingRefusals) {
  test::TempDir dir;
  put(dir.join("codex-bad.json"), "{oops");
  put(dir.join("codex-list.json"), "[1]");
  // Names that do not lead to a path in the folder are refused before a file is touched.
  for (std::string name : {"../codex-a.json", "codex-a.txt", "a/b.json", ""}) {
    Error e = setAccountDisabled(dir.path(), name, true);
    EXPECT_EQ(errnoOf(e), EINVAL) << name;
    EXPECT_EQ(e.message(), "Invalid argument") << name;
  }
  // Reading an account accepts an absent file, but pausing one does not, and the listing at the
  // end shows that no file was created for it.
  EXPECT_TRUE(setAccountDisabled(dir.path(), "codex-missing.json", true).is(ErrNotExist));
  for (std::string name : {"codex-bad.json", "codex-list.json"}) {
    std::string before = slurp(dir.join(name));
    EXPECT_FALSE(setAccountDisabled(dir.path(), name, true).ok()) << name;
    // A file that does not hold a JSON object must stay byte for byte as it was, because a rewrite
    // would destroy what is left of it.
    EXPECT_EQ(slurp(dir.join(name)), before) << name;
  }
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"codex-bad.json", "codex-list.json"}));
}

// Two threads make 20 rewrites each of the same file. The final flag depends on which one finishes
// last, so only the file's integrity is checked.
TEST(LlmCpaAccounts, OverlappingPausesKeepTheFileWhole) {
  test::TempDir dir;
  const std::string file = dir.join("codex-me.json");
  // The 64 KiB payload makes the file large enough for a torn or mixed write to show, either as
  // bad JSON or as a wrong length.
  put(file, R"({"type":"codex","email":"me@x","payload":")" + std::string(64 * 1024, 'p') + R"("})");
  auto toggler = [&](bool start) {
    // The flag alternates from the given start: true, false, true for the first thread and false,
    // true, false for the second, so they keep asking for opposite values.
    for (int i = 0; i < 20; ++i) EXPECT_OK(setAccountDisabled(dir.path(), "codex-me.json", (i % 2 == 0) == start));
  };
  std::thread a(toggler, true), b(toggler, false);
  a.join();
  b.join();
  // Parsing without exceptions turns broken text into a discarded value, which fails the object
  // check below instead of ending the test with a throw.
  auto parsed = nlohmann::json::parse(slurp(file), nullptr, false);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed["payload"].get<std::string>().size(), 64u * 1024);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"codex-me.json"});
}

// The stages build on each other. Files from earlier stages stay in place, so each later success
// also shows which place is preferred over the ones already filled.
TEST(LlmCpaProgram, FindCPA) {
  test::TempDir user, on_path, elsewhere;
  ScopedEnv h("HOME", user.path());
  ScopedEnv p("PATH", on_path.path());
  const std::string kMissing =
      "không tìm thấy cli-proxy-api trên máy này — cài nó rồi khai đường dẫn ở cấu hình LLM, hoặc đặt nó vào PATH";

  auto none = findCPA({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kMissing);

  // In ~/.cliproxyapi, without its configuration.
  ASSERT_EQ(::mkdir(user.join(".cliproxyapi").c_str(), 0700), 0);
  put(user.join(".cliproxyapi/cli-proxy-api"), "#!/bin/sh\n", 0700);
  auto no_config = findCPA({});
  ASSERT_FALSE(no_config);
  // The program was found this time, so the message names the configuration file that was expected
  // beside it and not a missing program.
  EXPECT_EQ(no_config.error().message(), "không thấy tệp cấu hình của cli-proxy-api tại " +
                                             user.join(".cliproxyapi/config.yaml") + " — khai đường dẫn ở cấu hình LLM");
  put(user.join(".cliproxyapi/config.yaml"), "port: 1\n");
  auto home_copy = findCPA({});
  ASSERT_OK(home_copy);
  EXPECT_EQ(home_copy->program, user.join(".cliproxyapi/cli-proxy-api"));
  EXPECT_EQ(home_copy->config, user.join(".cliproxyapi/config.yaml"));

  // On PATH it is found first.
  put(on_path.join("cli-proxy-api"), "#!/bin/sh\n", 0755);
  put(on_path.join("config.yaml"), "port: 2\n");
  auto found = findCPA({});
  ASSERT_OK(found);
  // The copy under HOME is still complete, so this shows that PATH comes first.
  EXPECT_EQ(found->program, on_path.join("cli-proxy-api"));
  EXPECT_EQ(found->config, on_path.join("config.yaml"));

  // The settings win, and a configuration they name must exist.
  put(elsewhere.join("my.yaml"), "port: 3\n");
  // No file "cpa" was created, yet the call succeeds: a program named in the settings is taken as
  // given, and only the configuration is checked for existence.
  auto set = findCPA({elsewhere.join("cpa"), elsewhere.join("my.yaml")});
  ASSERT_OK(set);
  EXPECT_EQ(set->program, elsewhere.join("cpa"));
  EXPECT_EQ(set->config, elsewhere.join("my.yaml"));
  // A complete pair is still on PATH, but a configuration named in the settings is not silently
  // replaced by the one found there.
  auto missing = findCPA({"", elsewhere.join("gone.yaml")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "không thấy tệp cấu hình của cli-proxy-api tại " + elsewhere.join("gone.yaml") +
                                           " — khai đường dẫn ở cấu hình LLM");
}

}  // namespace
}  // namespace tv::llm
