/*
 * Runs both tools along one path: decode and check the arguments, open a background tab, then poll
 * the extension through the hub until the page has content. The tab's guard object is made as soon
 * as the id is known, so each later return, failed or not, closes the tab. The article tool then
 * expands comments round by round and reads the page again, while the top tool cuts the first
 * non-empty list to the limit.
 */
#include "browser/vnexpress_tool.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/tool.h"

namespace tv::browser {

const std::string_view kVnExpressArticleToolDesc =
    "Bóc bài và bình luận công khai VnExpress qua Browser Bridge TellVane. Chỉ dùng khi người dùng yêu cầu trực tiếp. "
    "Nhận url bài VnExpress, tự mở tab nền, mở rộng bình luận/trả lời tối đa 30 lượt rồi trả JSON; không đăng nhập "
    "hay tương tác tài khoản.";
const std::string_view kVnExpressArticleToolSchema =
    R"({"type":"object","properties":{"url":{"type":"string"},"rounds":{"type":"integer","minimum":1,"maximum":30}},"required":["url"]})";
const std::string_view kVnExpressTopToolDesc =
    "Liệt kê bài VnExpress có nhiều bình luận nhất trên trang chủ hoặc MỘT chuyên mục công khai. Chỉ dùng khi người "
    "dùng yêu cầu trực tiếp; tự mở trang ở tab nền rồi đóng, không đăng nhập hay tương tác.";

// Built at run time because the description includes the site's address; the ordered type keeps
// the keys as written here.
std::string vnExpressTopToolSchema() {
  nlohmann::ordered_json s = {
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"},
          {"description", fmt::format("Trang chủ hoặc URL chuyên mục; để trống là {}", kVnExpressSite)}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}}}};
  return s.dump();
}

bool onVnExpressSite(std::string_view url) {
  return toLowerASCII(trimSpace(url)).starts_with(kVnExpressSite);
}

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr auto kVnExpressCloseLimit = std::chrono::seconds(5);

struct VnExpressArgs {
  std::string url;
  int64_t count = 0;  // rounds or limit
};

// `count` is the name of the tool's own number field, so both tools share this reader. Absent and
// null fields keep the defaults, "" and 0. The callers turn 0 into their own default, so an
// explicit 0 acts like no number at all.
Result<VnExpressArgs> decodeVnExpressArgs(std::string_view tool, std::string_view args, const char* count) {
  auto unreadable = [tool](const std::string& why) {
    return Error("tham số " + std::string(tool) + " không đọc được: " + why);
  };
  auto doc = parseJSONStrict(args);
  if (!doc) return fail(unreadable(doc.error().message()));
  VnExpressArgs a;
  if (doc->is_null()) return a;  // null decodes as no arguments
  if (!doc->is_object()) return fail(unreadable("json: cannot unmarshal " + std::string(doc->type_name()) + " into arguments"));
  if (auto it = doc->find("url"); it != doc->end() && !it->is_null()) {
    if (!it->is_string())
      return fail(unreadable("json: cannot unmarshal " + std::string(it->type_name()) + " into field url of type string"));
    a.url = it->get<std::string>();
  }
  if (auto it = doc->find(count); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer())
      return fail(unreadable("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + count +
                             " of type int"));
    a.count = it->get<int64_t>();
  }
  return a;
}

// Opens `url` in a background tab; its positive id.
Result<int64_t> vnExpressOpenTab(const Ctx& ctx, BridgeHub& hub, const std::string& url) {
  json answer;
  if (Error e = bridgeJSON(ctx, hub, "tab_new", json{{"url", url}, {"active", false}}, &answer); !e.ok()) return fail(e);
  int64_t id = 0;
  if (answer.is_object() && answer.contains("tab") && answer["tab"].is_object()) {
    // value() returns a copy, kept alive by the const reference. A missing or non-integer id
    // leaves 0, which the check below refuses along with negative ids.
    const json& v = answer["tab"].value("id", json());
    if (v.is_number_integer()) id = v.get<int64_t>();
  }
  if (id <= 0) return fail(Error("Browser Bridge không mở được tab VnExpress"));
  return id;
}

// Closes the tab on the way out, under a bounded context of its own.
class VnExpressTab {
 public:
  VnExpressTab(const Ctx& closer, BridgeHub& hub, int64_t id) : closer_(closer), hub_(hub), id_(id) {}
  // Runs on each exit of the tool, including after the caller's context has ended, hence the
  // separate closer. The result of the close is dropped, since a destructor has no way to return
  // it.
  ~VnExpressTab() {
    auto [ctx, cancel] = withTimeout(closer_, kVnExpressCloseLimit);
    (void)hub_.Invoke(ctx, "tab_close", json{{"tab_id", id_}}.dump());
    cancel();
  }
  VnExpressTab(const VnExpressTab&) = delete;
  VnExpressTab& operator=(const VnExpressTab&) = delete;

 private:
  Ctx closer_;
  BridgeHub& hub_;
  int64_t id_;
};

}  // namespace

Result<std::string> toolVnExpressArticle(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, std::string_view args) {
  auto a = decodeVnExpressArgs(kVnExpressArticleToolName, args, "rounds");
  if (!a) return fail(a.error());
  if (!onVnExpressSite(a->url)) return fail(Error("vnexpress_article cần link " + std::string(kVnExpressSite)));
  const int64_t rounds = a->count == 0 ? 30 : a->count;
  auto id = vnExpressOpenTab(ctx, hub, a->url);
  if (!id) return fail(id.error());
  VnExpressTab tab(closer, hub, *id);
  const std::string tab_args = json{{"tab_id", *id}}.dump();
  // Waits for a page whose title is a non-empty string, up to 20 tries with a second after each
  // failed one. Errors and unreadable answers count as not loaded yet. Running out of tries is not
  // an error: the final read below decides the result.
  for (int attempt = 0; attempt < 20; ++attempt) {
    BridgeReply r = hub.Invoke(ctx, "vnexpress_article", tab_args);
    if (r.error.ok()) {
      auto page = parseJSONStrict(r.result.data);
      if (page && page->is_object() && page->contains("title") && (*page)["title"].is_string() &&
          !(*page)["title"].get<std::string>().empty())
        break;
    }
    if (Error e = sleepFor(ctx, std::chrono::seconds(1)); !e.ok()) return fail(e);
  }
  for (int64_t round = 0; round < rounds; ++round) {
    BridgeReply r = hub.Invoke(ctx, "vnexpress_expand_comments", tab_args);
    if (!r.error.ok()) return fail(r.error);
    auto answer = parseJSONStrict(r.result.data);
    int64_t clicked = 0;
    if (answer && answer->is_object() && answer->contains("clicked") && (*answer)["clicked"].is_number())
      clicked = (*answer)["clicked"].get<int64_t>();
    // A round that clicked nothing, or whose answer has no numeric `clicked`, ends the expansion
    // early; otherwise 30 rounds spend 45 seconds in pauses alone.
    if (clicked == 0) break;
    if (Error e = sleepFor(ctx, std::chrono::milliseconds(1500)); !e.ok()) return fail(e);
  }
  // Read afresh, since the answers seen while waiting predate the expanded comments. The data goes
  // back unparsed.
  BridgeReply last = hub.Invoke(ctx, "vnexpress_article", tab_args);
  if (!last.error.ok()) return fail(last.error);
  return last.result.data;
}

Result<std::string> toolVnExpressTop(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, std::string_view args) {
  auto a = decodeVnExpressArgs(kVnExpressTopToolName, args, "limit");
  if (!a) return fail(a.error());
  if (trimSpace(a->url).empty()) a->url = std::string(kVnExpressSite);
  if (!onVnExpressSite(a->url)) return fail(Error("vnexpress_top cần trang " + std::string(kVnExpressSite)));
  const int64_t limit = a->count == 0 ? 15 : a->count;
  if (limit < 1 || limit > 50) return fail(Error("limit phải từ 1 đến 50"));
  auto id = vnExpressOpenTab(ctx, hub, a->url);
  if (!id) return fail(id.error());
  VnExpressTab tab(closer, hub, *id);
  const std::string tab_args = json{{"tab_id", *id}}.dump();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is checked only between polls, so a poll begun just before 30 seconds may finish
  // later and still succeed.
  while (std::chrono::steady_clock::now() < deadline) {
    BridgeReply r = hub.Invoke(ctx, "vnexpress_top", tab_args);
    if (r.error.ok()) {
      auto answer = parseJSONStrict(r.result.data);
      if (answer && answer->is_object() && answer->contains("articles") && (*answer)["articles"].is_array() &&
          !(*answer)["articles"].empty()) {
        ojson list = ojson::array();
        for (const ojson& entry : (*answer)["articles"]) {
          // Keeps the extension's order: of 40 articles with limit 15, the first 15 are returned.
          if (static_cast<int64_t>(list.size()) >= limit) break;
          list.push_back(entry);
        }
        return encodeJSON(ojson{{"articles", std::move(list)}, {"url", a->url}});
      }
    }
    if (Error e = sleepFor(ctx, std::chrono::seconds(1)); !e.ok()) return fail(e);
  }
  return fail(Error("trang VnExpress chưa hiển thị danh sách bài có bình luận sau 30 giây"));
}

}  // namespace tv::browser
