// Secrets at rest: the install key's one-time creation, the protected form,
// and every way a protected text must refuse to open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "platform/protect.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

// A failed read gives an empty string, the same as an empty file, so a caller that expects an
// empty file learns nothing about whether it exists.
std::string slurp(const std::string& path) {
  auto r = readFileLimited(path, 1 << 20);
  return r ? *r : std::string();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // ASSERT can't be used in a function that returns a value. After a failed stat the zeroed struct
  // gives mode 0, which no caller expects.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the set-id and sticky bits, so an unwanted one would
  // show up in the comparison with 0600.
  return st.st_mode & 07777;
}

TEST(Protect, InstallKeyIsMadeOnceWithOwnerOnlyAccess) {
  test::TempDir home;
  auto first = installKey(home.path());
  ASSERT_OK(first);
  EXPECT_EQ(first->size(), kProtectKeyBytes);
  const std::string path = home.join("protect.key");
  EXPECT_EQ(slurp(path), *first);
  EXPECT_EQ(modeOf(path), 0600);
  auto again = installKey(home.path());
  ASSERT_OK(again);
  EXPECT_EQ(*again, *first);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"protect.key"});
}

TEST(Protect, KeyFileOfAnotherSizeIsRefusedAndKept) {
  // Empty, one byte short and one byte long: a key of the wrong length is neither padded, cut nor
  // replaced, and sealing fails along with it.
  for (const std::string& bad : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    test::TempDir home;
    const std::string path = home.join("protect.key");
    ASSERT_OK(writeFileAtomic(path, bad, 0600));
    EXPECT_FALSE(installKey(home.path())) << bad.size();
    EXPECT_FALSE(protectText(home.path(), "p", "secret")) << bad.size();
    EXPECT_EQ(slurp(path), bad);
  }
}

TEST(Protect, SealedTextHasItsFormAndOpens) {
  test::TempDir home;
  const std::string plain = "sk-one\nsk-two\n";
  auto sealed = protectText(home.path(), "llm-keys:openai", plain);
  ASSERT_OK(sealed);
  ASSERT_TRUE(sealed->starts_with(kProtectedPrefix));
  ASSERT_TRUE(sealed->ends_with("\n"));
  // The first newline is also the last character, so the sealed form is a single line even though
  // the secret has two.
  EXPECT_EQ(sealed->find('\n'), sealed->size() - 1);
  EXPECT_EQ(sealed->find("sk-one"), std::string::npos);
  auto raw = decodeBase64(std::string_view(*sealed).substr(kProtectedPrefix.size(),
                                                           sealed->size() - kProtectedPrefix.size() - 1));
  ASSERT_OK(raw);
  // A 12-byte nonce, the ciphertext at the length of the secret, and a 16-byte tag: here 12 + 14 +
  // 16 = 42 bytes.
  EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
  EXPECT_TRUE(isProtected(*sealed));
  EXPECT_FALSE(isProtected(plain));

  auto opened = unprotectText(home.path(), "llm-keys:openai", *sealed);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, plain);
  // A fresh nonce each time: the same secret never seals to the same text.
  auto second = protectText(home.path(), "llm-keys:openai", plain);
  ASSERT_OK(second);
  EXPECT_NE(*second, *sealed);
  auto empty = protectText(home.path(), "p", "");
  ASSERT_OK(empty);
  // An empty secret is still a valid one: it seals to the nonce and tag alone, 28 bytes, and opens
  // to an empty string.
  EXPECT_EQ(*unprotectText(home.path(), "p", *empty), "");
}

TEST(Protect, RefusesWhatItDidNotSealForThisPurpose) {
  test::TempDir home, other;
  auto sealed = protectText(home.path(), "llm-keys:openai", "sk-secret");
  ASSERT_OK(sealed);
  // The other folder gets a key of its own, so opening there fails because the key is different
  // and not because there is none.
  ASSERT_OK(installKey(other.path()));
  std::string flipped = *sealed;
  // A character inside the ciphertext, changed to another base64 letter.
  size_t at = kProtectedPrefix.size() + 20;
  // Twenty base64 characters cover 15 bytes, past the 12 of the nonce and inside the 9 of
  // ciphertext that follow. The swap always gives a different letter that is still valid base64,
  // so decoding succeeds and the refusal has to come from the tag.
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string home, purpose, content;
  };
  // Each row differs from a text that would open in one respect only. The short one, "AAAA",
  // decodes to 3 bytes, fewer than the 28 that nonce and tag need.
  const std::vector<Case> cases = {
      {"another purpose", home.path(), "llm-keys:google", *sealed},
      {"another install", other.path(), "llm-keys:openai", *sealed},
      {"a changed byte", home.path(), "llm-keys:openai", flipped},
      {"cut short", home.path(), "llm-keys:openai", sealed->substr(0, sealed->size() - 9) + "\n"},
      {"not base64", home.path(), "llm-keys:openai", std::string(kProtectedPrefix) + "*not base64*\n"},
      {"shorter than nonce and tag", home.path(), "llm-keys:openai", std::string(kProtectedPrefix) + "AAAA\n"},
      {"no prefix", home.path(), "llm-keys:openai", "sk-secret\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(unprotectText(c.home, c.purpose, c.content)) << c.what;
}

TEST(Protect, OpeningNeverMakesAKey) {
  test::TempDir home, empty;
  auto sealed = protectText(home.path(), "p", "x");
  ASSERT_OK(sealed);
  EXPECT_FALSE(unprotectText(empty.path(), "p", *sealed));
  EXPECT_NE(::access(empty.join("protect.key").c_str(), F_OK), 0);
}

TEST(Protect, NoNewKeyWhileSealedFilesOutliveTheOldOne) {
  test::TempDir home;
  // Sealing also makes the install key, which is the file removed further down.
  auto sealed = protectText(home.path(), "a", "secret");
  ASSERT_OK(sealed);
  ASSERT_OK(writeFileAtomic(home.join("b.key"), *sealed, 0600));
  ASSERT_OK(writeFileAtomic(home.join("notes.txt"), "plain", 0600));
  ASSERT_OK(writeFileAtomic(home.join("sealed.txt"), *sealed, 0600));  // not a key file's name
  ASSERT_EQ(::symlink(home.join("b.key").c_str(), home.join("link.key").c_str()), 0);
  // The install key's own name ends in .key as well, but it holds no sealed text and must not be
  // listed.
  EXPECT_EQ(protectedFilesIn(home.path()), std::vector<std::string>{home.join("b.key")}) << "links are not followed";
  ASSERT_EQ(::unlink(home.join("protect.key").c_str()), 0);
  // Tried twice, because the first refusal must leave nothing behind that would let the second one
  // succeed.
  for (int i = 0; i < 2; ++i) {
    auto again = protectText(home.path(), "a", "other");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrInstallKeyLost)) << again.error().message();
    EXPECT_NE(again.error().message().find(home.join("b.key")), std::string::npos) << again.error().message();
    EXPECT_FALSE(std::filesystem::exists(home.join("protect.key")));
  }
  // Once the sealed file is gone a new key is made as before.
  ASSERT_EQ(::unlink(home.join("b.key").c_str()), 0);
  // The dangling link.key and the sealed text in sealed.txt are still there, and neither holds
  // back the new key.
  EXPECT_OK(protectText(home.path(), "a", "other"));
}

TEST(Protect, KeyThroughALinkIsRefused) {
  test::TempDir home, elsewhere;
  ASSERT_OK(installKey(elsewhere.path()));
  // The link leads to a good key of the right size, so only the link itself can be the reason for
  // the refusal.
  ASSERT_EQ(::symlink(elsewhere.join("protect.key").c_str(), home.join("protect.key").c_str()), 0);
  EXPECT_FALSE(installKey(home.path()));
}

}  // namespace
}  // namespace tv::platform
