/*
 * Tests an update's way from the channel settings to a staged executable. A ReleaseSigner makes a
 * key and signs small releases, and helpers turn these into manifests that the tests break one
 * field at a time or serve from local http and https hosts. The tests then check validation, the
 * download address, fetching with its size and redirect limits, verification against the key, and
 * staging on disk. Channel settings are read from the process environment, so tests that change
 * them go through ChannelEnv, which restores the old values at the end of its scope.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>

#include "base/text.h"
#include "support/assert_ok.h"
#include "support/channel_host.h"
#include "support/https_host.h"
#include "support/mini_server.h"
#include "support/release_signer.h"
#include "support/temp_dir.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/stage.h"
#include "update/version.h"

namespace tv::update {
namespace {

// Sets environment variables for one test and puts the old values back.
class ChannelEnv {
 public:
  // Passing nullopt unsets the variable, which is not the same as setting it to an empty string.
  void set(const char* name, std::optional<std::string> value) {
    // Only the first call for a name saves its value. A second call would otherwise save the
    // test's own setting and restore that at the end. The old text is copied here because the
    // pointer from getenv may stop being valid after setenv.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restoring in the destructor also covers tests that leave early through a failed ASSERT.
  ~ChannelEnv() {
    for (auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // An entry holding nullopt records that the variable was not set before, so it is unset again
  // and not left empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

using test::ReleaseSigner;

std::string toUpperASCII(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives the digest as hex text, the form the manifest carries: 32 bytes become 64 characters.
std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// The length is 24 bytes, 10 for the first line and 14 for the second. Tests below rely on this
// when they expect size messages or swap in other content of equal length.
const std::string kRelease = "#!/bin/sh\necho released\n";

// The signature covers the release bytes themselves, not the digest or the other manifest fields.
// A test can therefore edit the version, file, size or digest without invalidating the signature.
Manifest signedManifest(const ReleaseSigner& s, std::string_view bytes = kRelease) {
  Manifest m;
  m.Version = "0.21.36";
  m.File = "tellvane";
  m.SHA256 = sha256(bytes);
  m.Size = static_cast<int64_t>(bytes.size());
  m.Signature = s.sign(bytes);
  return m;
}

// Values are inserted without JSON escaping, so they must not contain quotes or backslashes. The
// fixed field order lets a test compare a fetched manifest with the original by writing it out
// again.
std::string manifestJSON(const Manifest& m) {
  return fmt::format(R"({{"version":"{}","file":"{}","sha256":"{}","size":{},"signature":"{}"}})", m.Version, m.File,
                     m.SHA256, m.Size, m.Signature);
}

TEST(UpdateManifest, ValidateStopsAtTheFirstBrokenRule) {
  ReleaseSigner s;
  const Manifest good = signedManifest(s);
  // The unedited manifest has to pass first, so that an error in the table can be blamed on the
  // row's edit.
  ASSERT_OK(good.validate());
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    const char* want;  // empty: accepted
  };
  // The length rules are tested on both sides: 63 and 65 hex characters fail. A 63-byte signature
  // is valid base64 but too short, while 88 asterisks have the length of 64 encoded bytes but not
  // the alphabet. Size 0 is accepted and -1 is not.
  const Case cases[] = {
      {"blank version", [](Manifest& m) { m.Version = "  "; }, "thiếu version"},
      {"bad version", [](Manifest& m) { m.Version = "1.x"; }, "version \"1.x\": đoạn số \"x\" không phải số nguyên không âm"},
      {"blank file", [](Manifest& m) { m.File = " "; }, "thiếu file"},
      {"slash", [](Manifest& m) { m.File = "bin/tellvane"; }, "file \"bin/tellvane\" phải là một tên tệp trần, không đường dẫn"},
      {"backslash", [](Manifest& m) { m.File = "a\\b"; }, "file \"a\\\\b\" phải là một tên tệp trần, không đường dẫn"},
      {"dot", [](Manifest& m) { m.File = "."; }, "file \".\" phải là một tên tệp trần, không đường dẫn"},
      {"dotdot", [](Manifest& m) { m.File = ".."; }, "file \"..\" phải là một tên tệp trần, không đường dẫn"},
      {"63 hex", [](Manifest& m) { m.SHA256.pop_back(); }, "sha256 phải dài 64 ký tự hex, có 63"},
      {"65 hex", [](Manifest& m) { m.SHA256 += "a"; }, "sha256 phải dài 64 ký tự hex, có 65"},
      {"a g", [](Manifest& m) { m.SHA256[10] = 'g'; }, "sha256 không phải hex: byte không hợp lệ: U+0067 \"g\""},
      {"upper case", [](Manifest& m) { m.SHA256 = toUpperASCII(m.SHA256); }, ""},
      {"negative size", [](Manifest& m) { m.Size = -1; }, "size âm"},
      {"size zero", [](Manifest& m) { m.Size = 0; }, ""},
      {"no signature", [](Manifest& m) { m.Signature = " "; }, "thiếu signature"},
      {"short signature", [](Manifest& m) { m.Signature = encodeBase64(std::string(63, 'x')); },
       "signature phải là 64 byte base64"},
      {"not base64", [](Manifest& m) { m.Signature = std::string(88, '*'); }, "signature phải là 64 byte base64"},
      // The earlier rule wins when two are broken.
      {"two broken", [](Manifest& m) { m.File = "a/b"; m.Size = -5; }, "file \"a/b\" phải là một tên tệp trần, không đường dẫn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.edit(m);
    Error e = m.validate();
    EXPECT_EQ(e.ok() ? "" : e.message(), c.want);
  }
}

TEST(UpdateManifest, VerifyChecksSizeDigestThenSignature) {
  ReleaseSigner s, other;
  const Manifest good = signedManifest(s);
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string bytes;
    std::string key;
    const char* want;
  };
  // Also 24 bytes long, like the real release, so a size check alone could not tell the two apart.
  const std::string tampered = "#!/bin/sh\necho tampered\n";
  // Size 0 means the manifest states no size, so that check is skipped; size 3 against 24 bytes
  // fails before the digest is looked at. The substitute row passes the size and digest checks and
  // is stopped by the signature alone. Bytes signed by another key and an absent key give the same
  // signature error.
  const Case cases[] = {
      {"as released", [](Manifest&) {}, kRelease, s.publicKey(), ""},
      {"upper-case digest", [](Manifest& m) { m.SHA256 = toUpperASCII(m.SHA256); }, kRelease, s.publicKey(), ""},
      {"size not stated", [](Manifest& m) { m.Size = 0; }, kRelease, s.publicKey(), ""},
      {"size differs", [](Manifest& m) { m.Size = 3; }, kRelease, s.publicKey(),
       "kích thước lệch: manifest nói 3 byte, tải về 24 byte"},
      {"other bytes, same length", [](Manifest&) {}, "#!/bin/sh\necho releasex\n", s.publicKey(), "sha256 lệch"},
      {"signed by another key", [](Manifest&) {}, kRelease, other.publicKey(), "chữ ký không khớp khóa phát hành"},
      // A server that controls the manifest can make the digest match its own
      // file, but not the signature.
      {"digest of a substitute", [&](Manifest& m) { m.SHA256 = sha256(tampered); m.Size = 0; }, tampered, s.publicKey(),
       "chữ ký không khớp khóa phát hành"},
      {"no key", [](Manifest&) {}, kRelease, "", "chữ ký không khớp khóa phát hành"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.edit(m);
    auto key = decodeBase64(c.key);
    // A key that cannot be decoded is passed on as empty, and verification then has to fail
    // instead of being skipped.
    Error e = m.verifyWithKey(c.bytes, key ? *key : "");
    const std::string got = e.ok() ? "" : e.message();
    // The wanted text is compared as a prefix, because the digest message goes on with both hash
    // values. Success needs an exact match, since every string starts with an empty prefix.
    if (std::string_view(c.want).empty()) EXPECT_EQ(got, "");
    else EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  Manifest wrong = good;
  // The message repeats the manifest's digest in its own upper-case spelling, next to the digest
  // computed from the bytes.
  wrong.SHA256 = toUpperASCII(sha256("x"));
  EXPECT_EQ(wrong.verifyWithKey(kRelease, *decodeBase64(s.publicKey())).message(),
            "sha256 lệch: manifest nói " + wrong.SHA256 + ", tải về " + sha256(kRelease));
}

TEST(UpdateManifest, DownloadURLSitsBesideTheManifest) {
  ReleaseSigner s;
  struct Case {
    const char* manifestURL;
    const char* file;
    const char* want;
  };
  // The file name replaces the last path segment, while user, port and query are kept and the
  // fragment is dropped. Dot segments are resolved, so "/a/./b/../latest.json" leads to
  // "/a/tellvane", and spaces in the name become %20.
  const Case cases[] = {
      {"https://up.example/download/latest.json", "tellvane", "https://up.example/download/tellvane"},
      {"https://up.example/download/latest.json?ch=beta#top", "tellvane", "https://up.example/download/tellvane?ch=beta"},
      {"https://up.example/a/./b/../latest.json", "tellvane", "https://up.example/a/tellvane"},
      {"https://up.example/download/latest.json", "tell vane 2", "https://up.example/download/tell%20vane%202"},
      {"https://u@up.example:8443/latest.json", "tellvane", "https://u@up.example:8443/tellvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifestURL);
    Manifest m = signedManifest(s);
    m.File = c.file;
    auto u = m.DownloadURL(c.manifestURL);
    ASSERT_OK(u);
    EXPECT_EQ(*u, c.want);
  }
  Manifest bad = signedManifest(s);
  // The name is checked before the address is built, so ".." cannot lead out of the manifest's
  // folder.
  bad.File = "../x";
  auto refused = bad.DownloadURL("https://up.example/download/latest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "file \"../x\" phải là một tên tệp trần, không đường dẫn");
  auto unparsable = signedManifest(s).DownloadURL("::nope");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().message().starts_with("URL manifest \"::nope\": ")) << unparsable.error().message();
}

TEST(UpdateManifest, AChannelNeedsALocationAndAKey) {
  ReleaseSigner s;
  struct Case {
    const char* name;
    std::optional<std::string> url, key, off;
    bool enabled;
  };
  // Spaces and line ends around the location, the key and the switch are ignored. The switch turns
  // the channel off only for "1", so "true" leaves it on. A key must be valid base64 and long
  // enough: 31 decoded bytes are refused.
  const Case cases[] = {
      {"location and key", "https://up.example/latest.json", s.publicKey(), std::nullopt, true},
      {"key with spaces", "  https://up.example/latest.json\n", "  " + s.publicKey() + "\n", std::nullopt, true},
      {"no key", "https://up.example/latest.json", std::nullopt, std::nullopt, false},
      {"key of 31 bytes", "https://up.example/latest.json", encodeBase64(std::string(31, 'k')), std::nullopt, false},
      {"key not base64", "https://up.example/latest.json", "not a key", std::nullopt, false},
      {"blank location", "   ", s.publicKey(), std::nullopt, false},
      {"switched off", "https://up.example/latest.json", s.publicKey(), " 1 ", false},
      {"true is not 1", "https://up.example/latest.json", s.publicKey(), "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so the old values are back before the next row sets its own.
    ChannelEnv env;
    env.set("TELLVANE_UPDATE_URL", c.url);
    env.set("TELLVANE_UPDATE_KEY", c.key);
    env.set("TELLVANE_NO_UPDATE_CHECK", c.off);
    EXPECT_EQ(Enabled(), c.enabled);
    if (c.url) {
      // The location is still returned, trimmed, when the key or the switch disables the channel.
      EXPECT_EQ(ManifestURL(), trimmed(*c.url));
    }
  }
}

// A loopback server answering every request by a table of paths.
struct Routes {
  std::map<std::string, std::string> replies;  // target -> raw reply
  // The handler points back to this object, so a Routes must not be copied or moved. replies is
  // declared first, so it exists before the server starts and is destroyed after it. The handler
  // reads the table without a lock, so tests fill it before sending requests.
  test::MiniServer server{[this](int fd, const test::SeenRequest& r) {
    auto it = replies.find(r.target);
    test::MiniServer::writeAll(fd, it != replies.end() ? it->second : test::MiniServer::reply(404, "Not Found", ""));
  }};
};

// States an empty body and closes the connection, so the client knows the reply is complete and
// does not wait for more.
std::string redirectTo(const std::string& where) {
  return "HTTP/1.1 302 Found\r\nLocation: " + where + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(UpdateManifest, FetchReadsOnlyAUsableManifest) {
  ReleaseSigner s;
  const std::string good = manifestJSON(signedManifest(s));
  // Trailing spaces are legal in JSON, so padding changes the size but not the meaning. total must
  // not be smaller than the manifest, because the unsigned subtraction would wrap around.
  auto padded = [&](size_t total) { return good + std::string(total - good.size(), ' '); };
  Routes r;
  const std::string base = r.server.base();
  // "/case.json" shows that keys match in any letter case, that an unknown key is ignored and that
  // the size may be left out. "/hop1" goes through a relative redirect and then an absolute one.
  r.replies = {
      {"/ok.json", test::MiniServer::reply(200, "OK", good)},
      {"/204.json", test::MiniServer::reply(204, "No Content", "")},
      {"/65536.json", test::MiniServer::reply(200, "OK", padded(65536))},
      {"/65537.json", test::MiniServer::reply(200, "OK", padded(65537))},
      {"/two.json", test::MiniServer::reply(200, "OK", good + " {}")},
      {"/array.json", test::MiniServer::reply(200, "OK", "[1]")},
      {"/case.json", test::MiniServer::reply(200, "OK", R"({"VERSION":"1.0.0","File":"t","Sha256":")" + sha256("x") +
                                                   R"(","Signature":")" + s.sign("x") + R"(","other":1})")},
      {"/negative.json", test::MiniServer::reply(200, "OK", R"({"version":"1","file":"t","sha256":")" + sha256("x") +
                                                       R"(","size":-1,"signature":")" + s.sign("x") + "\"}")},
      {"/unsigned.json", test::MiniServer::reply(200, "OK", R"({"version":"1","file":"t","sha256":")" + sha256("x") + "\"}")},
      {"/hop1", redirectTo("/hop2")},
      {"/hop2", redirectTo(base + "/ok.json")},
      {"/far", redirectTo("http://192.0.2.1/latest.json")},
      {"/file", redirectTo("file:///etc/passwd")},
  };
  // Builds a chain in which each path leads to the next, up to /loop6 with the manifest. Starting
  // at /loop1 takes five redirects, and starting at /loop0 takes six.
  for (int i = 0; i < 6; ++i) r.replies["/loop" + std::to_string(i)] = redirectTo("/loop" + std::to_string(i + 1));
  r.replies["/loop6"] = test::MiniServer::reply(200, "OK", good);

  struct Case {
    std::string url;
    const char* want;  // empty: the good manifest
  };
  // Exactly 65536 bytes are accepted and one more is refused. Plain http is accepted for this
  // machine only, and the rule applies to redirect targets as well as to the first address. Rows
  // ending in ": " check only the start of the message, since the parser's own text follows.
  const Case cases[] = {
      {base + "/ok.json", ""},
      {base + "/65536.json", ""},
      {base + "/hop1", ""},
      {base + "/loop1", ""},  // five redirects
      {base + "/case.json", ""},
      {base + "/204.json", "tải manifest: HTTP 204"},
      {base + "/missing.json", "tải manifest: HTTP 404"},
      {base + "/65537.json", "manifest lớn hơn 65536 byte — không phải manifest"},
      {base + "/two.json", "đọc manifest: "},
      {base + "/array.json", "đọc manifest: "},
      {base + "/negative.json", "manifest không dùng được: size âm"},
      {base + "/unsigned.json", "manifest không dùng được: thiếu signature"},
      {base + "/loop0", "tải manifest: dừng sau 5 lần chuyển hướng"},
      {base + "/far", "tải manifest: chỉ nhận https (http chỉ tới máy này): http://192.0.2.1/latest.json"},
      {base + "/file", "tải manifest: chỉ nhận https (http chỉ tới máy này): file:///etc/passwd"},
      {"http://192.0.2.1/latest.json", "tải manifest: chỉ nhận https (http chỉ tới máy này): http://192.0.2.1/latest.json"},
      {"file:///tmp/latest.json", "tải manifest: chỉ nhận https (http chỉ tới máy này): file:///tmp/latest.json"},
      {"http://[::1", "dựng yêu cầu manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = Fetch(background(), std::chrono::seconds(20), c.url);
    if (std::string_view(c.want).empty()) {
      ASSERT_OK(m);
      // This reply has its own content, so its fields are checked one by one; the other accepted
      // rows must give back the good manifest unchanged.
      if (c.url.ends_with("case.json")) {
        EXPECT_EQ(m->Version, "1.0.0");
        EXPECT_EQ(m->File, "t");
      } else {
        EXPECT_EQ(manifestJSON(*m), good);
      }
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().message().starts_with(c.want)) << m.error().message();
    }
  }
  int sixth = 0;
  for (const auto& req : r.server.requests()) {
    EXPECT_EQ(req.headers.at("cache-control"), "no-cache");
    // Adds 1 for each request that reached the end of the chain. The /loop1 row should get there
    // once, while the /loop0 row must stop before asking for it.
    sixth += req.target == "/loop6";
  }
  EXPECT_EQ(sixth, 1);  // reached from /loop1 in five redirects, never from /loop0 in six
}

TEST(UpdateManifest, FetchTrustsTheTestAuthorityOverHttps) {
  ReleaseSigner s;
  test::TempDir work;
  test::HttpsFileHost host(work);
  ASSERT_EQ(host.startError(), "");
  const std::string good = manifestJSON(signedManifest(s));
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the first request.
  std::ofstream(host.www() + "/latest.json") << good;

  // Fetched before the test authority is configured, so the host's certificate is not accepted.
  // The same address works below, which shows that trust was the only thing lacking.
  auto untrusted = Fetch(background(), std::chrono::seconds(20), host.base() + "/latest.json");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("tải manifest: ")) << untrusted.error().message();

  ChannelEnv env;
  // Set after a fetch has already failed, so the setting has to take effect without restarting the
  // process.
  env.set("TELLVANE_CA_FILE", host.caFile());
  auto m = Fetch(background(), std::chrono::seconds(20), host.base() + "/latest.json");
  ASSERT_OK(m);
  EXPECT_EQ(manifestJSON(*m), good);
}

TEST(UpdateManifest, AnHttpsChannelIsNeverRedirectedToPlainHttp) {
  ReleaseSigner s;
  test::TempDir work;
  test::ChannelHost host(work.join("channel"));
  ASSERT_EQ(host.error(), "");
  ChannelEnv env;
  env.set("TELLVANE_CA_FILE", host.caFile());
  const std::string good = manifestJSON(signedManifest(s));
  test::writeFile(host.www() + "/tellvane", kRelease);
  // The same manifest and release on plain http to this machine.
  Routes plain;
  plain.replies = {{"/latest.json", test::MiniServer::reply(200, "OK", good)},
                   {"/tellvane", test::MiniServer::reply(200, "OK", kRelease)}};
  const std::string down = plain.server.base();
  // The first two rules lead from https to plain http on this machine, and the third stays within
  // https.
  host.rules({{"/latest.json", {{"status", 302}, {"location", down + "/latest.json"}}},
              {"/down", {{"status", 302}, {"location", down + "/tellvane"}}},
              {"/hop", {{"status", 307}, {"location", "/tellvane"}}}});

  // FetchReadsOnlyAUsableManifest accepts plain http on this machine when the channel starts
  // there. Here the start is https, so the same kind of address is refused as a step down.
  auto m = Fetch(background(), std::chrono::seconds(20), host.manifestURL());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "tải manifest: chỉ nhận https (http chỉ tới máy này): " + down + "/latest.json");
  const auto size = static_cast<int64_t>(kRelease.size());
  auto bytes = download(background(), std::chrono::seconds(20), host.base() + "/down", size, nullptr);
  ASSERT_FALSE(bytes);
  // Unlike the manifest error above, this message names the address first asked for and not the
  // redirect's target.
  EXPECT_EQ(bytes.error().message(), "tải " + host.base() + "/down: chỉ nhận https (http chỉ tới máy này)");
  // An error alone would not show that the plain host was left alone; an empty request list does.
  EXPECT_TRUE(plain.server.requests().empty()) << "nothing was asked of the plain http host";

  // A redirect within https is followed.
  auto hopped = download(background(), std::chrono::seconds(20), host.base() + "/hop", size, nullptr);
  ASSERT_OK(hopped);
  EXPECT_EQ(*hopped, kRelease);
}

TEST(UpdateManifest, StageWritesOnlyAVerifiedReleaseIntoThePrivateFolder) {
  ReleaseSigner s;
  ChannelEnv env;
  // Stage takes no key argument, so the release key reaches it through this variable.
  env.set("TELLVANE_UPDATE_KEY", s.publicKey());
  test::TempDir home;
  const Manifest m = signedManifest(s);

  // These bytes are 21 long against the 24 in the manifest, so the size check is the one that
  // fails.
  auto refused = Stage(home.path(), "#!/bin/sh\necho other\n", m);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("bản tải về không khớp manifest: kích thước lệch"))
      << refused.error().message();
  // Verification runs before the staging folder is made, so a refused release leaves no trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(StagingDir(home.path())));

  ASSERT_EQ(::mkdir(StagingDir(home.path()).c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so chmod makes sure the folder really starts
  // open to everyone. Stage then has to tighten an existing folder to 0700, not just create new
  // ones that way.
  ASSERT_EQ(::chmod(StagingDir(home.path()).c_str(), 0777), 0);
  auto path = Stage(home.path(), kRelease, m);
  ASSERT_OK(path);
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), StagingDir(home.path()));
  struct stat st {};
  ASSERT_EQ(::stat(StagingDir(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The staged file must be executable, as it is meant to be run as a program.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ifstream in(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kRelease);

  Manifest forged = m;
  // Made with the right key and well formed, but over other bytes. It passes the format rules, and
  // only the comparison with the release can reject it.
  forged.Signature = s.sign("something else");
  auto unsigned_ = Stage(home.path(), kRelease, forged);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().message(), "bản tải về không khớp manifest: chữ ký không khớp khóa phát hành");
  // Counting the files shows that the refused call added nothing and that the earlier good stage
  // was not removed.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(StagingDir(home.path()))) ++files;
  EXPECT_EQ(files, 1u);  // only the one good stage
}

}  // namespace
}  // namespace tv::update
