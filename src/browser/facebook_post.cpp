/*
 * Drives the browser bridge through one Facebook post, from raw JSON arguments to a composer
 * dialog seen to close. The arguments are settled before anything else, so a call refused there
 * starts no download and opens no tab. The browser part alternates between polling for a stage and
 * acting on the element that stage marked, and a single deadline spans those polls. The first
 * error ends the call, with no retry and no step undone in the page.
 */
#include "browser/facebook_post.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/facebook_messenger.h"
#include "browser/tool.h"

namespace tv::browser {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string_view kFacebookPostToolDesc =
    "Đăng MỘT bài chữ, có thể kèm ảnh URL công khai, lên trang Facebook cá nhân bằng Browser Bridge TellVane, theo gói "
    "Facebook Post. Đây là hành động công khai: chỉ gọi khi người dùng yêu cầu đăng bài trực tiếp, đã duyệt đúng nội "
    "dung, ảnh và confirm_publish=true. Cần Facebook đăng nhập và giao diện English. Không dùng cho nháp hay đăng "
    "group/page.";

// The anyOf asks for confirm_publish with either spelling of the text. The limits here (10
// pictures, 10 to 120 seconds) are enforced again in settleFacebookPostArgs, so both places must
// change together.
std::string facebookPostToolSchema() {
  auto pictures = [](const char* what) {
    return ojson{{"type", "array"}, {"items", {{"type", "string"}, {"format", "uri"}}}, {"maxItems", 10}, {"description", what}};
  };
  ojson s = {{"type", "object"},
             {"properties",
              {{"noi_dung", {{"type", "string"}, {"minLength", 1}, {"description", "Tên trường gốc của KEB facebook-post."}}},
               {"anh", pictures("Tên trường ảnh URL gốc của KEB facebook-post.")},
               {"content", {{"type", "string"}, {"minLength", 1}, {"description", "Alias TellVane của noi_dung."}}},
               {"image_urls", pictures("Alias TellVane của anh.")},
               {"confirm_publish", {{"type", "boolean"}, {"const", true}}},
               {"timeout_seconds", {{"type", "integer"}, {"minimum", 10}, {"maximum", 120}}}}},
             {"anyOf", {{{"required", {"noi_dung", "confirm_publish"}}}, {{"required", {"content", "confirm_publish"}}}}}};
  return s.dump();
}

Result<FacebookPostArgs> settleFacebookPostArgs(std::string_view raw) {
  auto doc = ToolArgs::parse(kFacebookPostToolName, raw);
  if (!doc) return fail(doc.error());
  std::string content, noi_dung;
  std::vector<std::string> image_urls, anh;
  bool confirm = false;
  std::optional<int64_t> timeout_seconds;
  // The list reads all six arguments before the loop looks at a result; with several bad ones, the
  // first in this order is reported.
  for (Error e : {doc->text("content", content), doc->text("noi_dung", noi_dung), doc->texts("image_urls", image_urls),
                  doc->texts("anh", anh), doc->flag("confirm_publish", confirm),
                  doc->integer("timeout_seconds", timeout_seconds)})
    if (!e.ok()) return fail(e);
  // Compared trimmed: "Hi " and "Hi" agree and content's "Hi " is kept, while "Hi" and "Ho" are
  // refused.
  if (!trimSpace(content).empty() && !trimSpace(noi_dung).empty() && trimSpace(content) != trimSpace(noi_dung))
    return fail(Error("content và noi_dung không được mâu thuẫn"));
  if (trimSpace(content).empty()) content = noi_dung;
  if (trimSpace(content).empty()) return fail(Error("facebook_post cần content"));
  // Unlike the two texts, two picture lists are refused even when equal.
  if (!image_urls.empty() && !anh.empty()) return fail(Error("image_urls và anh không được dùng cùng lúc"));
  if (image_urls.empty()) image_urls = std::move(anh);
  if (!confirm)
    return fail(Error("facebook_post chỉ đăng sau xác nhận trực tiếp của người dùng: confirm_publish=true"));
  // A missing timeout and an explicit 0 both become 60; 9 and 121 are refused, 10 and 120 pass.
  int64_t timeout = timeout_seconds.value_or(0);
  if (timeout == 0) timeout = 60;
  if (timeout < 10 || timeout > 120) return fail(Error("timeout_seconds phải từ 10 đến 120"));
  if (image_urls.size() > 10) return fail(Error("facebook_post nhận tối đa 10 ảnh"));
  return FacebookPostArgs{std::move(content), std::move(image_urls), std::chrono::seconds(timeout)};
}

namespace {

// Removes the files of the downloads so far when the call ends.
struct Downloads {
  // A picture is added as soon as its download succeeds, so a failure at the third still removes
  // the first two. Copying this struct would run each cleanup twice.
  std::vector<FacebookPostImage> images;
  ~Downloads() {
    for (auto& i : images)
      if (i.cleanup) i.cleanup();
  }
};

// Asks once, without waiting. A bridge failure is an error, while an answer that lacks "found"
// just means not found.
Result<bool> stageFound(const Ctx& ctx, BridgeHub& hub, int64_t tab, const char* stage) {
  json got;
  if (Error e = bridgeJSON(ctx, hub, "facebook_post_target", json{{"tab_id", tab}, {"stage", stage}}, &got); !e.ok())
    return fail(e);
  return got.is_object() && got.value("found", false) == true;
}

// Polls a stage until found; false once the deadline has passed.
Result<bool> waitStage(const Ctx& ctx, BridgeHub& hub, int64_t tab, const char* stage, Clock::time_point deadline,
                       std::chrono::milliseconds tick) {
  // The deadline is checked only before a poll, so the wait can overrun it by one poll and one
  // tick. A bridge error ends the wait at once.
  while (Clock::now() < deadline) {
    auto found = stageFound(ctx, hub, tab, stage);
    if (!found) return fail(found.error());
    if (*found) return true;
    if (Error e = sleepFor(ctx, tick); !e.ok()) return fail(e);
  }
  return false;
}

}  // namespace

Result<std::string> toolFacebookPost(const Ctx& ctx, BridgeHub& hub, std::string_view raw,
                                     const FacebookPostDownload& download, std::chrono::milliseconds tick) {
  auto a = settleFacebookPostArgs(raw);
  if (!a) return fail(a.error());
  // Lives until the function returns, which keeps the files on disk through the upload and the
  // wait for the dialog to close.
  Downloads files;
  for (const std::string& url : a->images) {
    if (trimSpace(url).empty()) return fail(Error("image_urls không được chứa URL trống"));
    // Checked only when there is a picture, so a text post works without a fetcher.
    if (!download) return fail(wrap(Error("no picture fetcher"), "không tải được ảnh đăng Facebook"));
    auto got = download(ctx, url);
    if (!got) return fail(wrap(got.error(), "không tải được ảnh đăng Facebook"));
    files.images.push_back(std::move(*got));
  }

  json opened;
  if (Error e = bridgeJSON(ctx, hub, "tab_new", json{{"url", std::string(kFacebookWebOrigin) + "/me"}, {"active", true}},
                           &opened);
      !e.ok())
    return fail(e);
  // Stays 0 unless the answer carries an integer id, and the check below turns that into the
  // failure.
  int64_t tab = 0;
  if (opened.is_object() && opened.contains("tab") && opened["tab"].is_object()) {
    const json& id = opened["tab"].value("id", json());
    if (id.is_number_integer()) tab = id.get<int64_t>();
  }
  if (tab < 1) return fail(Error("không mở được Facebook profile"));
  // Starts after the downloads and the tab's opening, and is shared: with 60 seconds, a composer
  // found after 20 leaves 40 for everything that follows.
  const Clock::time_point deadline = Clock::now() + a->timeout;
  // Every click, the typing and the upload use this same selector, so the stage polled last
  // decides what they hit. Keep each stage directly before its action.
  const std::string marker(kFacebookPostMarker);

  // Folds both failures into one Error: a bridge error passes through as it is, and `missing` is
  // used only when the deadline runs out.
  auto stage = [&](const char* name, const char* missing) -> Error {
    auto found = waitStage(ctx, hub, tab, name, deadline, tick);
    if (!found) return found.error();
    if (!*found) return Error(missing);
    return Error();
  };
  if (Error e = stage("composer", "không thấy nút tạo bài Facebook; kiểm tra đăng nhập và giao diện English"); !e.ok())
    return fail(e);
  if (Error e = bridgeJSON(ctx, hub, "real_click", json{{"tab_id", tab}, {"selector", marker}}); !e.ok()) return fail(e);
  if (Error e = stage("editor", "không thấy ô soạn bài Facebook"); !e.ok()) return fail(e);
  if (Error e = bridgeJSON(ctx, hub, "real_type",
                           json{{"tab_id", tab}, {"selector", marker}, {"text", a->content}, {"human", true}, {"cps", 9}});
      !e.ok())
    return fail(e);
  if (!files.images.empty()) {
    if (Error e = stage("media_input", "không thấy ô nhận ảnh trong hộp đăng Facebook"); !e.ok()) return fail(e);
    json paths = json::array();
    for (const auto& i : files.images) paths.push_back(i.path);
    if (Error e = bridgeJSON(ctx, hub, "upload", json{{"tab_id", tab}, {"selector", marker}, {"files", paths}}); !e.ok())
      return fail(e);
  }
  if (Error e = stage("post", "không tìm thấy nút Post đang sẵn sàng"); !e.ok()) return fail(e);
  // From this click on the post may be public, so a later error does not prove that nothing was
  // published, and repeating the call could post twice.
  if (Error e = bridgeJSON(ctx, hub, "real_click", json{{"tab_id", tab}, {"selector", marker}}); !e.ok()) return fail(e);
  // Waits for the opposite of waitStage: success is the "open" stage no longer being found.
  while (Clock::now() < deadline) {
    auto open = stageFound(ctx, hub, tab, "open");
    if (!open) return fail(open.error());
    if (!*open) return encodeJSON(ojson{{"published", true}, {"tab_id", tab}});
    if (Error e = sleepFor(ctx, tick); !e.ok()) return fail(e);
  }
  return fail(Error("đã bấm Post nhưng hộp soạn bài chưa đóng — Facebook có thể đang xử lý hoặc gặp lỗi"));
}

}  // namespace tv::browser
