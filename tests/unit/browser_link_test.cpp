// The link's own checks (origin rule, loopback peer), its frames, the bridge
// routes' JSON reply, and the extension folder written from an index.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "browser/extension.h"
#include "browser/feature.h"
#include "browser/wire.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

TEST(BrowserLinkOrigin, OnlyABareExtensionOriginPasses) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {" Chrome-Extension://abcdef/ ", "chrome-extension://abcdef"},
      {"chrome-extension://abcdef/popup.html", std::nullopt},
      {"chrome-extension://abcdef?x=1", std::nullopt},
      {"chrome-extension://abcdef#x", std::nullopt},
      {"chrome-extension://user@abcdef", std::nullopt},
      {"chrome-extension://", std::nullopt},
      {"chrome-extension:abcdef", std::nullopt},
      {"http://127.0.0.1:8770", std::nullopt},
      {"moz-extension://abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bridgeOriginValue(c.in), c.want) << quote(c.in);
}

TEST(BrowserLinkOrigin, PeerMustBeLoopback) {
  for (const char* ok : {"127.0.0.1:5000", "127.8.9.1:1", "[::1]:5000", "[::ffff:127.0.0.1]:80"})
    EXPECT_TRUE(bridgeRemoteIsLoopback(ok)) << ok;
  for (const char* bad : {"10.0.0.2:5000", "192.168.1.1:80", "[::2]:80", "127.0.0.1", "localhost:80", ""})
    EXPECT_FALSE(bridgeRemoteIsLoopback(bad)) << bad;
}

TEST(BrowserLinkFrames, CommandsCarryTheirArgumentsRawAndResultsKeepTheirData) {
  auto none = encodeBridgeCommand({"id1", "ping", ""});
  ASSERT_OK(none);
  EXPECT_EQ(*none, R"({"type":"command","id":"id1","action":"ping","args":null})");
  auto some = encodeBridgeCommand({"id2", "js", R"({"tab_id":7,"source":"1+1"})"});
  ASSERT_OK(some);
  EXPECT_EQ(*some, R"({"type":"command","id":"id2","action":"js","args":{"tab_id":7,"source":"1+1"}})");
  EXPECT_FALSE(encodeBridgeCommand({"id3", "js", "{"}));

  auto m = decodeBridgeMessage(R"({"type":"result","id":"id2","data":{"value":2,"list":[1,"a"]},"extra":1})");
  ASSERT_OK(m);
  EXPECT_EQ(m->type, "result");
  EXPECT_EQ(m->data, R"({"value":2,"list":[1,"a"]})");
  auto bare = decodeBridgeMessage(R"({"type":"result","id":"x","data":null,"error":"boom"})");
  ASSERT_OK(bare);
  EXPECT_EQ(bare->data, "");
  EXPECT_EQ(bare->error, "boom");
  for (const char* bad : {"[1]", "\"x\"", "{", R"({"type":1})"}) EXPECT_FALSE(decodeBridgeMessage(bad)) << bad;
}

TEST(BrowserLinkReply, JsonIsHtmlEscapedWithoutCacheControl) {
  test::Recorder w;
  writeBrowserBridgeJSON(w, 200, nlohmann::ordered_json{{"detail", "<b>&</b>"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(w.headers.has("Cache-Control"));
  EXPECT_EQ(w.body, "{\"detail\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");
}

TEST(BrowserExtension, IdComesFromTheKey) {
  // The id Chromium shows for this key (the one the shipped manifest carries).
  auto manifest = readFileLimited(std::string(TV_SOURCE_DIR) + "/src/browser/extension/manifest.json", 1 << 16);
  ASSERT_OK(manifest);
  auto key = nlohmann::json::parse(*manifest)["key"].get<std::string>();
  auto id = extensionIDForKey(key);
  ASSERT_OK(id);
  EXPECT_EQ(*id, "lggldclahnpkboadflljgjmghfhljpkm");
  EXPECT_EQ(shippedExtensionOrigin(), "chrome-extension://" + *id);
  EXPECT_FALSE(extensionIDForKey("not base64!"));
}

const unsigned char kA[] = "alpha";
const unsigned char kB[] = "beta";

TEST(BrowserExtension, MaterializeWritesWhatDiffersAndKeepsTheRest) {
  test::TempDir home;
  std::vector<embed::EmbeddedFile> files = {
      {"static/index.html", kA, 5, ""},  // another tree of the index
      {"extension/manifest.json", kA, 5, ""},
      {"extension/sub/page.js", kB, 4, ""},
  };
  auto first = MaterializeExtension(home.path(), files);
  ASSERT_OK(first);
  EXPECT_TRUE(first->changed);
  std::string dir = home.join(std::string(kExtensionDirName));
  EXPECT_EQ(first->directory, dir);
  EXPECT_EQ(*readFileLimited(dir + "/sub/page.js", 100), "beta");
  EXPECT_FALSE(std::filesystem::exists(dir + "/index.html"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(dir + "/mine.txt") << "kept";
  auto second = MaterializeExtension(home.path(), files);
  ASSERT_OK(second);
  EXPECT_FALSE(second->changed);
  std::ofstream(dir + "/manifest.json") << "edited";
  auto third = MaterializeExtension(home.path(), files);
  ASSERT_OK(third);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(*readFileLimited(dir + "/manifest.json", 100), "alpha");
  EXPECT_EQ(*readFileLimited(dir + "/mine.txt", 100), "kept");
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".bridge-")) << e.path();

  for (const char* bad : {"extension/../escape.js", "extension/", "extensions/x.js"}) {
    std::vector<embed::EmbeddedFile> hostile = {{bad, kA, 5, ""}};
    auto r = MaterializeExtension(home.path(), hostile);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("materialize browser bridge extension: invalid embedded extension path {}", quote(bad)));
  }
  EXPECT_FALSE(std::filesystem::exists(home.join("escape.js")));
}

}  // namespace
}  // namespace tv::browser
