// The API key store over real files in a temporary home: the plain layout it
// still reads, the older single-key file, the protected form it writes, the
// refusal to treat a file that does not open as plain text, and the order of
// the candidate chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "base/files.h"
#include "llm/keystore.h"
#include "platform/protect.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/key_mask_rule.h"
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

// A provider's words with a key in them, in the forms providers and proxies
// repeat it: what is left holds fingerprints, never a key byte.
TEST(LlmKeyIds, MaskKeysLeavesFingerprintsInEveryForm) {
  const std::string stored = "sk-ant-api03-Zz9_Yy8-Xx7";
  const std::string proxy = "sk-tellvane-" + std::string(64, 'c');
  const std::string stranger = "AIzaSyStrangerKey0123456789";
  const std::string fs = keyFingerprint(stored), fp = keyFingerprint(proxy), fx = keyFingerprint(stranger);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"invalid key " + stored + " given", "invalid key " + fs + " given"},
      {"Authorization: Bearer " + proxy, "Authorization: Bearer " + fp},
      {"bad authorization=" + proxy + "&x=1", "bad authorization=" + fp + "&x=1"},
      {"GET /v1?key=" + stranger + "&alt=sse", "GET /v1?key=" + fx + "&alt=sse"},
      {"{\"x-api-key\": \"" + stranger + "\"}", "{\"x-api-key\": \"" + fx + "\"}"},
      {"header x-goog-api-key:" + stranger, "header x-goog-api-key:" + fx},
      {"bearer  " + stranger + ", then", "bearer  " + fx + ", then"},
      {"sent %2B" + std::string("sk%2Bplus%2Fslash"), "sent %2B" + keyFingerprint("sk+plus/slash")},
      // Written with JSON escapes, one or every character, "/" as "\/", or
      // escaped twice over (JSON quoted inside JSON): escapes and all go.
      {R"({"message":"invalid key \u0073k-ant-api03-Zz9_Yy8-Xx7 given"})",
       R"({"message":"invalid key )" + fs + R"( given"})"},
      {R"(key \u0073\u006B\u002d\u0061\u006e\u0074-api03-Zz9\u005fYy8-Xx7.)", "key " + fs + "."},
      {R"("sent sk+plus\/slash")", "\"sent " + keyFingerprint("sk+plus/slash") + "\""},
      {R"({\"error\":\"\\u0073k-ant-api03-Zz9_Yy8-Xx7\"})", R"({\"error\":\")" + fs + R"(\"})"},
      {R"(Authorization: Bearer \u0041IzaSyStrangerKey0123456789)", "Authorization: Bearer " + fx},
      {R"({"x-api-key": "\u0041IzaSyStrangerKey0123456789"})", R"({"x-api-key": ")" + fx + R"("})"},
      {R"(\"key\": \"\u0041IzaSyStrangerKey0123456789\")", R"(\"key\": \")" + fx + R"(\")"},
      // What is left of a key whose first character came in another
      // encoding, or under more escapes than are read, and a long run of a
      // key's characters anywhere; a run shorter than 12 stays.
      {"echo %73k-ant-api03-Zz9_Yy8-Xx7 back", "echo %73" + fs + " back"},
      {"echo &#115;k-ant-api03-Zz9_Yy8-Xx7;", "echo &#115;" + fs + ";"},
      {std::string(16, '\\') + "u0073k-ant-api03-Zz9_Yy8-Xx7\\\\\\\\\"",
       std::string(16, '\\') + "u0073" + fs + "\\\\\\\\\""},
      {"tail=ant-api03-Zz9_Yy8-X.", "tail=" + fs + "."},
      {"<p>" + std::string(20, 'c') + "</p>", "<p>" + fp + "</p>"},
      {"short sk-ant-api0 x", "short sk-ant-api0 x"},
      // Prose and fingerprints stay as they are, escapes, lone halves of a
      // surrogate pair and stray backslashes included.
      {"invalid api key: missing", "invalid api key: missing"},
      {"Bearer " + fs, "Bearer " + fs},
      {"monkey=" + stranger, "monkey=" + stranger},
      {R"(C:\new\u00e9 \ud800 \udc00x \u12 \q \)", R"(C:\new\u00e9 \ud800 \udc00x \u12 \q \)"},
      {R"(\ud83d\ude00 \u0073k-ant-api03-Zz9_Yy8-Xx7)", R"(\ud83d\ude00 )" + fs},
  };
  for (const Case& c : cases) EXPECT_EQ(maskKeys(c.in, {stored, proxy, "sk+plus/slash", "  "}), c.out) << c.in;

  // A key that holds another is masked whole, whichever comes first.
  const std::string outer = "x" + stored + "y";
  for (const auto& keys : {std::vector<std::string>{stored, outer}, std::vector<std::string>{outer, stored}})
    EXPECT_EQ(maskKeys("a " + outer + " b " + stored, keys), "a " + keyFingerprint(outer) + " b " + fs);
}

using test::Spans;

Spans keystoreSpans(const KeyRunFinder& find, std::string_view text, std::string_view key) {
  Spans out;
  find(text, key, [&](size_t b, size_t e) { out.emplace_back(b, e); });
  return out;
}

// `text` with each of `spans` replaced by the key's fingerprint.
std::string maskedAt(std::string_view text, const std::string& key, const Spans& spans) {
  std::string out;
  size_t done = 0;
  for (const auto& [b, e] : spans) {
    out.append(text.substr(done, b - done));
    out += keyFingerprint(key);
    done = e;
  }
  return out.append(text.substr(done));
}

// `text` masked for the one key by the rule: each merged span its
// fingerprint.
std::string maskedByRule(std::string_view text, const std::string& key) {
  return maskedAt(text, key, test::keyMaskRule(text, key));
}

// The rule's reference on cases worked out by hand, so that what the mask is
// checked against is known to be the rule: the key whole wherever it stands,
// overlapping finds merged; runs of 12 characters of it and more; never a
// cut inside a character. maskKeys masks the same spans.
TEST(LlmKeyIds, TheMaskRulesReferenceOnCasesWorkedByHand) {
  const std::string e = "\xc3\xa9", a = "\xc3\xa3";  // é, ã
  struct Case {
    std::string what, text, key;
    Spans want;
  };
  std::string aab;
  for (int i = 0; i < 9; ++i) aab += "aab";
  const Case cases[] = {
      {"a key overlapping itself", aab, "aabaabaabaab", {{0, 27}}},
      {"thirty of one letter", std::string(30, 'c'), std::string(12, 'c'), {{0, 30}}},
      {"a short key overlapping itself", "xaaaaay", "aaa", {{1, 6}}},
      {"a key overlapping itself by half", "key=ababab;", "abab", {{4, 10}}},
      {"a key overlapping itself by four letters", "abcabcabca", "abcabca", {{0, 10}}},
      {"finds that only touch", "sk-123456789sk-123456789", "sk-123456789", {{0, 12}, {12, 24}}},
      {"a run of 12 of a longer key", "..bcdefghijklm..", "abcdefghijklmn", {{2, 14}}},
      {"a run of 11 stays", "..bcdefghijkl..", "abcdefghijklmn", {}},
      {"runs counted in characters", "x" + e + e + "bcdefghijk", e + e + e + "bcdefghijk", {{1, 15}}},
      {"a run that would begin inside a character", "\xc2\xa9" "abcdefghijkl", e + "abcdefghijkl", {{2, 14}}},
      {"a run that would end inside a character", "abcdefghijkl" + a, "abcdefghijkl" + e, {{0, 12}}},
      {"a stray byte is a character", "\xa9" "abcdefghijk", e + "abcdefghijk", {{0, 12}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::keyMaskRule(c.text, c.key), c.want) << c.what;
    EXPECT_EQ(maskKeys(c.text, {c.key}), maskedAt(c.text, c.key, c.want)) << c.what;
  }
}

// Keys that overlap themselves, drawn from two letters so that most of them
// do ("aaa", "abab", "abaab"): a find of the key whole may begin inside the
// one before it, and finds that overlap are masked as one span, so no tail
// of the key is left after a fingerprint. Checked through maskKeys against
// the rule, on texts of repeats and overlaps of the key.
TEST(LlmKeyIds, MaskKeysMergesFindsOfAKeyThatOverlapsItself) {
  std::mt19937 rng(20261229);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ab"[pick(2)];
    return s;
  };
  const size_t lengths[] = {2, 3, 4, 5, 6, 8, 12, 13};
  for (int round = 0; round < 600; ++round) {
    const std::string key = word(lengths[pick(std::size(lengths))]);
    std::string text = pick(2) ? "x" : "";
    for (size_t pieces = 1 + pick(6); pieces-- > 0;) {
      switch (pick(4)) {
        case 0: text += key; break;
        case 1: {
          // The key again from a place where what came before may be its start.
          size_t from = 1 + pick(key.size() - 1);
          text += key + key.substr(from);
          break;
        }
        case 2: text += ";"; break;
        default: text += word(pick(6)); break;
      }
    }
    EXPECT_EQ(maskKeys(text, {key}), maskedByRule(text, key)) << "round " << round << " key " << key << " text " << text;
  }
}

// The mask of one key, on the issue's cases and on random keys and texts of
// a small alphabet with letters of two bytes and stray bytes: what the rule
// covers is masked, nothing else, and no character is cut.
TEST(LlmKeyIds, MaskKeysCoversWhatTheRuleCovers) {
  std::string aab;
  for (int i = 0; i < 9; ++i) aab += "aab";
  EXPECT_EQ(maskKeys("echo " + aab + ".", {"aabaabaabaab"}), "echo " + keyFingerprint("aabaabaabaab") + ".");
  EXPECT_EQ(maskKeys(std::string(30, 'c'), {std::string(12, 'c')}), keyFingerprint(std::string(12, 'c')));
  EXPECT_EQ(maskKeys("\xc2\xa9" "abcdefghijklm\xc3\xa3", {"\xc3\xa9" "abcdefghijklm\xc3\xa9"}),
            "\xc2\xa9" + keyFingerprint("\xc3\xa9" "abcdefghijklm\xc3\xa9") + "\xc3\xa3");

  std::mt19937 rng(20261228);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> letters = {"a", "b", "c", "\xc3\xa9", "\xc3\xa3", "\xc2\xa9"};
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += letters[pick(letters.size())];
    return s;
  };
  const size_t lengths[] = {3, 11, 12, 13, 20, 40};
  for (int round = 0; round < 300; ++round) {
    const std::string key = word(lengths[pick(std::size(lengths))]);
    std::string text;
    for (size_t pieces = pick(8); pieces-- > 0;) {
      switch (pick(5)) {
        case 0: text += key; break;
        case 1: {
          size_t b = pick(key.size());
          text += key.substr(b, 1 + pick(key.size() - b));  // may cut a letter: a stray byte
          break;
        }
        case 2: text += key + key.substr(0, key.size() / 2) + key; break;
        case 3: text += "\xa9\xc3"; break;
        default: text += word(pick(20)); break;
      }
    }
    const std::string masked = maskKeys(text, {key});
    EXPECT_EQ(masked, maskedByRule(text, key)) << "round " << round << " key " << key << " text " << text;
    // What was valid stays valid.
    if (validUTF8(text)) {
      EXPECT_TRUE(validUTF8(masked)) << text;
    }
  }
}

// The one-pass finder gives the runs the rule gives, on random keys and
// texts made of their pieces in every form maskKeys reads, over a small
// alphabet so that stray runs are common; and so does maskKeys with either.
TEST(LlmKeyIds, KeyRunsInOnePassFindWhatTheRuleFinds) {
  std::mt19937 rng(20261227);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::string alphabet = "abcdAB01-_/+%\\\"u";
  auto noise = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[pick(alphabet.size())];
    return s;
  };
  const size_t lengths[] = {4, 11, 12, 13, 16, 40, 90, 160};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> keys;
    for (size_t n = 1 + pick(3); keys.size() < n;) {
      if (!keys.empty() && pick(3) == 0) {
        const std::string& from = keys[pick(keys.size())];  // a key inside another, or one that shares a run
        size_t b = pick(from.size()), len = 1 + pick(from.size() - b);
        keys.push_back(pick(2) ? from.substr(b, len) : noise(3) + from.substr(b, len) + noise(3));
      } else {
        keys.push_back(noise(lengths[pick(std::size(lengths))]));
      }
    }
    std::string text;
    for (size_t pieces = pick(12); pieces-- > 0;) {
      const std::string& k = keys[pick(keys.size())];
      switch (pick(7)) {
        case 0: text += k; break;
        case 1: {
          size_t b = pick(k.size());
          text += k.substr(b, 1 + pick(k.size() - b));
          break;
        }
        case 2: text += "\\u00" + fmt::format("{:02x}", static_cast<unsigned char>(k[0])) + k.substr(1); break;
        case 3: text += "%" + fmt::format("{:02X}", static_cast<unsigned char>(k[0])) + k.substr(1); break;
        case 4: text += pick(2) ? "Bearer " + noise(14) : "\"key\": \"" + noise(14) + "\""; break;
        case 5: text += k + k.substr(0, k.size() / 2) + k; break;
        default: text += noise(pick(40)); break;
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " text " << text);
    for (const std::string& k : keys)
      EXPECT_EQ(keystoreSpans(findKeyRuns, text, k), keystoreSpans(test::keyRunsByRule, text, k)) << k;
    // The rule's finder is slow; through every reading of the text in a
    // quarter of the rounds.
    if (round % 4 == 0) {
      EXPECT_EQ(maskKeys(text, keys), maskKeysWith(text, keys, test::keyRunsByRule));
    }
  }

  // A short key, or one that is a word, goes wherever it stands.
  EXPECT_EQ(maskKeys("password: pass", {"pass"}), keyFingerprint("pass") + "word: " + keyFingerprint("pass"));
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
         ASSERT_OK(platform::installKey(home.path()));
         ASSERT_OK(writeFileAtomic(home.join("llm-openai.keys"), keystoreSlurp(other.join("llm-openai.keys")), 0600));
       },
       "llm-openai.keys", "llm-openai.keys.unreadable"},
      {"damaged", [](const test::TempDir& home) {
         ASSERT_OK(platform::installKey(home.path()));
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
    // An older file set aside under that name stays; the new one takes the next.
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
    EXPECT_EQ(keystoreSlurp(home.join(c.aside)), "older");
    EXPECT_EQ(keystoreSlurp(home.join(c.aside + ".2")), planted);
    EXPECT_EQ(values(ks.list("openai")), std::vector<std::string>{"sk-fresh"});
  }
}

// The operator loses protect.key and puts the backed-up one back, three
// times: meanwhile the sealed files are named, left unused and untouched,
// no new install key is made, and adds and removals are refused; once the
// key is back every key opens again.
TEST(LlmKeyStore, LosingAndRestoringTheInstallKeyLosesNoKeyFile) {
  test::TempDir home;
  KeyStore ks(home.path());
  const std::string key_file = home.join(std::string(platform::kProtectKeyFile));
  std::vector<std::string> want;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    want.push_back("sk-round-" + std::to_string(round));
    ASSERT_OK(ks.add("openai", want.back()));
    ASSERT_OK(ks.add("anthropic", "sk-ant-" + std::to_string(round)));
    const std::string backup = keystoreSlurp(key_file);
    const std::string openai = keystoreSlurp(home.join("llm-openai.keys"));
    const std::string anthropic = keystoreSlurp(home.join("llm-anthropic.keys"));
    ASSERT_EQ(::unlink(key_file.c_str()), 0);

    std::vector<std::string> named = ks.sealedWithoutKey();
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{home.join("llm-anthropic.keys"), home.join("llm-openai.keys")}));
    EXPECT_TRUE(ks.list("openai").empty());
    Error added = ks.add("openai", "sk-meanwhile");
    EXPECT_TRUE(added.is(ErrInstallKeyLost)) << added.message();
    EXPECT_NE(added.message().find(home.join("llm-openai.keys")), std::string::npos) << added.message();
    EXPECT_TRUE(ks.add("google", "AIza-meanwhile").is(ErrInstallKeyLost)) << "another provider's add too";
    EXPECT_TRUE(ks.remove("openai", keyFingerprint(want.front())).is(ErrInstallKeyLost));
    EXPECT_FALSE(present(key_file)) << "no new install key";
    EXPECT_EQ(keystoreSlurp(home.join("llm-openai.keys")), openai);
    EXPECT_EQ(keystoreSlurp(home.join("llm-anthropic.keys")), anthropic);
    EXPECT_FALSE(present(home.join("llm-openai.keys.unreadable")));
    EXPECT_FALSE(present(home.join("llm-google.keys")));

    ASSERT_OK(writeFileAtomic(key_file, backup, 0600));
    EXPECT_TRUE(ks.sealedWithoutKey().empty());
    EXPECT_OK(ks.keyLoss());
    EXPECT_EQ(values(ks.list("openai")), want);
    EXPECT_EQ(ks.list("anthropic").size(), static_cast<size_t>(round) + 1);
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
