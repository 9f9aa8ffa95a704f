// The link's own checks (origin rule, loopback peer), its frames, the bridge
// routes' JSON reply, and the extension folder written from an index.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "browser/extension.h"
#include "browser/feature.h"
#include "browser/wire.h"
#include "http/server.h"
#include "support/assert_ok.h"
#include "support/http_doubles.h"
#include "support/temp_dir.h"
#include "support/ws_peer.h"

namespace tv::browser {
namespace {

using namespace std::chrono_literals;

// The accepted form is scheme and host alone. Outer spaces, upper case in the scheme and one final
// slash are normalised away, while a path, query, fragment or user part is refused instead of
// being cut off.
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
  // The whole 127.x.x.x range counts, as do IPv6 loopback and an IPv4 loopback address mapped into
  // IPv6.
  for (const char* ok : {"127.0.0.1:5000", "127.8.9.1:1", "[::1]:5000", "[::ffff:127.0.0.1]:80"})
    EXPECT_TRUE(bridgeRemoteIsLoopback(ok)) << ok;
  for (const char* bad : {"10.0.0.2:5000", "192.168.1.1:80", "[::2]:80", "127.0.0.1", "localhost:80", ""})
    EXPECT_FALSE(bridgeRemoteIsLoopback(bad)) << bad;
}

TEST(BrowserLinkFrames, CommandsCarryTheirArgumentsRawAndResultsKeepTheirData) {
  auto none = encodeBridgeCommand({"id1", "ping", ""});
  ASSERT_OK(none);
  // Empty arguments become a JSON null. Other arguments are already JSON text and go into the
  // frame as an object, not as a quoted string.
  EXPECT_EQ(*none, R"({"type":"command","id":"id1","action":"ping","args":null})");
  auto some = encodeBridgeCommand({"id2", "js", R"({"tab_id":7,"source":"1+1"})"});
  ASSERT_OK(some);
  EXPECT_EQ(*some, R"({"type":"command","id":"id2","action":"js","args":{"tab_id":7,"source":"1+1"}})");
  // Arguments that are not complete JSON are refused, since putting them in raw would break the
  // whole frame.
  EXPECT_FALSE(encodeBridgeCommand({"id3", "js", "{"}));

  // Unknown fields such as "extra" are ignored, and data comes back as JSON text for the caller to
  // parse.
  auto m = decodeBridgeMessage(R"({"type":"result","id":"id2","data":{"value":2,"list":[1,"a"]},"extra":1})");
  ASSERT_OK(m);
  EXPECT_EQ(m->type, "result");
  EXPECT_EQ(m->data, R"({"value":2,"list":[1,"a"]})");
  auto bare = decodeBridgeMessage(R"({"type":"result","id":"x","data":null,"error":"boom"})");
  ASSERT_OK(bare);
  // A null data field reads as empty text and not as the word "null".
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

// The link handler on a real server in this process, with a short silence.
class BrowserLinkServed : public ::testing::Test {
 protected:
  void SetUp() override {
    BrowserBridgeDeps deps;
    deps.dir = home_.path();
    // Accepts every request as the user's own, so the peer check plays no part in these tests.
    deps.own_peer = [](const http::Request&) { return true; };
    deps.silence_limit = 300ms;
    feature_ = std::make_unique<BrowserBridgeFeature>(std::move(deps));
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { feature_->handleBrowserBridgeConnect(w, r); },
        http::ServerOptions{});
    // Port 0 lets the system pick a free one. Listening starts before the thread does, so a client
    // can connect even if serve has not begun yet.
    auto l = http::Listener::listenLoopback(0);
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_->serve(listener_); });
  }
  void TearDown() override {
    // Has to come before the join: serve runs on that thread until the server is closed. The
    // joinable check covers a SetUp that stopped before starting the thread.
    server_->close();
    if (thread_.joinable()) thread_.join();
  }
  // A link of the shipped extension, past its first frame.
  std::unique_ptr<test::WsPeer> link() {
    test::WsDialOptions opt;
    opt.headers.push_back({"Origin", shippedExtensionOrigin()});
    std::string query = "?enroll=1";
    // The first call has no token, so it opens a window and enrols. Later calls in the same test
    // reconnect with the token kept from that first frame.
    if (token_.empty())
      feature_->hub().OpenEnrollment(120s);
    else
      query = "?token=" + token_;
    auto peer = test::connectWs(listener_.port(), "/browser-bridge/connect" + query, opt);
    if (!peer) return nullptr;
    // Takes the opening frame off the connection, so the next read by the test sees whatever the
    // server does afterwards.
    auto first = peer->read();
    EXPECT_TRUE(first) << first.describe();
    if (!first) return nullptr;
    auto j = nlohmann::json::parse(first.data);
    if (token_.empty()) token_ = j.value("token", "");
    return peer;
  }

  test::TempDir home_;
  std::unique_ptr<BrowserBridgeFeature> feature_;
  std::unique_ptr<http::Server> server_;
  http::Listener listener_;
  std::thread thread_;
  std::string token_;
};

TEST_F(BrowserLinkServed, TheDaemonsOwnEndsAreOrderlyCloses) {
  struct Case {
    const char* what;
    std::string frame;  // sent first; none: the extension stays silent
  } cases[] = {
      {"silence", ""},
      {"one byte past the frame limit", std::string(kLinkFrameLimit + 1, ' ')},
      {"far past the frame limit", std::string(4 * kLinkFrameLimit, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = link();
    ASSERT_NE(peer, nullptr);
    if (!c.frame.empty()) {
      ASSERT_TRUE(peer->write(c.frame, false));
    }
    auto end = peer->read();
    ASSERT_TRUE(end.end.has_value()) << end.describe();
    // 1000 is the WebSocket code for a normal closure; a dropped connection would carry no such
    // code.
    EXPECT_TRUE(end.end->closedWith(1000)) << end.describe();
    EXPECT_EQ(end.end->close_reason, "bridge disconnected");
  }
}

TEST(BrowserExtension, IdComesFromTheKey) {
  // The id Chromium shows for this key (the one the shipped manifest carries).
  auto manifest = readFileLimited(std::string(TV_SOURCE_DIR) + "/src/browser/extension/manifest.json", 1 << 16);
  ASSERT_OK(manifest);
  auto key = nlohmann::json::parse(*manifest)["key"].get<std::string>();
  auto id = extensionIDForKey(key);
  ASSERT_OK(id);
  // The id follows from the key, so a new key in the manifest changes both this value and the
  // origin that the extension connects with.
  EXPECT_EQ(*id, "lggldclahnpkboadflljgjmghfhljpkm");
  EXPECT_EQ(shippedExtensionOrigin(), "chrome-extension://" + *id);
  EXPECT_FALSE(extensionIDForKey("not base64!"));
}

// The arrays also hold the literal's final zero byte. The entries below give sizes 5 and 4,
// without it, so the files contain just "alpha" and "beta".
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
  // The added file is not in the index, so it neither counts as a difference nor gets removed.
  EXPECT_FALSE(second->changed);
  // An edited file that is in the index is a difference: the next run restores its contents and
  // reports a change.
  std::ofstream(dir + "/manifest.json") << "edited";
  auto third = MaterializeExtension(home.path(), files);
  ASSERT_OK(third);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(*readFileLimited(dir + "/manifest.json", 100), "alpha");
  EXPECT_EQ(*readFileLimited(dir + "/mine.txt", 100), "kept");
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".bridge-")) << e.path();

  // These are errors, unlike "static/index.html" above, which is passed over. They cover a step up
  // out of the folder, an empty name, and a folder that merely starts with the same letters.
  for (const char* bad : {"extension/../escape.js", "extension/", "extensions/x.js"}) {
    std::vector<embed::EmbeddedFile> hostile = {{bad, kA, 5, ""}};
    auto r = MaterializeExtension(home.path(), hostile);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("materialize browser bridge extension: invalid embedded extension path {}", quote(bad)));
  }
  // Had the ".." been followed, the file would have landed here, one level above the extension
  // folder.
  EXPECT_FALSE(std::filesystem::exists(home.join("escape.js")));
}

}  // namespace
}  // namespace tv::browser
