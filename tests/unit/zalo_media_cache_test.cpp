// The chat media download and its cache, against a loopback TLS server (the
// fake provider's pages, its certificate trusted only by the client under
// test) reached through the client's seams: a resolver that answers public
// addresses and a connection seam that maps them to the loopback port.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/projects.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_provider.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "zalo/media_cache.h"

namespace tv::zalo {
namespace {

namespace fs = std::filesystem;

// Follows a chat attachment from its URL to a file in the project's cache: the URL rule, the
// lookup and address check, redirects, the byte limit, the format check and the cached name. A TLS
// host shared by the suite listens on loopback, while the client's resolver answers public
// addresses, so the address check runs as it would for a real host. Further tests cover the naming
// and address rules, the environment settings and the sweep of expired files. The last fixture
// adds a store, because prepareZcaMedia finds the target project through the rule's session. A
// failure shows in media_error with an empty media_path.
constexpr const char* kPublicA = "93.184.216.34";
constexpr const char* kPublicB = "93.184.216.35";

std::vector<ipc::IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<ipc::IpAddress> out;
  // The parse result is dereferenced directly, so each text passed in must be a valid address
  // literal.
  for (const char* t : texts) out.push_back(*ipc::parseIpLiteral(t));
  return out;
}

class ZaloMediaDownload : public ::testing::Test {
 protected:
  // Runs once per suite, not per test. ZaloMediaPrepare inherits it and therefore gets a
  // certificate and a host of its own.
  static void SetUpTestSuite() {
    certs_ = new test::TempDir();
    const std::string cert = certs_->join("cert.pem"), key = certs_->join("key.pem");
    // Needs the openssl program on the machine. The certificate must name the hosts that tests
    // really connect to, media.example and cdn.example, or the handshake would fail; nat64.example
    // can be left out because its address is refused before any connection.
    auto made = test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=media.example", "-addext",
                                  "subjectAltName=DNS:media.example,DNS:cdn.example,DNS:mixed.example", "-keyout", key,
                                  "-out", cert});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    host_ = new test::FakeProvider(test::FakeProvider::Options{cert, key, 30});
  }
  static void TearDownTestSuite() {
    delete host_;
    delete certs_;
  }
  // The host's request list grows over the whole suite, so each test remembers where it started.
  void SetUp() override { seen_ = host_->requests().size(); }

  // The requests the host received since the test began.
  size_t requestsSince() const { return host_->requests().size() - seen_; }

  ZcaMediaClient client() const {
    ZcaMediaClient c;
    // Stands in for DNS. mixed.example answers one public and one private address, to show that a
    // single private one is enough for a refusal. An unlisted name fails with a text that the
    // tests find again inside media_error.
    c.resolve = [](const Ctx&, const std::string& host) -> Result<std::vector<ipc::IpAddress>> {
      static const std::map<std::string, std::vector<ipc::IpAddress>> names = {
          {"media.example", ips({kPublicA})},
          {"cdn.example", ips({kPublicB})},
          {"mixed.example", ips({kPublicA, "10.0.0.7"})},
          {"nat64.example", ips({"64:ff9b::7f00:1"})},
      };
      auto it = names.find(host);
      if (it == names.end()) return fail(errorf("no such host {}", host));
      return it->second;
    };
    // Sends just the two public test addresses to the loopback port and gives no mapping for
    // others. The port is copied when the client is made, so the host must already be running.
    c.connect_to = [port = host_->port()](const std::string& ip, int) -> std::optional<std::pair<std::string, int>> {
      if (ip == kPublicA || ip == kPublicB) return std::make_pair(std::string("127.0.0.1"), port);
      return std::nullopt;
    };
    // The certificate is self-signed, so the client accepts the host only because this file is
    // added to what it trusts.
    c.extra_ca_file = certs_->join("cert.pem");
    return c;
  }

  ZcaMessage message(const std::string& url, const std::string& id = "msg-1") const {
    ZcaMessage m;
    m.msg_id = id;
    m.account_id = "1001";
    m.thread_id = "2002";
    m.media_url = url;
    // Both fields start with old values, so a test that finds them empty or changed proves that
    // the download reset them.
    m.media_path = "stale";
    m.media_error = "stale";
    return m;
  }
  // The expected folder is built from hashed keys, one for the account and one for the
  // conversation, so raw ids do not appear in the path.
  std::string conversationDir() const {
    return project_.path() + "/.tellvane/zalo-media/" + zcaMediaKey("1001") + "/" + zcaMediaKey("2002");
  }
  ZcaMessage fetch(const std::string& url, int64_t limit = 1 << 20) const {
    ZcaMediaClient c = client();
    return downloadZcaMedia(background(), &c, project_.path(), limit, message(url));
  }

  static inline test::TempDir* certs_ = nullptr;
  static inline test::FakeProvider* host_ = nullptr;
  size_t seen_ = 0;
  test::TempDir project_;
};

// The body is percent-encoded: %25 stands for "%", so the host returns the 8 bytes "%PDF-1.7".
const std::string kPdfPage = "https://media.example/pages/echo?ct=application/pdf&body=%25PDF-1.7";

TEST_F(ZaloMediaDownload, AFileIsCachedPrivatelyUnderItsConversation) {
  ZcaMessage m = fetch(kPdfPage);
  ASSERT_EQ(m.media_error, "");
  // The URL's path ends in "echo" and has no extension, so the .pdf of the cached name cannot come
  // from the path.
  const std::string name = zcaMediaName("msg-1", kPdfPage, ".pdf");
  EXPECT_EQ(m.media_path, conversationDir() + "/" + name);
  EXPECT_EQ(m.media_type, "application/pdf");
  EXPECT_EQ(m.media_size, 8);
  EXPECT_EQ(test::readFile(m.media_path), "%PDF-1.7");
  struct stat st {};
  ASSERT_EQ(::stat(m.media_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folders are checked along with the file: 0700 for the cache root and the conversation
  // folder, 0600 for the file itself.
  for (const std::string& d : {project_.path() + "/.tellvane/zalo-media", conversationDir()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(conversationDir()), fs::directory_iterator()), 1);
}

TEST_F(ZaloMediaDownload, RefusalsOfTheAddressComeBeforeAnyConnection) {
  struct Case {
    const char* url;
    const char* error;
  };
  // The refusals come from three places: the address check for the first four, the resolver for
  // the unknown name and the URL rule for plain HTTP. nat64.example resolves to 64:ff9b::7f00:1,
  // whose last 32 bits are 127.0.0.1.
  const Case cases[] = {
      {"https://mixed.example/pages/echo", "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ "
                                           "không công khai"},
      {"https://127.0.0.1/pages/echo", "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không "
                                       "công khai"},
      {"https://[::1]/pages/echo", "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công "
                                   "khai"},
      {"https://nat64.example/pages/echo", "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ "
                                           "không công khai"},
      {"https://unknown.example/pages/echo", "không tải được media: no such host unknown.example"},
      {"http://media.example/pages/echo", "không tải được media: media chỉ được tải qua HTTPS"},
  };
  for (const Case& c : cases) {
    ZcaMessage m = fetch(c.url);
    EXPECT_EQ(m.media_error, c.error) << c.url;
    EXPECT_EQ(m.media_path, "");
    EXPECT_EQ(m.media_size, 0);
  }
  EXPECT_EQ(requestsSince(), 0u);
  // Even the cache folder is missing, so a refused address leaves no trace in the project.
  EXPECT_FALSE(fs::exists(project_.path() + "/.tellvane"));
}

TEST_F(ZaloMediaDownload, AURLWithoutAHostIsRefusedBeforeAnyLookup) {
  std::vector<std::string> looked_up;
  ZcaMediaClient c = client();
  // The capture copies the old resolver before the assignment replaces it, so inner calls the
  // original and not this lambda.
  c.resolve = [&looked_up, inner = c.resolve](const Ctx& ctx, const std::string& host) {
    looked_up.push_back(host);
    return inner(ctx, host);
  };
  const std::string refused = "không tải được media: media chỉ được tải qua HTTPS";
  const char* urls[] = {
      "https:///a.jpg", "HTTPS:///a.jpg", "https:/a.jpg", "https:a.jpg", "https:////a.jpg", "https://:443/a.jpg",
      "https://user@/a.jpg",
      // A redirect onto no host, absolute or as a reference.
      "https://media.example/pages/redirect?to=https%3A%2F%2F%2Fb.jpg",
      "https://media.example/pages/redirect?to=%2F%2F%2Fb.jpg",
  };
  for (const char* url : urls) {
    ZcaMessage m = downloadZcaMedia(background(), &c, project_.path(), 1 << 20, message(url));
    EXPECT_EQ(m.media_error, refused) << url;
    EXPECT_EQ(m.media_path, "") << url;
  }
  // Only the redirecting host itself was looked up.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"media.example", "media.example"}));
  // A reference with a path only stays on the redirecting host.
  ZcaMessage same = downloadZcaMedia(background(), &c, project_.path(), 1 << 20,
                                     message("https://media.example/pages/redirect?to=%2Fpages%2Fhops%3Fn%3D1"));
  // The target decodes to /pages/hops?n=1, which redirects once more; that makes two redirects,
  // the most that are followed.
  EXPECT_EQ(same.media_error, "");
}

TEST_F(ZaloMediaDownload, LocalhostThroughTheSystemResolverIsRefusedByTheDialer) {
  // This client has no test seams: localhost goes through the system's own resolver, and the
  // loopback answer is refused although nothing was mapped or faked.
  ZcaMediaClient c = newZcaMediaClient();
  ZcaMessage m = downloadZcaMedia(background(), &c, project_.path(), 1 << 20, message("https://localhost/x.jpg"));
  EXPECT_EQ(m.media_error, "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công khai");
}

TEST_F(ZaloMediaDownload, TwoRedirectsAreFollowedThroughTheURLRule) {
  ZcaMessage two = fetch("https://media.example/pages/hops?n=2");
  EXPECT_EQ(two.media_error, "");
  EXPECT_EQ(two.media_type, "text/plain");
  EXPECT_EQ(test::readFile(two.media_path), "arrived");

  // Onto another host, which is resolved and checked in its turn.
  ZcaMessage other = fetch("https://media.example/pages/redirect?to=https%3A%2F%2Fcdn.example%2Fpages%2Fhops%3Fn%3D1");
  EXPECT_EQ(other.media_error, "");

  struct Case {
    const char* url;
    const char* error;
  };
  // A redirect target must pass the same checks as the first URL: scheme, port and address. Three
  // hops are one too many. The 404 comes from a host that did answer, and its text lacks the
  // prefix that the other failures carry.
  const Case refused[] = {
      {"https://media.example/pages/hops?n=3", "không tải được media: quá nhiều redirect media"},
      {"https://media.example/pages/redirect?to=http%3A%2F%2Fmedia.example%2Fpages%2Fhops",
       "không tải được media: media chỉ được tải qua HTTPS"},
      {"https://media.example/pages/redirect?to=https%3A%2F%2Fmedia.example%3A8443%2Fx",
       "không tải được media: URL media chỉ được dùng cổng 443"},
      {"https://media.example/pages/redirect?to=https%3A%2F%2Fmixed.example%2Fx",
       "không tải được media: máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công khai"},
      {"https://media.example/pages/nothing", "máy chủ media trả HTTP 404"},
  };
  for (const Case& c : refused) EXPECT_EQ(fetch(c.url).media_error, c.error) << c.url;
}

TEST_F(ZaloMediaDownload, TheLimitTakesExactlyItsBytes) {
  // The body decodes to "%PDF-", exactly 5 bytes, so the limit is inclusive.
  ZcaMessage five = fetch("https://media.example/pages/echo?ct=application/pdf&body=%25PDF-", 5);
  EXPECT_EQ(five.media_error, "");
  EXPECT_EQ(five.media_size, 5);
  // One byte over the limit is refused. The text gives the limit in whole megabytes, so 5 bytes
  // read as 0 MB.
  EXPECT_EQ(fetch("https://media.example/pages/size?n=6", 5).media_error, "media vượt giới hạn 0 MB");
  // A limit of zero is an error of its own and does not mean "no limit".
  EXPECT_EQ(fetch(kPdfPage, 0).media_error, "giới hạn tệp không hợp lệ");
  EXPECT_EQ(downloadZcaMedia(background(), nullptr, project_.path(), 5, message(kPdfPage)).media_error,
            "không có HTTP client");
  // What the format check refuses is never written.
  EXPECT_EQ(fetch("https://media.example/pages/echo?ct=application/pdf&body=%23!/bin/sh").media_error,
            "từ chối tệp thực thi hoặc script");
}

TEST_F(ZaloMediaDownload, TheSameBytesReuseTheFileAndOthersReplaceIt) {
  ZcaMessage first = fetch(kPdfPage);
  ASSERT_EQ(first.media_error, "");
  struct utimbuf old {1000000000, 1000000000};
  // Gives the file a fixed old time. If the second download wrote the file again, its time would
  // move, so the unchanged value proves the reuse.
  ASSERT_EQ(::utime(first.media_path.c_str(), &old), 0);
  ZcaMessage again = fetch(kPdfPage);
  EXPECT_EQ(again.media_path, first.media_path);
  struct stat st {};
  ASSERT_EQ(::stat(first.media_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);

  // The replacement has the same 8 bytes of length, so only a comparison of the content can notice
  // the difference.
  test::writeFile(first.media_path, "%PDF-0.0");
  EXPECT_EQ(fetch(kPdfPage).media_error, "");
  EXPECT_EQ(test::readFile(first.media_path), "%PDF-1.7");
  EXPECT_EQ(std::distance(fs::directory_iterator(conversationDir()), fs::directory_iterator()), 1);
}

TEST(ZaloMediaNames, KeysNamesAndOwnedNames) {
  // The key is the first twelve hex digits of the SHA-256 of the text. Another length or hash
  // would move existing caches to other folders.
  EXPECT_EQ(zcaMediaKey("abc"), "ba7816bf8f01");
  const std::string url = "https://media.example/a.jpg";
  // Cuts "x-" off the front and keeps the eight hash digits. The lines below expect the same
  // digits for other ids, so the hash depends on the URL and not on the message id.
  const std::string hash = zcaMediaName("x", url, "").substr(2);
  ASSERT_EQ(hash.size(), 8u);
  // Characters outside the plain set are dropped: nothing is left of this id, so "no-id" takes its
  // place. Below, 100 letters are cut to 64, and "m_1-ü" keeps its own dash in front of the
  // separating one.
  EXPECT_EQ(zcaMediaName("đ/:!", url, ".jpg"), "no-id-" + hash + ".jpg");
  EXPECT_EQ(zcaMediaName(std::string(100, 'a'), url, ".jpg"), std::string(64, 'a') + "-" + hash + ".jpg");
  EXPECT_EQ(zcaMediaName("m_1-ü", url, ".pdf"), "m_1--" + hash + ".pdf");

  struct Case {
    const char* name;
    bool owned;
  };
  // The sweep may delete only names of the cache's own form: a stem, a dash, eight lowercase hex
  // digits and one extension. Seven digits, capitals, a double extension, a space or an empty stem
  // fail. Only the last path part is judged, with either slash as separator.
  const Case cases[] = {
      {"msg-0123abcd.jpg", true},           {"/x/y/a_b-c-0123abcd.tar.gz", false},
      {"/x/y/a-0123abcd.tar.gz", false},    {"a-0123abcd.x", true},
      {"msg-0123ABCD.jpg", false},          {"-0123abcd.jpg", false},
      {"msg-0123abcd", false},              {".part-0123abcd", false},
      {"m sg-0123abcd.jpg", false},         {"msg-0123abc.jpg", false},
      {"C:\\cache\\m-0123abcd.png", true},
  };
  for (const Case& c : cases) EXPECT_EQ(zcaMediaOwnedName(c.name), c.owned) << c.name;
}

TEST(ZaloMediaNames, TheURLRule) {
  struct Case {
    const char* url;
    const char* refusal;
  };
  // An empty text means accepted. The scheme may be in any case and port 443 may be written out. A
  // missing host gets the HTTPS text, even where a user name is present. Address literals pass
  // here because the address check comes later.
  const Case cases[] = {
      {"HTTPS://media.example/a.jpg", ""},
      {"https://media.example:443/a.jpg", ""},
      {"https://127.0.0.1/a.jpg", ""},  // the dialer refuses it
      {"https://media.example:8443/a.jpg", "URL media chỉ được dùng cổng 443"},
      {"http://media.example/a.jpg", "media chỉ được tải qua HTTPS"},
      {"ftp://media.example/a.jpg", "media chỉ được tải qua HTTPS"},
      {"https://user@media.example/a.jpg", "URL media không được chứa thông tin đăng nhập"},
      {"https://user:pw@media.example/a.jpg", "URL media không được chứa thông tin đăng nhập"},
      {"not a url at all", "URL media không hợp lệ"},
      // No host, however leniently the rest would read.
      {"https:///a.jpg", "media chỉ được tải qua HTTPS"},
      {"https:////a.jpg", "media chỉ được tải qua HTTPS"},
      {"https:/a.jpg", "media chỉ được tải qua HTTPS"},
      {"https:a.jpg", "media chỉ được tải qua HTTPS"},
      {"https://", "media chỉ được tải qua HTTPS"},
      {"https://:443/a.jpg", "media chỉ được tải qua HTTPS"},
      {"https://user@/a.jpg", "media chỉ được tải qua HTTPS"},
      {"https://?x=1", "media chỉ được tải qua HTTPS"},
      {"https://#a", "media chỉ được tải qua HTTPS"},
      {"https://[::1]:443/a.jpg", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validateZcaMediaURL(c.url), c.refusal) << c.url;
}

TEST(ZaloMediaNames, PublicAddressesJudgeEmbeddedIPv4) {
  struct Case {
    const char* ip;
    bool accepted;
  };
  const Case cases[] = {
      {"93.184.216.34", true},       {"2606:4700::1111", true},      {"64:ff9b::5db8:d822", true},
      {"0.0.0.0", false},            {"::", false},                  {"127.0.0.2", false},
      {"::1", false},                {"10.1.2.3", false},            {"172.16.0.1", false},
      {"192.168.1.1", false},        {"fc00::1", false},             {"fd12::1", false},
      {"169.254.1.1", false},        {"fe80::1", false},             {"224.0.0.1", false},
      {"ff02::1", false},            {"255.255.255.255", false},     {"::ffff:127.0.0.1", false},
      {"::ffff:93.184.216.34", true}, {"64:ff9b::a00:1", false},     {"2002:7f00:1::", false},
      {"2002:5db8:d822::1", true},   {"::7f00:1", false},            {"64:ff9b:1::5db8:d822", false},
      {"100.64.0.1", false},         {"198.18.0.1", false},          {"240.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto got = zcaPublicIPs(ips({c.ip}));
    EXPECT_EQ(got.has_value(), c.accepted) << c.ip;
    if (!got) {
      EXPECT_EQ(got.error().message(), "máy chủ media trỏ vào mạng nội bộ hoặc địa chỉ không công khai");
    }
  }
  // An empty list must fail with its own text; otherwise "no private address found" would hold for
  // no addresses at all.
  auto none = zcaPublicIPs({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "không phân giải được máy chủ media");
}

TEST(ZaloMediaSettings, EnvironmentReadersFallBackWithAWarning) {
  struct Case {
    const char* ttl;
    int64_t days;
    bool warned;
  };
  // An empty value takes the default of 7 days silently, and spaces are trimmed. The range runs
  // from 0 to 36500 days; 36501, a negative number, a unit or a number that is too long gives the
  // default and a warning.
  const Case ttl[] = {{"", 7, false}, {" 0 ", 0, false}, {"36500", 36500, false}, {"36501", 7, true},
                      {"-1", 7, true}, {"7d", 7, true},   {"99999999999", 7, true}};
  for (const Case& c : ttl) {
    // Each case gets a fresh log, so a warning from an earlier value cannot satisfy a later check.
    test::CapturedLog log;
    ::setenv("TELLVANE_ZALO_FILE_TTL_DAYS", c.ttl, 1);
    EXPECT_EQ(zcaMediaTTLFromEnv(*log.logger).count(), c.days * 86400) << c.ttl;
    EXPECT_EQ(log.text().find("TELLVANE_ZALO_FILE_TTL_DAYS không hợp lệ, dùng mặc định") != std::string::npos,
              c.warned)
        << c.ttl;
  }
  ::unsetenv("TELLVANE_ZALO_FILE_TTL_DAYS");
  struct Max {
    const char* value;
    int64_t bytes;
    bool warned;
  };
  // Unlike the days, 0 is not a valid size here: it falls back to 20 MiB (20971520 bytes) with a
  // warning. A unit such as "1MB" is not read either.
  const Max max[] = {{"", 20 << 20, false}, {"5", 5, false}, {"0", 20 << 20, true}, {"1MB", 20 << 20, true}};
  for (const Max& c : max) {
    test::CapturedLog log;
    ::setenv("TELLVANE_ZALO_FILE_MAX_BYTES", c.value, 1);
    EXPECT_EQ(zcaMediaMaxBytesFromEnv(*log.logger), c.bytes) << c.value;
    EXPECT_EQ(log.text().find("TELLVANE_ZALO_FILE_MAX_BYTES không hợp lệ, dùng mặc định") != std::string::npos,
              c.warned)
        << c.value;
  }
  ::unsetenv("TELLVANE_ZALO_FILE_MAX_BYTES");
}

TEST(ZaloMediaSweep, OnlyExpiredFilesOfTheCacheGo) {
  test::TempDir project;
  const std::string root = project.join(".tellvane/zalo-media");
  const std::string conv = root + "/acct/thread";
  fs::create_directories(conv + "/sub");
  // Each name misses one part of the cache's own form: capitals in the hash, no stem, no
  // extension, a partial file, an ordinary file.
  const std::vector<std::string> kept = {"m-0123ABCD.jpg", "-0123abcd.jpg", "m-0123abcd", ".part-0123abcd",
                                         "sub/x.txt"};
  for (const std::string& n : kept) test::writeFile(conv + "/" + n, "k");
  test::writeFile(conv + "/m-0123abcd.jpg", "12345");
  test::writeFile(conv + "/sub/n-89abcdef.png", "123");
  test::writeFile(conv + "/fresh-0123abcd.jpg", "f");
  struct utimbuf old {1000000000, 1000000000};
  // The files to keep are aged as well, so it is their name and not their age that saves them from
  // the sweep.
  for (const std::string& n : kept) ASSERT_EQ(::utime((conv + "/" + n).c_str(), &old), 0);
  ASSERT_EQ(::utime((conv + "/m-0123abcd.jpg").c_str(), &old), 0);
  ASSERT_EQ(::utime((conv + "/sub/n-89abcdef.png").c_str(), &old), 0);

  test::CapturedLog log;
  const std::chrono::seconds week(7 * 86400);
  // A link in place of the root, or a root of another name, is left alone.
  test::TempDir other;
  fs::create_directories(other.join(".tellvane"));
  // The link has the right name and leads to the real root with its expired files, so following it
  // would delete them.
  fs::create_symlink(root, other.join(".tellvane/zalo-media"));
  EXPECT_EQ(sweepZcaMedia(other.join(".tellvane/zalo-media"), week, Time::now(), *log.logger).files, 0);
  EXPECT_EQ(sweepZcaMedia(project.join(".tellvane"), week, Time::now(), *log.logger).files, 0);
  // A lifetime of zero turns the sweep off; it does not make each file expired.
  EXPECT_EQ(sweepZcaMedia(root, std::chrono::seconds(0), Time::now(), *log.logger).files, 0);
  EXPECT_TRUE(fs::exists(conv + "/m-0123abcd.jpg"));

  ZcaSweepResult swept = sweepZcaMedia(root, week, Time::now(), *log.logger);
  EXPECT_EQ(swept.files, 2);
  // The two expired files hold 5 and 3 bytes, which gives 8. The fresh file has a proper cache
  // name but is too young.
  EXPECT_EQ(swept.bytes, 8);
  EXPECT_FALSE(fs::exists(conv + "/m-0123abcd.jpg"));
  EXPECT_FALSE(fs::exists(conv + "/sub/n-89abcdef.png"));
  for (const std::string& n : kept) EXPECT_TRUE(fs::exists(conv + "/" + n)) << n;
  EXPECT_TRUE(fs::exists(conv + "/fresh-0123abcd.jpg"));
  EXPECT_TRUE(fs::is_directory(conv + "/sub"));
  // A root that does not exist counts as nothing to sweep.
  EXPECT_EQ(sweepZcaMedia(project.join("missing/.tellvane/zalo-media"), week, Time::now(), *log.logger).files, 0);
}

class ZaloMediaPrepare : public ZaloMediaDownload {
 protected:
  // The base set-up must run first, since it records the request count that requestsSince()
  // subtracts. The two sessions differ in their project: 0001 has a real folder, 0002 a path of
  // spaces only.
  void SetUp() override {
    ZaloMediaDownload::SetUp();
    auto opened = store::Store::Open(home_.join("tellvane.db"));
    ASSERT_OK(opened);
    store_ = std::move(*opened);
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("web", project_.path())));
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("blank", "  ", Time::now(), "002")));
    ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("0001", "web", "idle")));
    ASSERT_OK(store::Sessions(*store_).AddSession(test::sessionRow("0002", "blank", "idle")));
  }
  // Works on its own copy: prepareZcaMedia writes its result into m, and the caller's message
  // stays as it was for comparison.
  ZcaMessage prepare(ZcaMessage m, const std::string& sid = "0001") {
    ZcaRule rule;
    rule.session = sid;
    prepareZcaMedia(background(), *store_, *log_.logger, client(), m, rule);
    return m;
  }

  test::TempDir home_;
  std::unique_ptr<store::Store> store_;
  test::CapturedLog log_;
};

TEST_F(ZaloMediaPrepare, TheRuleSessionsProjectReceivesTheFile) {
  ZcaMessage got = prepare(message(kPdfPage));
  EXPECT_EQ(got.media_error, "");
  EXPECT_EQ(got.media_path, conversationDir() + "/" + zcaMediaName("msg-1", kPdfPage, ".pdf"));

  ZcaMessage none = message("");
  none.media_type = "image/png";
  EXPECT_EQ(prepare(none).media_type, "image/png");  // left as it was

  ZcaMessage card = message(kPdfPage);
  // The spaces around the kind show that it is trimmed before it is compared. A card keeps its URL
  // as a link and is not downloaded, but the old path and error are still cleared.
  card.media_kind = "  chat.recommended ";
  ZcaMessage shown = prepare(card);
  EXPECT_EQ(shown.media_path, "");
  EXPECT_EQ(shown.media_error, "");

  struct Case {
    std::string url, sid, error;
  };
  // These texts come without the download prefix, because the session, the project path and the
  // URL are checked before a download starts.
  const std::vector<Case> refused = {
      {kPdfPage, "0404", "không tìm thấy session đích để lưu media"},
      {kPdfPage, "0002", "không tìm thấy Project đích để lưu media"},
      {"https://media.example:8443/pages/echo", "0001", "URL media chỉ được dùng cổng 443"},
      {"http://media.example/pages/echo", "0001", "media chỉ được tải qua HTTPS"},
      {"https://user@media.example/pages/echo", "0001", "URL media không được chứa thông tin đăng nhập"},
  };
  // Taken after the first PDF and the card. The value of 1 below shows that the card made no
  // request, and the unchanged count shows the same for the refusals.
  const size_t before = requestsSince();
  for (const Case& c : refused) {
    ZcaMessage m = prepare(message(c.url), c.sid);
    EXPECT_EQ(m.media_error, c.error) << c.url << " " << c.sid;
    EXPECT_EQ(m.media_path, "");
  }
  EXPECT_EQ(requestsSince(), before);  // the card and the refusals fetched nothing
  EXPECT_EQ(before, 1u);
}

TEST_F(ZaloMediaPrepare, ASweepRunsBeforeTheDownload) {
  const std::string conv = conversationDir();
  fs::create_directories(conv);
  test::writeFile(conv + "/old-0123abcd.jpg", "x");
  struct utimbuf old {1000000000, 1000000000};
  // The name has the cache's own form and the time lies in 2001, so the file meets both conditions
  // for being swept.
  ASSERT_EQ(::utime((conv + "/old-0123abcd.jpg").c_str(), &old), 0);
  EXPECT_EQ(prepare(message(kPdfPage)).media_error, "");
  EXPECT_FALSE(fs::exists(conv + "/old-0123abcd.jpg"));
  EXPECT_NE(log_.text().find("zca media: đã dọn cache cũ"), std::string::npos);
}

}  // namespace
}  // namespace tv::zalo
