/*
 * Checks how the settings are taken from the environment and how the token file is read, created
 * and shared. The load tests set variables through a guard and call Load, which returns folder,
 * port and token and leaves the logs folder and the token file on disk. The token tests call the
 * readers directly on a path in a temporary folder, two of them with forked processes working on
 * the same file. Environment and working directory belong to the whole process, so a test that
 * changes them has to put them back before the next one runs.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"

namespace tv::config {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const std::string& name, const char* value) {
    // Only the first change of a name saves its value. When a test sets TELLVANE_PORT to 9001 and
    // then to 0, a second save would record 9001 as the value to restore.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // nullopt records that the variable was not set at all, which is different from being set to
      // an empty value; the destructor then unsets it.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // setenv copies the text, so callers may pass the c_str() of a temporary string.
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  // Also runs when a failed ASSERT returns from the test early, so the next test still finds the
  // old environment.
  ~EnvGuard() {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lower case only, because this checks tokens the program made itself. A token file written by
// hand may hold upper case, as the file contents test shows.
bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Sorted because directory_iterator promises no order. Hidden files are listed too, so a temporary
// file with a leading dot would not go unnoticed.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigPort, Values) {
  // 0 can stand for a refusal because it is not a valid port. A plus sign and leading zeros are
  // accepted and read as decimal, so 08770 is 8770, while blanks on either side are refused. The
  // 20-digit value exceeds even 64 bits and must be refused, not wrapped into the range.
  struct Case {
    std::string raw;
    int want;  // 0: refused
  } cases[] = {
      {"8770", 8770}, {"65535", 65535}, {"1", 1},     {"+8770", 8770}, {"08770", 8770},
      {"0", 0},       {"65536", 0},     {"abc", 0},   {" 8770", 0},    {"8770 ", 0},
      {"-1", 0},      {"+", 0},         {"87x0", 0},  {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto p = parsePort(c.raw);
    if (c.want) {
      ASSERT_TRUE(p) << c.raw << ": " << p.error().message();
      EXPECT_EQ(*p, c.want);
    } else {
      ASSERT_FALSE(p) << c.raw;
      EXPECT_EQ(p.error().message(), "invalid TELLVANE_PORT \"" + c.raw + "\": want 1-65535");
    }
  }
  // Control characters are shown escaped: the tab appears in the message as a backslash and a t.
  EXPECT_EQ(parsePort("\t1").error().message(), "invalid TELLVANE_PORT \"\\t1\": want 1-65535");
}

TEST(ConfigLoad, FreshHomeFromLocalAppData) {
  test::TempDir tmp;
  EnvGuard env;
  env.set("TELLVANE_HOME", nullptr);
  env.set("TELLVANE_PORT", nullptr);
  env.set("LOCALAPPDATA", tmp.path().c_str());
  auto cfg = Load();
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Dir, tmp.join("tellvane"));
  EXPECT_EQ(cfg->Port, 8770);
  EXPECT_EQ(BaseURL(*cfg), "http://127.0.0.1:8770");
  EXPECT_EQ(modeOf(tmp.join("tellvane/logs")), 0700u);
  EXPECT_EQ(modeOf(tmp.join("tellvane")), 0700u) << "a missing home is made owner-only too";
  // The file is compared untrimmed, so it must hold exactly 64 characters with no line break at
  // the end.
  std::string file = test::readFile(tmp.join("tellvane/token"));
  EXPECT_TRUE(isLowerHex64(file)) << file;
  EXPECT_EQ(cfg->Token, file);
  EXPECT_EQ(modeOf(tmp.join("tellvane/token")), 0600u);
  EXPECT_EQ(listDir(tmp.join("tellvane")), (std::vector<std::string>{"logs", "token"})) << "no temporary file left";

  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Token, cfg->Token) << "the token is created once";
}

TEST(ConfigLoad, HomeSourcesAndPort) {
  test::TempDir tmp;
  EnvGuard env;
  env.set("TELLVANE_HOME", nullptr);
  env.set("LOCALAPPDATA", nullptr);
  // The sources are taken away one after another, so each answer can only come from the next:
  // XDG_DATA_HOME, then .local/share under HOME, then none.
  env.set("XDG_DATA_HOME", tmp.join("xdg").c_str());
  EXPECT_EQ(*defaultHomeDir(), tmp.join("xdg/tellvane"));
  env.set("XDG_DATA_HOME", "relative/xdg");
  env.set("HOME", tmp.path().c_str());
  EXPECT_EQ(*defaultHomeDir(), tmp.join(".local/share/tellvane")) << "a relative XDG_DATA_HOME is ignored";
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(defaultHomeDir().error().message(), "neither TELLVANE_HOME nor LOCALAPPDATA is set");
  EXPECT_EQ(Load().error().message(), "neither TELLVANE_HOME nor LOCALAPPDATA is set");

  env.set("TELLVANE_HOME", tmp.join("home").c_str());
  env.set("TELLVANE_PORT", "9001");
  auto cfg = Load();
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Dir, tmp.join("home"));
  EXPECT_EQ(BaseURL(*cfg), "http://127.0.0.1:9001");
  // The home is still the one that loaded a moment ago, so the port alone can make this Load fail.
  env.set("TELLVANE_PORT", "0");
  EXPECT_EQ(Load().error().message(), "invalid TELLVANE_PORT \"0\": want 1-65535");
}

TEST(ConfigLoad, RelativeHomeBecomesAbsolute) {
  test::TempDir tmp;
  EnvGuard env;
  env.set("TELLVANE_PORT", nullptr);
  env.set("TELLVANE_HOME", "./rel/home");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto cfg = Load();
  // Built from current_path() and not from tmp.path(), since the temporary folder may be reached
  // through a link that the working directory shows resolved. The leading ./ must be gone from the
  // result.
  std::string expect = (std::filesystem::current_path() / "rel/home").string();
  // Goes back before the first ASSERT, which could otherwise return and leave the process in a
  // folder about to be deleted.
  std::filesystem::current_path(old);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Dir, expect);
  EXPECT_TRUE(std::filesystem::exists(tmp.join("rel/home/token")));
}

TEST(ConfigLoad, UncreatableHome) {
  test::TempDir tmp;
  EnvGuard env;
  env.set("TELLVANE_PORT", nullptr);
  // A plain file in place of a parent folder makes mkdir fail even for root, which a folder
  // without write permission would not.
  test::writeFile(tmp.join("file"), "x");
  env.set("TELLVANE_HOME", tmp.join("file/home").c_str());
  auto cfg = Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("create config dir: mkdir " + tmp.join("file")))
      << cfg.error().message();
}

TEST(ConfigToken, FileContents) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding white space is trimmed before counting, and upper case is kept as written. The
  // case ending in g has 64 characters, so it passes the length check and fails as hex. For 5000
  // characters the message says 4096, because no more than that is read.
  struct Case {
    std::string content;
    std::string want_token;
    std::string want_err;  // with P for the path
  } cases[] = {
      {hex, hex, ""},
      {hex + "\n", hex, ""},
      {" \t" + hex + "\r\n", hex, ""},
      {upper, upper, ""},
      {hex.substr(1), "", "token file P is corrupt (want 64 hex chars, got 63); delete it to regenerate"},
      {hex + "0", "", "token file P is corrupt (want 64 hex chars, got 65); delete it to regenerate"},
      {hex.substr(1) + "g", "", "token file P is corrupt (not hex); delete it to regenerate"},
      {std::string(5000, 'a'), "", "token file P is corrupt (want 64 hex chars, got 4096); delete it to regenerate"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    std::string path = tmp.join("token");
    test::writeFile(path, c.content);
    auto tok = loadOrCreateToken(path);
    if (c.want_err.empty()) {
      ASSERT_OK(tok);
      EXPECT_EQ(*tok, c.want_token);
    } else {
      ASSERT_FALSE(tok);
      std::string want = c.want_err;
      // The first capital P in each expected text is the placeholder, so find cannot hit another
      // letter.
      want.replace(want.find('P'), 1, path);
      EXPECT_EQ(tok.error().message(), want);
    }
    EXPECT_EQ(test::readFile(path), c.content) << "the file is never rewritten";
  }
}

TEST(ConfigToken, MissingFileIsReportedAsSuch) {
  test::TempDir tmp;
  auto tok = readToken(tmp.join("token"));
  ASSERT_FALSE(tok);
  // The kind of error is checked, not its text, so a caller can tell a missing file from a corrupt
  // one.
  EXPECT_TRUE(tok.error().is(ErrNotExist)) << tok.error().message();
}

TEST(ConfigToken, ReadableByOthersIsSetBackTo0600) {
  test::TempDir tmp;
  std::string path = tmp.join("token");
  test::writeFile(path, std::string(64, 'a'));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Reading has a side effect: a token file of this user that is open to others is accepted and
  // its mode corrected in the same call.
  ASSERT_TRUE(readToken(path));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ConfigToken, EmptyFileIsAdoptedForAboutHalfASecondThenReported) {
  test::TempDir tmp;
  std::string path = tmp.join("token");
  test::writeFile(path, " \n");
  auto started = std::chrono::steady_clock::now();
  auto tok = loadOrCreateToken(path);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().is(errTokenEmpty));
  EXPECT_EQ(tok.error().message(), "token file " + path + " is corrupt (empty); delete it to regenerate");
  // A file with nothing but white space may be one that another process is still filling, so the
  // call waits before giving up. An answer in under 400 ms would mean it did not wait.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(test::readFile(path), " \n");
}

TEST(ConfigToken, EmptyFileFilledByAnotherWriterIsAdopted) {
  test::TempDir tmp;
  std::string path = tmp.join("token");
  test::writeFile(path, "");
  const std::string hex(64, 'c');
  test::ForkedChild writer([&](int from_parent, int) {
    test::ForkedChild::readLineFrom(from_parent);
    // The pause begins when the parent is about to read, so the parent should find the file empty
    // at first. 100 ms is well inside the half second for which an empty file is given a chance.
    usleep(100 * 1000);
    test::writeFile(path, hex);
    return 0;
  });
  writer.sendLine("go");
  auto tok = loadOrCreateToken(path);
  ASSERT_OK(tok);
  EXPECT_EQ(*tok, hex);
  EXPECT_EQ(writer.wait(), 0);
}

TEST(ConfigToken, RacingProcessesEndWithOneToken) {
  // A race does not go wrong on every run, so it is repeated, each time in a new folder with no
  // token.
  for (int round = 0; round < 5; ++round) {
    test::TempDir tmp;
    std::string path = tmp.join("token");
    std::vector<std::unique_ptr<test::ForkedChild>> kids;
    for (int i = 0; i < 6; ++i) {
      kids.push_back(std::make_unique<test::ForkedChild>([&](int from_parent, int to_parent) {
        test::ForkedChild::readLineFrom(from_parent);  // start together
        auto tok = loadOrCreateToken(path);
        test::ForkedChild::writeLine(to_parent, tok ? *tok : "ERR " + tok.error().message());
        return 0;
      }));
    }
    // Every child is forked and waiting before the first line goes out, which brings their calls
    // close together.
    for (auto& k : kids) k->sendLine("go");
    std::vector<std::string> tokens;
    for (auto& k : kids) tokens.push_back(k->readLine());
    for (auto& k : kids) EXPECT_EQ(k->wait(), 0);
    std::string file = test::readFile(path);
    ASSERT_TRUE(isLowerHex64(file)) << file;
    // A process that lost the race must return the token from the file. If it returned the one it
    // had generated itself, it would differ from the file here.
    for (const auto& t : tokens) EXPECT_EQ(t, file) << "round " << round;
    EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"token"}) << "no temporary files left";
  }
}

}  // namespace
}  // namespace tv::config
