// The API key store over real files in a temporary home: the plain layout it
// still reads, the older single-key file, the protected form it writes, the
// refusal to treat a file that does not open as plain text, and the order of
// the candidate chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/files.h"
#include "llm/keystore.h"
#include "platform/protect.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

std::string keystoreSlurp(const std::string& path) {
  auto r = readFileLimited(path, 1 << 20);
  return r ? *r : std::string("<missing>");
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> values(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.value);
  return out;
}

using test::CapturedLog;

size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(LlmKeyIds, FingerprintAndIdForms) {
  EXPECT_EQ(keyFingerprint("sk-test"), "f3abf2a6cc4f0098");
  EXPECT_EQ(keyFingerprint("  sk-test\r\n"), "f3abf2a6cc4f0098");
  EXPECT_EQ(newKeyID("openai", "f3abf2a6cc4f0098"), "openai#f3abf2a6cc4f0098");

  struct Case {
    std::string id;
    bool ok;
    std::string code, fingerprint;
  };
  for (const auto& c : std::vector<Case>{
           {"openai#f3abf2a6cc4f0098", true, "openai", "f3abf2a6cc4f0098"},
           {"a#b#c", true, "a", "b#c"},
           {"#f3abf2a6cc4f0098", false, "", ""},
           {"openai#", false, "", ""},
           {"openai", false, "", ""},
           {"", false, "", ""},
       }) {
    std::string code = "x", fp = "x";
    EXPECT_EQ(parseKeyID(c.id, code, fp), c.ok) << c.id;
    EXPECT_EQ(code, c.code) << c.id;
    EXPECT_EQ(fp, c.fingerprint) << c.id;
  }
}

TEST(LlmKeyStore, PlainLayoutIsReadLineByLine) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"CR LF, blanks, comments, a repeat", "sk-a\r\n\r\n# a note\r\n  sk-b  \r\n   \r\n  # indented note\r\nsk-a\r\n",
       {"sk-a", "sk-b"}},
      {"repeat with other spaces keeps first place", "sk-b\n sk-a\nsk-b \n", {"sk-b", "sk-a"}},
      {"no final line feed", "sk-a\nsk-c", {"sk-a", "sk-c"}},
      {"only comments", "# nothing\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    ASSERT_OK(writeFileAtomic(home.join("llm-openai.keys"), c.content, 0600));
    KeyStore ks(home.path());
    EXPECT_EQ(values(ks.list("openai")), c.keys) << c.what;
    EXPECT_EQ(ks.count(" OpenAI "), c.keys.size()) << c.what;
    for (const auto& k : ks.list("openai")) EXPECT_EQ(k.fingerprint, keyFingerprint(k.value)) << c.what;
  }
}

TEST(LlmKeyStore, WritesAreProtectedPrivateAndReadByAFreshStore) {
  test::TempDir home;
  {
    KeyStore ks(home.path());
    ASSERT_OK(ks.add("anthropic", "  sk-ant-one  "));
    ASSERT_OK(ks.add("anthropic", "sk-ant-two"));
  }
  const std::string file = home.join("llm-anthropic.keys");
  const std::string content = keystoreSlurp(file);
  EXPECT_TRUE(platform::isProtected(content));
  EXPECT_EQ(content.find("sk-ant"), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(home.join("protect.key")), 0600);
  EXPECT_EQ(keystoreSlurp(home.join("protect.key")).size(), 32u);

  KeyStore fresh(home.path());
  auto keys = fresh.list("anthropic");
  EXPECT_EQ(values(keys), (std::vector<std::string>{"sk-ant-one", "sk-ant-two"}));
  EXPECT_EQ(keys[0].fingerprint, "ab3f1693fe6ca618");
  EXPECT_EQ(fresh.read("anthropic", "ab3f1693fe6ca618"), "sk-ant-one");
  EXPECT_EQ(fresh.read("anthropic", "0000000000000000"), "");
}

TEST(LlmKeyStore, PlainFileIsProtectedAtTheNextWrite) {
  test::TempDir home;
  const std::string file = home.join("llm-google.keys");
  ASSERT_OK(writeFileAtomic(file, "AIza-one\n", 0644));
  KeyStore ks(home.path());
  EXPECT_EQ(values(ks.list("google")), std::vector<std::string>{"AIza-one"});
  ASSERT_OK(ks.add("google", "AIza-two"));
  EXPECT_TRUE(platform::isProtected(keystoreSlurp(file)));
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(values(ks.list("google")), (std::vector<std::string>{"AIza-one", "AIza-two"}));
}

TEST(LlmKeyStore, OlderSingleKeyFile) {
  test::TempDir home;
  const std::string legacy = home.join("llm-openai.key");
  const std::string file = home.join("llm-openai.keys");
  ASSERT_OK(writeFileAtomic(legacy, "  sk-old \r\n", 0600));
  KeyStore ks(home.path());
  EXPECT_EQ(values(ks.list("openai")), std::vector<std::string>{"sk-old"});

  ASSERT_OK(ks.add("openai", "sk-new"));
  EXPECT_FALSE(present(legacy));
  EXPECT_EQ(values(ks.list("openai")), (std::vector<std::string>{"sk-old", "sk-new"}));

  // The key file, once written, wins over an older file that reappears.
  ASSERT_OK(writeFileAtomic(legacy, "sk-stray", 0600));
  EXPECT_EQ(values(ks.list("openai")), (std::vector<std::string>{"sk-old", "sk-new"}));

  // Removing the last keys deletes both files.
  ASSERT_OK(ks.remove("openai", keyFingerprint("sk-old")));
  ASSERT_OK(ks.remove("openai", keyFingerprint("sk-new")));
  EXPECT_FALSE(present(file));
  EXPECT_FALSE(present(legacy));
  EXPECT_TRUE(ks.list("openai").empty());
}

TEST(LlmKeyStore, EmptyOlderFileHoldsNoKey) {
  test::TempDir home;
  ASSERT_OK(writeFileAtomic(home.join("llm-openai.key"), " \n ", 0600));
  EXPECT_TRUE(KeyStore(home.path()).list("openai").empty());
}

TEST(LlmKeyStore, AddAndRemoveThatChangeNothingWriteNothing) {
  test::TempDir home;
  KeyStore ks(home.path());
  ASSERT_OK(ks.add("openai", "sk-one"));
  const std::string file = home.join("llm-openai.keys");
  const std::string before = keystoreSlurp(file);

  EXPECT_OK(ks.add("openai", "\tsk-one  "));
  EXPECT_EQ(keystoreSlurp(file), before);

  Error e = ks.remove("openai", "ffffffffffffffff");
  EXPECT_TRUE(e.is(ErrNoSuchKey));
  EXPECT_EQ(e.message(), "không có khoá nào mang băm ấy");
  EXPECT_EQ(keystoreSlurp(file), before);
}

TEST(LlmKeyStore, RefusalsName) {
  test::TempDir home;
  struct Case {
    const char* what;
    std::string folder, code, key;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"blank folder", "  ", "openai", "sk-x", "kho khoá chưa có thư mục dữ liệu"},
           {"unknown provider", home.path(), "nope", "sk-x", "mã nhà cung cấp không có trong sổ"},
           {"empty key", home.path(), "openai", " \t ", "khoá rỗng"},
       }) {
    KeyStore ks(c.folder);
    EXPECT_EQ(ks.add(c.code, c.key).message(), c.text) << c.what;
    EXPECT_TRUE(ks.list(c.code).empty()) << c.what;
  }
  KeyStore blank("");
  EXPECT_TRUE(blank.add("openai", "sk-x").is(ErrNoKeyDir));
  EXPECT_TRUE(blank.remove("openai", "x").is(ErrNoKeyDir));
  EXPECT_FALSE(blank.filePath("openai"));
  EXPECT_TRUE(KeyStore(home.path()).remove("nope", "x").is(ErrNoSuchProvider));
  EXPECT_EQ(*KeyStore(home.path()).filePath(" OpenRouter"), home.join("llm-openrouter.keys"));
  EXPECT_EQ(*KeyStore(home.path()).legacyPath("google"), home.join("llm-google.key"));
}

TEST(LlmKeyStore, ChainFollowsCatalogueThenFileOrder) {
  test::TempDir home;
  KeyStore ks(home.path());
  ASSERT_OK(ks.add("google", "AIza-g"));
  ASSERT_OK(ks.add("anthropic", "sk-ant-2"));
  ASSERT_OK(ks.add("anthropic", "sk-ant-1"));
  EXPECT_EQ(ks.chain(), (std::vector<std::string>{"anthropic#" + keyFingerprint("sk-ant-2"),
                                                  "anthropic#" + keyFingerprint("sk-ant-1"),
                                                  "google#" + keyFingerprint("AIza-g")}));
  EXPECT_EQ(ks.providersWithKeys(), (std::vector<std::string>{"anthropic", "google"}));
  EXPECT_EQ(ks.total(), 3u);
  EXPECT_TRUE(KeyStore(home.join("none")).chain().empty());
}

TEST(LlmKeyStore, FileThatDoesNotOpenListsNothingAndIsKeptAside) {
  struct Case {
    const char* what;
    // Makes the openai key file (or older file) one that does not open here.
    std::function<void(const test::TempDir& home)> plant;
    std::string planted, aside;
  };
  const std::vector<Case> cases = {
      {"copied from another provider",
       [](const test::TempDir& home) {
         KeyStore ks(home.path());
         ASSERT_OK(ks.add("anthropic", "sk-ant-secret"));
         ASSERT_EQ(::rename(home.join("llm-anthropic.keys").c_str(), home.join("llm-openai.keys").c_str()), 0);
       },
       "llm-openai.keys", "llm-openai.keys.unreadable"},
      {"sealed by another install",
       [](const test::TempDir& home) {
         test::TempDir other;
         ASSERT_OK(KeyStore(other.path()).add("openai", "sk-foreign"));
         ASSERT_OK(writeFileAtomic(home.join("llm-openai.keys"), keystoreSlurp(other.join("llm-openai.keys")), 0600));
         ASSERT_OK(platform::installKey(home.path()));
       },
       "llm-openai.keys", "llm-openai.keys.unreadable"},
      {"damaged", [](const test::TempDir& home) {
         ASSERT_OK(writeFileAtomic(home.join("llm-openai.keys"), "tellvane-protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", 0600));
       },
       "llm-openai.keys", "llm-openai.keys.unreadable"},
      {"older file copied from another provider",
       [](const test::TempDir& home) {
         auto sealed = platform::protectText(home.path(), "llm-keys:google", "AIza-secret");
         ASSERT_OK(sealed);
         ASSERT_OK(writeFileAtomic(home.join("llm-openai.key"), *sealed, 0600));
       },
       "llm-openai.key", "llm-openai.key.unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    c.plant(home);
    // An older file of the same name is replaced, never kept in the way.
    ASSERT_OK(writeFileAtomic(home.join(c.aside), "older", 0600));
    const std::string planted = keystoreSlurp(home.join(c.planted));
    CapturedLog log;
    KeyStore ks(home.path(), log.logger);
    EXPECT_TRUE(ks.list("openai").empty());
    EXPECT_TRUE(ks.list("openai").empty());
    EXPECT_EQ(ks.chain(), std::vector<std::string>{}) << "nothing of it reaches the chain";
    EXPECT_TRUE(ks.remove("openai", keyFingerprint(planted)).is(ErrNoSuchKey));
    EXPECT_EQ(keystoreSlurp(home.join(c.planted)), planted);
    const std::string warned = log.text();
    EXPECT_EQ(count(warned, "level=WARN"), 1u) << warned;

    ASSERT_OK(ks.add("openai", "sk-fresh"));
    EXPECT_EQ(keystoreSlurp(home.join(c.aside)), planted);
    EXPECT_EQ(values(ks.list("openai")), std::vector<std::string>{"sk-fresh"});
  }
}

TEST(LlmKeyStore, OverlappingAddsOfOneProviderLoseNothing) {
  test::TempDir home;
  constexpr int kEach = 12;
  auto adder = [&](std::string tag) {
    KeyStore ks(home.path());
    for (int i = 0; i < kEach; ++i) EXPECT_OK(ks.add("openrouter", tag + std::to_string(i)));
  };
  std::thread a(adder, "sk-a-"), b(adder, "sk-b-");
  a.join();
  b.join();
  auto keys = values(KeyStore(home.path()).list("openrouter"));
  for (std::string tag : {"sk-a-", "sk-b-"})
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(std::find(keys.begin(), keys.end(), tag + std::to_string(i)), keys.end()) << tag << i;
}

}  // namespace
}  // namespace tv::llm
