/*
 * Puts a prompt to the META.ai page through the browser bridge and returns the answer displayed
 * there as JSON. Page scripts tag the input field and the send button with data attributes, and
 * the bridge's typing and clicking then find them by those attributes. The order matters: tag the
 * input, read the answer already on the page, type, tag the button, click, then poll until a
 * different answer stops changing. State lives in the local variables of toolMetaPrompt and in the
 * tags left on the page.
 */
#include "browser/meta_tool.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/tool.h"

namespace tv::browser {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string_view kMetaToolDesc =
    "Hỏi META.ai bằng Browser Bridge TellVane và trả lại câu trả lời đang hiển thị. Chỉ dùng khi người dùng yêu cầu "
    "trực tiếp. prompt là câu hỏi; chat_new=true mở cuộc chat mới; timeout_seconds tối đa 240. Cần một trình duyệt "
    "đã đăng nhập META.ai bằng giao diện English. Không đăng bài hay nhắn tin cho người khác.";

// Lists both spellings of each option, with only prompt required. The 10 to 240 range is repeated
// in settleMetaPromptArgs, which enforces it, so the two must change together.
std::string metaToolSchema() {
  auto limit = [](const char* what) {
    return ojson{{"type", "integer"}, {"minimum", 10}, {"maximum", 240}, {"description", what}};
  };
  ojson s = {{"type", "object"},
             {"properties",
              {{"prompt", {{"type", "string"}, {"minLength", 1}}},
               {"chat_moi", {{"type", "boolean"}, {"description", "Tên trường gốc của KEB; true mở chat mới."}}},
               {"han_giay", limit("Tên trường gốc của KEB.")},
               {"chat_new", {{"type", "boolean"}, {"description", "Alias TellVane của chat_moi."}}},
               {"timeout_seconds", limit("Alias TellVane của han_giay.")}}},
             {"required", {"prompt"}}};
  return s.dump();
}

namespace {

// The visibility test every page script below shares.
constexpr std::string_view kMetaVisible =
    "const visible = (el) => { const r = el.getBoundingClientRect(); const cs = getComputedStyle(el); "
    "return r.width > 0 && r.height > 0 && cs.visibility !== \"hidden\" && cs.display !== \"none\"; };\n";

// Wrapping the body in a function called at once lets it use return and keeps its constants out of
// the page's global scope, so running a script twice on one page redeclares nothing.
std::string metaScript(std::string_view body) {
  return "(() => {\n" + std::string(kMetaVisible) + std::string(body) + "\n})()";
}

// Picks among visible, enabled, writable fields: a contenteditable element first, then a field
// whose placeholder or aria-label mentions message, ask or prompt, then the first one left. Old
// tags are removed before the new one is set, so the selector used for typing matches one element
// at most, and none when the script returns false.
const std::string& metaMarkInputScript() {
  static const std::string s = metaScript(R"JS(
  const fields = [...document.querySelectorAll("textarea, input, [contenteditable]")].filter((el) =>
    (el.tagName !== "TEXTAREA" && el.tagName !== "INPUT" ? el.getAttribute("contenteditable") === "true" : true) &&
    visible(el) && !el.disabled && !el.hasAttribute("disabled") && !el.readOnly && !el.hasAttribute("readonly"));
  const named = (el) => /message|ask|prompt/i.test((el.getAttribute("placeholder") || "") + " " + (el.getAttribute("aria-label") || ""));
  const choice = fields.find((el) => el.getAttribute("contenteditable") === "true") || fields.find(named) || fields[0];
  for (const el of document.querySelectorAll("[data-tellvane-meta-input]")) el.removeAttribute("data-tellvane-meta-input");
  if (!choice) return false;
  choice.setAttribute("data-tellvane-meta-input", "1");
  return true;)JS");
  return s;
}

// Takes the first visible button, in document order, whose aria-label or text contains "send" or
// "submit" in either case. The words are English, so the page's language decides whether it is
// found. Earlier tags are cleared even when no button qualifies.
const std::string& metaMarkSendScript() {
  static const std::string s = metaScript(R"JS(
  const choice = [...document.querySelectorAll('button, [role="button"]')].find((el) =>
    visible(el) && /send|submit/i.test((el.getAttribute("aria-label") || "") + " " + (el.textContent || "")));
  for (const el of document.querySelectorAll("[data-tellvane-meta-send]")) el.removeAttribute("data-tellvane-meta-send");
  if (!choice) return false;
  choice.setAttribute("data-tellvane-meta-send", "1");
  return true;)JS");
  return s;
}

// Reads only the last visible answer that has text; earlier ones in the chat are ignored. Its
// images are kept when their address is https, each address once. With no answer it returns empty
// text and an empty list, which the poll takes as not answered yet.
const std::string& metaReadScript() {
  static const std::string s = metaScript(R"JS(
  const textOf = (el) => el.innerText || el.textContent || "";
  const answers = [...document.querySelectorAll('markdown-content, [aria-label="Meta AI response"]')].filter((el) =>
    visible(el) && textOf(el).trim() !== "");
  if (!answers.length) return { text: "", images: [] };
  const last = answers[answers.length - 1];
  const images = [];
  for (const img of last.querySelectorAll("img[src]")) {
    const src = img.currentSrc || img.src;
    if (/^https:\/\//i.test(src) && !images.includes(src)) images.push(src);
  }
  return { text: textOf(last).trim(), images };)JS");
  return s;
}

// Equality covers text and images together, so a picture that appears after the text has settled
// still counts as a change for the poll.
struct MetaReading {
  std::string text;
  std::vector<std::string> images;
  bool operator==(const MetaReading&) const = default;
};

// A script failure is an error, but a value of the wrong shape only leaves its part of the reading
// empty, so the poll keeps waiting instead of failing on it.
Result<MetaReading> metaRead(const Ctx& ctx, BridgeHub& hub, int64_t tab) {
  json got;
  if (Error e = geminiJS(ctx, hub, tab, metaReadScript(), &got); !e.ok()) return fail(e);
  MetaReading r;
  if (!got.is_object()) return r;
  if (got.contains("text") && got["text"].is_string()) r.text = trimmed(got["text"].get<std::string>());
  if (got.contains("images") && got["images"].is_array())
    for (const json& i : got["images"])
      if (i.is_string()) r.images.push_back(i.get<std::string>());
  return r;
}

// A marking script's answer: true only when it says so (an answer without a
// value is no).
Result<bool> metaMark(const Ctx& ctx, BridgeHub& hub, int64_t tab, const std::string& script) {
  json got;
  if (Error e = bridgeJSON(ctx, hub, "js", json{{"tab_id", tab}, {"source", script}}, &got); !e.ok()) return fail(e);
  if (!got.is_object()) return false;
  auto v = got.find("value");
  return v != got.end() && v->is_boolean() && v->get<bool>();
}

}  // namespace

Result<MetaPromptArgs> settleMetaPromptArgs(std::string_view raw) {
  auto doc = ToolArgs::parse(kMetaToolName, raw);
  if (!doc) return fail(doc.error());
  MetaPromptArgs a;
  std::optional<bool> chat_new, chat_moi;
  std::optional<int64_t> timeout_seconds, han_giay;
  // All five fields are decoded before the loop starts; the error answered is the first in list
  // order.
  for (Error e : {doc->text("prompt", a.prompt), doc->flag("chat_new", chat_new), doc->flag("chat_moi", chat_moi),
                  doc->integer("timeout_seconds", timeout_seconds), doc->integer("han_giay", han_giay)})
    if (!e.ok()) return fail(e);
  // Trimming serves only this test; the prompt is typed as it was given.
  if (trimSpace(a.prompt).empty()) return fail(Error("meta_ai cần prompt"));
  if (chat_new && chat_moi && *chat_new != *chat_moi) return fail(Error("chat_new và chat_moi không được mâu thuẫn"));
  // Stays unset when neither spelling is given, which toolMetaPrompt treats like true. When both
  // are given they agree by now, so either would do.
  a.chat_new = chat_new ? chat_new : chat_moi;
  if (timeout_seconds && han_giay && *timeout_seconds != *han_giay)
    return fail(Error("timeout_seconds và han_giay không được mâu thuẫn"));
  // With neither spelling the limit is 120 seconds. The bounds are inclusive: 10 and 240 pass, 9
  // and 241 fail.
  const int64_t limit = timeout_seconds ? *timeout_seconds : han_giay ? *han_giay : 120;
  if (limit < 10 || limit > 240) return fail(Error("timeout_seconds phải từ 10 đến 240"));
  a.limit = std::chrono::seconds(limit);
  return a;
}

Result<std::string> toolMetaPrompt(const Ctx& ctx, BridgeHub& hub, std::string_view raw,
                                   std::chrono::milliseconds tick) {
  auto a = settleMetaPromptArgs(raw);
  if (!a) return fail(a.error());
  // Listed even when a new chat is wanted, so a bridge that cannot list tabs ends the call before
  // a tab is opened.
  auto tabs = listBrowserTabs(ctx, hub);
  if (!tabs) return fail(tabs.error());
  int64_t tab = 0;
  if (!a->chat_new.has_value() || *a->chat_new) {
    auto opened = openActiveTab(ctx, hub, std::string(kMetaHome));
    if (!opened) return fail(opened.error());
    tab = *opened;
  } else {
    bool found = false;
    // The first listed tab whose address starts with kMetaHome wins, and it is activated before
    // any script runs in it.
    for (const BrowserTab& t : *tabs) {
      if (t.url.starts_with(kMetaHome)) {
        tab = t.id;
        found = true;
        break;
      }
    }
    if (!found) return fail(Error("không thấy tab META.ai; đặt chat_new=true để mở một tab mới"));
    if (Error e = bridgeJSON(ctx, hub, "tab_activate", json{{"tab_id", tab}}); !e.ok()) return fail(e);
  }
  if (tab <= 0) return fail(Error("không mở được META.ai"));

  auto input = metaMark(ctx, hub, tab, metaMarkInputScript());
  if (!input) return fail(input.error());
  if (!*input)
    return fail(Error("không thấy ô nhập prompt trên " + std::string(kMetaDomain) +
                      " — kiểm tra tài khoản đăng nhập và giao diện English"));
  // Must be read before the prompt is sent: a reused tab may still show an earlier answer, and the
  // poll needs it to tell old from new. A failed read is tolerated and leaves the snapshot empty,
  // so any non-empty answer then counts as new.
  MetaReading snapshot;
  if (auto before = metaRead(ctx, hub, tab)) snapshot = std::move(*before);
  if (Error e = bridgeJSON(ctx, hub, "real_type",
                           json{{"tab_id", tab},
                                {"selector", "[data-tellvane-meta-input='1']"},
                                {"text", a->prompt},
                                {"human", true},
                                {"cps", 9}});
      !e.ok())
    return fail(e);
  // Both a failed script and a missing button end the call here, with the prompt typed but not
  // sent.
  auto send = metaMark(ctx, hub, tab, metaMarkSendScript());
  if (!send || !*send) return fail(Error("không thấy nút gửi META.ai"));
  if (Error e = bridgeJSON(ctx, hub, "real_click", json{{"tab_id", tab}, {"selector", "[data-tellvane-meta-send='1']"}});
      !e.ok())
    return fail(e);

  MetaReading candidate = snapshot;
  int stable = 0;
  Error waited = pollEvery(ctx, tick, a->limit, fmt::format("META.ai chưa hoàn tất sau {} giây", a->limit.count()),
                           [&]() -> Result<bool> {
                             auto r = metaRead(ctx, hub, tab);
                             if (!r) return fail(r.error());
                             // Empty text or the old answer means nothing new yet, and neither
                             // touches the candidate or its count.
                             if (r->text.empty() || *r == snapshot) return false;
                             if (*r == candidate) {
                               ++stable;
                             } else {
                               candidate = std::move(*r);
                               stable = 0;
                             }
                             // Two repeats after the first sighting are needed, so three equal
                             // readings in all. Readings "A", "AB", "AB", "AB" give counts 0, 0,
                             // 1, 2 and finish on the fourth; any change starts again from 0.
                             return stable >= 2;
                           });
  // When the wait fails, whatever partial answer was read is dropped and only the error is
  // returned.
  if (!waited.ok()) return fail(waited);
  // The candidate equals the last reading here, so text and images come from the same moment.
  // Without images the list is [], not null.
  return encodeJSON(ojson{{"images", candidate.images}, {"source", "META.ai response"}, {"tab_id", tab},
                          {"text", candidate.text}});
}

}  // namespace tv::browser
