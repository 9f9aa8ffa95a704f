// The Facebook post tool: its argument steps and the picture types as
// tables; the picture download through the public fetcher's seams (a
// resolver that names a public test address and a connection seam that
// sends it to the loopback fake web server), with its redirects, size and
// type limits and its temporary files; and the composer's stages over a
// real hub whose link is a stand-in extension.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "browser/facebook_post.h"
#include "browser/hub.h"
#include "daemon/facebook_post_image.h"
#include "support/assert_ok.h"
#include "support/fake_provider.h"
#include "support/scripted_extension.h"
#include "support/temp_dir.h"

namespace tv::daemon {
namespace facebook_post_test {

using nlohmann::json;

// Both seams use this one value: the resolver hands it out and the connection seam recognises it.
// It has to be a public address, since the fetcher refuses internal ones before it connects.
constexpr const char* kPublic = "93.184.216.34";

llm::PublicUrlFetcher seamFetcher(int port) {
  llm::PublicUrlFetcher::Seams seams;
  // inside.example resolves to a private address, which tests the refusal of a harmless-looking
  // name by where it leads. Any other name fails to resolve.
  seams.resolve = [](const Ctx&, const std::string& host) -> Result<std::vector<ipc::IpAddress>> {
    if (host == "public.example") return std::vector<ipc::IpAddress>{*ipc::parseIpLiteral(kPublic)};
    if (host == "inside.example") return std::vector<ipc::IpAddress>{*ipc::parseIpLiteral("192.168.1.9")};
    return fail(errorf("no such host {}", host));
  };
  // Maps exactly one address and port to the fake server. Everything else gets nullopt, so a test
  // that strays to another host fails instead of reaching the network.
  seams.connect_to = [port](const std::string& addr, int p) -> std::optional<std::pair<std::string, int>> {
    if (addr == kPublic && p == 80) return std::pair<std::string, int>{"127.0.0.1", port};
    return std::nullopt;
  };
  return llm::PublicUrlFetcher(std::move(seams));
}

// Names come in no particular order; the tests use this to see whether a directory is empty.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// want is the file extension when ok is true and the full error text otherwise. The error names
// the bare type without its parameters, and a malformed parameter such as "; x" spoils even an
// allowed type.
TEST(FacebookPostImageExtension, MediaTypes) {
  struct Case {
    std::string header, want;
    bool ok;
  } cases[] = {
      {"image/png", ".png", true},
      {"IMAGE/PNG; x=1", ".png", true},
      {"image/jpeg", ".jpg", true},
      {"image/jpg", ".jpg", true},
      {"image/gif", ".gif", true},
      {"image/webp;charset=\"a b\"", ".webp", true},
      {"image/svg+xml", "URL không trả ảnh được phép (image/svg+xml)", false},
      {"image/avif", "URL không trả ảnh được phép (image/avif)", false},
      {"text/html; charset=utf-8", "URL không trả ảnh được phép (text/html)", false},
      {"", "ảnh URL trả Content-Type không hợp lệ", false},
      {"png", "ảnh URL trả Content-Type không hợp lệ", false},
      {"image/png; x", "ảnh URL trả Content-Type không hợp lệ", false},
  };
  for (const Case& c : cases) {
    auto got = facebookPostImageExtension(c.header);
    if (c.ok) {
      ASSERT_OK(got) << c.header;
      EXPECT_EQ(*got, c.want) << c.header;
    } else {
      ASSERT_FALSE(got) << c.header;
      EXPECT_EQ(got.error().message(), c.want) << c.header;
    }
  }
}

// A row with two mistakes shows which is reported first: conflicting texts without a confirmation
// give the conflict. The two text fields are compared without their outer spaces, yet the content
// is kept as it was written.
TEST(FacebookPostArgs, StepsInTheirOrder) {
  // Ten pictures are the most that pass and eleven the first count refused. Nothing is downloaded
  // in this step, so repeated addresses will do, and so will "x".
  const json ten = json(std::vector<std::string>(10, "http://public.example/a.png"));
  const json eleven = json(std::vector<std::string>(11, "http://public.example/a.png"));
  struct Case {
    json args;
    std::string error, content = "";
    size_t images = 0;
    // The timeout in seconds that applies when the arguments name none; 9 is refused and 120 is
    // still allowed.
    int64_t timeout = 60;
  } cases[] = {
      {{{"content", " Xin chào "}, {"confirm_publish", true}}, "", " Xin chào "},
      {{{"content", " a "}, {"noi_dung", "a"}, {"confirm_publish", true}}, "", " a "},
      {{{"content", "a"}, {"noi_dung", "b"}, {"confirm_publish", true}}, "content và noi_dung không được mâu thuẫn"},
      {{{"content", "a"}, {"noi_dung", "b"}}, "content và noi_dung không được mâu thuẫn"},
      {{{"noi_dung", " chỉ noi_dung"}, {"confirm_publish", true}}, "", " chỉ noi_dung"},
      {{{"content", "  "}, {"confirm_publish", true}}, "facebook_post cần content"},
      {{{"content", "a"}, {"image_urls", {"x"}}, {"anh", {"x"}}, {"confirm_publish", true}},
       "image_urls và anh không được dùng cùng lúc"},
      {{{"content", "a"}, {"anh", {"x", "y"}}, {"confirm_publish", true}}, "", "a", 2},
      {{{"content", "a"}, {"image_urls", {"x"}}}, "facebook_post chỉ đăng sau xác nhận trực tiếp của người dùng: confirm_publish=true"},
      {{{"content", "a"}, {"confirm_publish", true}, {"timeout_seconds", 9}}, "timeout_seconds phải từ 10 đến 120"},
      {{{"content", "a"}, {"confirm_publish", true}, {"timeout_seconds", 120}}, "", "a", 0, 120},
      {{{"content", "a"}, {"confirm_publish", true}, {"image_urls", ten}}, "", "a", 10},
      {{{"content", "a"}, {"confirm_publish", true}, {"image_urls", eleven}}, "facebook_post nhận tối đa 10 ảnh"},
      {{{"content", "a"}, {"confirm_publish", "true"}},
       "tham số facebook_post không đọc được: json: cannot unmarshal string into field confirm_publish of type bool"},
      {{{"content", "a"}, {"anh", "x"}},
       "tham số facebook_post không đọc được: json: cannot unmarshal string into field anh of type []string"},
  };
  for (const Case& c : cases) {
    // The arguments go in as JSON text because the function parses them itself; that is how wrong
    // types, such as "true" for a bool, become part of the table.
    auto got = browser::settleFacebookPostArgs(c.args.dump());
    if (c.error.empty()) {
      ASSERT_OK(got) << c.args.dump();
      EXPECT_EQ(got->content, c.content) << c.args.dump();
      EXPECT_EQ(got->images.size(), c.images) << c.args.dump();
      EXPECT_EQ(got->timeout.count(), c.timeout) << c.args.dump();
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error().message(), c.error) << c.args.dump();
    }
  }
}

class FacebookPostDownload : public test::FakeProviderSuite {
 protected:
  test::TempDir tmp;
  // Builds a fetcher for each call and lends it by pointer for just that long. Pictures are
  // written to tmp, which the tests then inspect.
  Result<browser::FacebookPostImage> get(const std::string& url) {
    auto f = seamFetcher(fake_->port());
    return downloadFacebookPostImage(background(), &f, url, tmp.path());
  }
};

TEST_F(FacebookPostDownload, APictureAfterThreeRedirectsIsKeptInAnOwnersFile) {
  auto got = get("http://public.example/pages/hops?n=3&ct=image%2Fpng");
  ASSERT_OK(got);
  // Three redirects and the picture itself make four requests, the longest chain that is accepted.
  EXPECT_EQ(sent().size(), 4u);
  // Looks at the last request, so the headers are shown to survive the redirects.
  const auto req = sent().back();
  EXPECT_EQ(req["headers"]["accept"], "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");
  EXPECT_EQ(req["headers"]["user-agent"], "TellVane-Facebook-Post/1.0");
  const std::string name = std::filesystem::path(got->path).filename().string();
  EXPECT_TRUE(name.starts_with("tellvane-facebook-post-") && name.ends_with(".png")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(got->path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 7);  // "arrived"
  // The file stays until cleanup() is called, so whoever holds the result must call it once the
  // picture is no longer needed.
  got->cleanup();
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

// The rows fail at different points: before a connection, at a redirect's target, on the status,
// on the type and on the size. Redirect targets face the same address rules as the first URL.
// 15728641 bytes is one more than 15 MiB.
TEST_F(FacebookPostDownload, RefusalsLeaveNoFileBehind) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://public.example/pages/hops?n=4&ct=image%2Fpng", "ảnh chuyển hướng quá 3 lần"},
      {"http://public.example/pages/redirect?to=http%3A%2F%2F127.0.0.1%2Fa.png", "địa chỉ nội bộ hoặc không công khai bị chặn"},
      {"http://public.example/pages/redirect?to=http%3A%2F%2Finside.example%2Fa.png",
       "host trỏ tới địa chỉ nội bộ hoặc không công khai"},
      {"http://public.example/pages/redirect?status=302", "ảnh chuyển hướng nhưng không có đích"},
      {"http://public.example:8080/a.png", "chỉ cho phép cổng web mặc định 80/443"},
      {"http://127.0.0.1/a.png", "địa chỉ nội bộ hoặc không công khai bị chặn"},
      {"ftp://public.example/a.png", "chỉ nhận link http hoặc https"},
      {"http://public.example/pages/nothing", "tải ảnh: HTTP 404"},
      {"http://public.example/pages/echo?ct=image%2Fsvg%2Bxml&body=x", "URL không trả ảnh được phép (image/svg+xml)"},
      {"http://public.example/pages/echo?ct=image%2Favif&body=x", "URL không trả ảnh được phép (image/avif)"},
      {"http://public.example/pages/echo?ct=none&body=x", "ảnh URL trả Content-Type không hợp lệ"},
      {"http://public.example/pages/size?n=15728641&ct=image%2Fjpeg", "ảnh vượt giới hạn 15 MiB"},
  };
  for (const Case& c : cases) {
    auto got = get(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
    EXPECT_TRUE(filesIn(tmp.path()).empty()) << c.url;
  }
  // A connection the seam does not map is refused, not made.
  auto unmapped = get("http://8.8.8.8/a.png");
  // Only the start of the message is fixed here; what follows the colon is left open.
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(unmapped.error().message().starts_with("không thể tải ảnh: ")) << unmapped.error().message();
}

TEST_F(FacebookPostDownload, ExactlyFifteenMebibytesAndAMixedCaseType) {
  // 15 * 1024 * 1024 is 15728640, so the limit itself is still accepted.
  auto exact = get("http://public.example/pages/size?n=15728640&ct=image%2Fjpeg");
  ASSERT_OK(exact);
  EXPECT_EQ(std::filesystem::file_size(exact->path), 15728640u);
  EXPECT_TRUE(exact->path.ends_with(".jpg"));
  exact->cleanup();
  // The query decodes to "IMAGE/PNG; x=1", so both the capitals and the parameter pass through the
  // real download.
  auto upper = get("http://public.example/pages/echo?ct=IMAGE%2FPNG%3B%20x%3D1&body=p");
  ASSERT_OK(upper);
  EXPECT_TRUE(upper->path.ends_with(".png")) << upper->path;
  upper->cleanup();
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

// The composer as the stand-in extension plays it: each stage is found at
// the poll `found_at` names (0: at once), and the dialog closes one poll
// after Post is clicked.
class FacebookPostTool : public test::FakeProviderSuite {
 protected:
  // The order of these members matters: the hub is built from home's path and the extension from
  // the hub, and they are destroyed in reverse.
  test::TempDir home, tmp;
  browser::BridgeHub hub{home.path()};
  test::ScriptedExtension ext{hub};
  // polls counts how often each stage was asked for; found_at is what a test sets to make a stage
  // appear late.
  std::map<std::string, int> polls, found_at;
  bool posted = false;
  int open_polls = 0;
  std::vector<std::string> uploaded;

  void SetUp() override {
    FakeProviderSuite::SetUp();
    // Plays the browser's side. The first part of a result is the reply's JSON and the second an
    // error text, so an action not handled here comes back as an error.
    ext.answer = [this](const std::string& action, const json& a) -> browser::BridgeResult {
      if (action == "tab_new") return {R"({"tab":{"id":12}})", ""};
      if (action == "real_click") {
        // The composer is opened with a real_click too, so a click counts as posting only after
        // the "post" stage has been looked up.
        if (polls.contains("post")) posted = true;
        return {"{}", ""};
      }
      if (action == "real_type") return {"{}", ""};
      if (action == "upload") {
        for (const auto& f : a["files"]) {
          uploaded.push_back(f.get<std::string>());
          // Checked during the upload itself, because the tool removes the files before it
          // returns.
          EXPECT_TRUE(std::filesystem::exists(f.get<std::string>()));
        }
        return {"{}", ""};
      }
      if (action != "facebook_post_target") return {"", "unknown action"};
      const std::string stage = a.value("stage", "");
      // Before posting, the dialog is reported open without counting. Afterwards the first poll
      // gives 1 < 2, still open, and the second 2 < 2, closed.
      if (stage == "open") return {json{{"found", !posted || ++open_polls < 2}}.dump(), ""};
      // n is the number of earlier polls. With found_at 2 the stage is missing for n = 0 and 1 and
      // found for n = 2, the third poll.
      const int n = polls[stage]++;
      const bool found = found_at.contains(stage) ? n >= found_at[stage] : true;
      return {json{{"found", found}, {"marker", "[data-tellvane-facebook-post='1']"}}.dump(), ""};
    };
  }
  Result<std::string> call(const json& args) {
    // Hands the tool the real download code with the test's fetcher and directory, so that
    // pictures take the same path as in the download tests.
    browser::FacebookPostDownload download = [this](const Ctx& ctx, const std::string& url) {
      auto f = seamFetcher(fake_->port());
      return downloadFacebookPostImage(ctx, &f, url, tmp.path());
    };
    return browser::toolFacebookPost(background(), hub, args.dump(), download, std::chrono::milliseconds(5));
  }
};

TEST_F(FacebookPostTool, ATextPostWalksTheStagesWithoutThePictureInput) {
  found_at["composer"] = 2;
  auto r = call({{"noi_dung", " Chào cả nhà "}, {"confirm_publish", true}});
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"published":true,"tab_id":12})");
  // Names a target lookup by its stage and other actions by themselves, which gives one readable
  // list of steps.
  auto steps = ext.actions([](const std::string& a, const json& args) {
    return a == "facebook_post_target" ? args.value("stage", "") : a;
  });
  // composer appears three times because of found_at, and open twice because the dialog closes on
  // the second poll. No upload is in the list.
  EXPECT_EQ(steps, (std::vector<std::string>{"tab_new", "composer", "composer", "composer", "real_click", "editor",
                                             "real_type", "post", "real_click", "open", "open"}));
  EXPECT_EQ(ext.calls().at(0).second, (json{{"url", "https://www.facebook.com/me"}, {"active", true}}));
  // Call 6 is the real_type step in the list above. The text keeps its outer spaces, and the
  // selector is the marker that the lookup returned.
  EXPECT_EQ(ext.calls().at(6).second, (json{{"tab_id", 12}, {"selector", "[data-tellvane-facebook-post='1']"},
                                            {"text", " Chào cả nhà "}, {"human", true}, {"cps", 9}}));
}

TEST_F(FacebookPostTool, PicturesAreUploadedInOrderAndRemovedAfterwards) {
  auto r = call({{"content", "ảnh"}, {"confirm_publish", true},
                 {"image_urls", {"http://public.example/pages/echo?ct=image%2Fgif&body=g",
                                 "http://public.example/pages/echo?ct=image%2Fwebp&body=w"}}});
  ASSERT_OK(r);
  ASSERT_EQ(uploaded.size(), 2u);
  // The file endings follow the order of the URLs, gif before webp, which is how the order can be
  // seen after random names were given.
  EXPECT_TRUE(uploaded[0].ends_with(".gif") && uploaded[1].ends_with(".webp"));
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

// The first picture arrives and the second is refused, so the one already saved must be removed.
// Pictures are fetched before the browser is touched, which is why no call reaches the extension.
TEST_F(FacebookPostTool, AFailedSecondPictureOpensNoTabAndLeavesNoFile) {
  auto r = call({{"content", "ảnh"}, {"confirm_publish", true},
                 {"anh", {"http://public.example/pages/echo?ct=image%2Fpng&body=p", "http://127.0.0.1/b.png"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "không tải được ảnh đăng Facebook: địa chỉ nội bộ hoặc không công khai bị chặn");
  EXPECT_TRUE(ext.calls().empty());
  EXPECT_TRUE(filesIn(tmp.path()).empty());
  auto blank = call({{"content", "ảnh"}, {"confirm_publish", true}, {"anh", {" "}}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "image_urls không được chứa URL trống");
  // The picture's URL is good, so only the missing confirmation can stop this call, and it must do
  // so before the download.
  auto unconfirmed = call({{"content", "ảnh"}, {"anh", {"http://public.example/pages/echo?ct=image%2Fpng&body=p"}}});
  ASSERT_FALSE(unconfirmed);
  // The count runs over the three calls of this test. The refused second picture and the two later
  // calls add nothing to it.
  EXPECT_TRUE(sent().size() == 1u) << "only the first call's picture was fetched";
  EXPECT_TRUE(ext.calls().empty());
}

}  // namespace facebook_post_test
}  // namespace tv::daemon
