/*
 * Puts one question to the Gemini web app through commands sent over the browser hub and returns
 * the answer as JSON. toolGeminiQuestion checks the arguments, then either issues a split grant or
 * runs askGemini, which picks a tab, installs a response capture, counts the answers already
 * there, sends the question and polls until a newer answer is finished. The grants sit in
 * GeminiAutomation behind one mutex and link prepare, the wait page and the later ask: a tab must
 * show the issued token in its address before an ask can bind it.
 */
#include "browser/gemini_tool.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/tool.h"

namespace tv::browser {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The text can only ask the agent to obtain the user's choice; the code checks no more than that
// an ask names one of the two modes.
const std::string_view kGeminiToolDesc =
    "Hỏi Gemini bằng Chrome đã đăng nhập, theo đúng gói TellVane Gemini. Trước khi action ask phải hỏi người dùng "
    "chọn mode: takeover chỉ khi người dùng đồng ý TellVane đưa Gemini lên trước và dùng chuột/bàn phím; split chỉ "
    "sau prepare_split và người dùng tự mở URL trả về trong split-screen. Không tự chọn takeover, không dùng tab "
    "Gemini khác thay cho split token. action prepare_split không gửi câu hỏi.";

// Only action is required here because prepare_split needs nothing else. For ask,
// toolGeminiQuestion itself insists on question and mode.
const std::string_view kGeminiToolSchema =
    R"({"type":"object","properties":{"action":{"type":"string","enum":["prepare_split","ask"]},)"
    R"("mode":{"type":"string","enum":["takeover","split"]},"question":{"type":"string","minLength":1},)"
    R"("split_token":{"type":"string"},"download_image":{"type":"boolean"}},"required":["action"]})";

namespace {

// The page carries no token: askGemini recognises the tab by its address alone, so the same bytes
// serve every grant.
constexpr std::string_view kGeminiWaitPage =
    "<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\"><title>Chờ Gemini…</title>\n"
    "<style>html,body{height:100%;margin:0}body{display:grid;place-items:center;min-height:100%;background:#fff;"
    "color:#1f1f1f;font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}"
    "main{max-width:34rem;padding:2rem;text-align:center}.ok{color:#188038;font-weight:bold}</style></head>\n"
    "<body><main><p class=\"ok\">✓ Đã mở khung chia đôi thành công</p><h1>Chút nữa Gemini sẽ được mở ở đây</h1>"
    "<p>Giữ khung này hiện trên màn hình. Quay lại TellVane để tiếp tục.</p></main></body></html>\n";

// Used by the real-input commands of a takeover. The page scripts repeat these selectors as
// literals, so a change has to be made in both places.
constexpr std::string_view kGeminiEditor = "div.ql-editor[role=textbox]";
constexpr std::string_view kGeminiSend = "[aria-label=\"Send message\"]";
// The switch back runs under the closer context rather than the caller's, so it needs a deadline
// of its own.
constexpr auto kGeminiRestoreLimit = std::chrono::seconds(5);

// Wraps XMLHttpRequest once per page so that every answer-stream request
// leaves its growing response text in window.__tlvnGeminiNet.
constexpr std::string_view kGeminiCaptureScript = R"JS((() => {
  if (window.__tlvnGeminiNet) return "ready";
  window.__tlvnGeminiNet = [];
  const proto = XMLHttpRequest.prototype;
  const open = proto.open;
  const send = proto.send;
  proto.open = function (method, url) {
    this.__tlvnURL = String(url);
    return open.apply(this, arguments);
  };
  proto.send = function () {
    if (/StreamGenerate/.test(this.__tlvnURL || "")) {
      const entry = { done: false, raw: "" };
      window.__tlvnGeminiNet.push(entry);
      this.addEventListener("readystatechange", () => {
        try { entry.raw = this.responseText; } catch (e) {}
        if (this.readyState === 4) entry.done = true;
      });
    }
    return send.apply(this, arguments);
  };
  return "installed";
})())JS";

// execCommand works on the focused editable, so the focus comes first. Without the clearing, a
// draft left in the editor would be joined to the typed question.
constexpr std::string_view kGeminiClearScript = R"JS((() => {
  const editor = document.querySelector("div.ql-editor[role=textbox]");
  if (!editor) return false;
  editor.focus();
  document.execCommand("selectAll");
  document.execCommand("delete");
  return true;
})())JS";

std::string geminiSplitSendScript(std::string_view question) {
  // The question enters the script as a JSON string literal, so its quotes, backslashes and line
  // breaks stay data: a "b" becomes "a \"b\"".
  std::string q;
  appendJSONString(q, question);
  return R"JS((() => {
  const editor = document.querySelector("div.ql-editor[role=textbox]");
  const send = document.querySelector('[aria-label="Send message"]');
  if (!editor || !send) return false;
  editor.focus();
  document.execCommand("selectAll");
  document.execCommand("delete");
  document.execCommand("insertText", false, )JS" +
         q + R"JS();
  send.click();
  return true;
})())JS";
}

std::string geminiPollScript(int64_t baseline) {
  return R"JS((() => {
  const answers = document.querySelectorAll("model-response");
  if (answers.length <= )JS" +
         std::to_string(baseline) + R"JS() return { done: false };
  for (const b of document.querySelectorAll("button")) {
    if (/I prefer/i.test((b.getAttribute("aria-label") || "") + " " + (b.innerText || ""))) {
      b.click();
      return { done: false };
    }
  }
  const good = answers[answers.length - 1].querySelector('[aria-label="Good response"]');
  if (!good) return { done: false };
  const box = good.closest("div.response-container");
  const net = window.__tlvnGeminiNet || [];
  const last = net[net.length - 1];
  return { done: true, text: box ? box.innerText : "", raw: last && last.done ? String(last.raw || "") : "" };
})())JS";
}

constexpr std::string_view kGeminiDownloadScript = R"JS((() => {
  const b = document.querySelector('[aria-label="Download full size image"]');
  if (b) b.click();
  return !!b;
})())JS";

// Element `i` of array `v` when it is an array of at least `n` elements.
const json* geminiArrayAt(const json& v, std::size_t i, std::size_t n) {
  // The size test must precede the read, because operator[] on a const array does not check its
  // range.
  if (!v.is_array() || v.size() <= i) return nullptr;
  const json& e = v[i];
  return e.is_array() && e.size() >= n ? &e : nullptr;
}

// The candidate of one "wrb.fr" frame's payload text, when it holds one.
std::optional<std::string> geminiFrameText(const std::string& payload) {
  // With exceptions off, bad text parses to a discarded value, which is no array and so fails the
  // next test.
  json inner = json::parse(payload, nullptr, false);
  if (!inner.is_array() || inner.size() < 5) return std::nullopt;
  // Walks to inner[4][0][1][0], asking at each step for the size the next read needs. For example,
  // [null,null,null,null,[["x",["Hi"]]]] yields Hi.
  const json* parts = geminiArrayAt(inner, 4, 1);
  const json* first = parts ? geminiArrayAt(*parts, 0, 2) : nullptr;
  const json* texts = first ? geminiArrayAt(*first, 1, 1) : nullptr;
  if (!texts || !(*texts)[0].is_string()) return std::nullopt;
  return (*texts)[0].get<std::string>();
}

struct GeminiArgs {
  std::string action, mode, question, split_token;
  bool download_image = false;
};

Result<GeminiArgs> decodeGeminiArgs(std::string_view raw) {
  auto doc = ToolArgs::parse(kGeminiToolName, raw);
  if (!doc) return fail(doc.error());
  GeminiArgs a;
  // The list's element type is deduced from the first entry, the only one that spells out
  // std::pair. The first field that fails ends the decoding.
  for (auto [name, out] : {std::pair{"action", &a.action}, {"mode", &a.mode}, {"question", &a.question},
                           {"split_token", &a.split_token}})
    if (Error e = doc->text(name, *out); !e.ok()) return fail(e);
  if (Error e = doc->flag("download_image", a.download_image); !e.ok()) return fail(e);
  return a;
}

Result<std::string> askGemini(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, GeminiAutomation& gemini,
                              const std::string& mode, const std::string& token, const std::string& question,
                              bool download_image, const GeminiPacing& pacing) {
  // Listed before any tab is opened or activated, so that previous is the tab the user had in
  // front; 0 means none was active.
  auto tabs = listBrowserTabs(ctx, hub);
  if (!tabs) return fail(tabs.error());
  int64_t previous = 0;
  for (const BrowserTab& t : *tabs)
    if (t.active) previous = t.id;

  const bool split = mode == "split";
  int64_t tab = 0;
  if (split) {
    auto grant = gemini.lookup(token);
    if (!grant)
      return fail(Error(
          "split_token không hợp lệ hoặc đã hết hạn; gọi prepare_split rồi yêu cầu người dùng mở link split trước"));
    tab = grant->tab_id;
    // The first ask with this grant looks for the wait page's address. Opening the chat page then
    // replaces that address, so later asks rely on the stored tab_id.
    if (tab == 0) {
      const std::string marker = std::string(kGeminiWaitPath) + token;
      for (const BrowserTab& t : *tabs) {
        if (t.url.find(marker) != std::string::npos) {
          tab = t.id;
          break;
        }
      }
      if (tab == 0)
        return fail(Error(
            "không thấy tab mở từ split_token; người dùng phải mở đúng link prepare_split trong split-screen"));
      if (Error e = bridgeJSON(ctx, hub, "open_url", json{{"tab_id", tab}, {"url", std::string(kGeminiChatPage)}});
          !e.ok())
        return fail(e);
      // Bound only after the navigation succeeded; after a failure the next ask can search for the
      // wait page again.
      gemini.setTab(token, tab);
    }
  } else {
    // The slash ends the host name, so an address whose host merely begins with the Gemini host
    // does not match.
    const std::string prefix = std::string(kGeminiOrigin) + "/";
    for (const BrowserTab& t : *tabs) {
      if (t.url.starts_with(prefix)) {
        tab = t.id;
        break;
      }
    }
    if (tab != 0) {
      if (Error e = bridgeJSON(ctx, hub, "tab_activate", json{{"tab_id", tab}}); !e.ok()) return fail(e);
    } else {
      auto opened = openActiveTab(ctx, hub, std::string(kGeminiChatPage));
      if (!opened) return fail(opened.error());
      tab = *opened;
    }
  }
  if (tab <= 0) return fail(Error("không mở được tab Gemini"));

  // Split mode does not bring the tab to the front, so a hidden pane is refused here, before
  // anything is sent.
  if (split) {
    json visibility;
    if (Error e = geminiJS(ctx, hub, tab, "document.visibilityState", &visibility); !e.ok()) return fail(e);
    if (!visibility.is_string() || visibility.get<std::string>() != "visible")
      return fail(Error("tab Gemini split đang ẩn; giữ khung split hiện trên màn hình rồi thử lại"));
  }
  // The wrapper sees only requests sent after it is installed, so this must precede the question.
  // A page that already has it is left as it is.
  if (Error e = geminiJS(ctx, hub, tab, kGeminiCaptureScript); !e.ok()) return fail(e);
  json count;
  if (Error e = geminiJS(ctx, hub, tab, "document.querySelectorAll(\"model-response\").length", &count); !e.ok())
    return fail(e);
  // Counted before the send; a later count could include the new answer and make the poll wait for
  // one more.
  const int64_t baseline = count.is_number_integer() ? count.get<int64_t>() : 0;

  if (split) {
    if (Error e = geminiJS(ctx, hub, tab, geminiSplitSendScript(question)); !e.ok()) return fail(e);
  } else {
    const std::string editor(kGeminiEditor);
    // Each step must succeed before the next, so a failed clearing, move or typing ends the ask
    // before the send click.
    if (Error e = geminiJS(ctx, hub, tab, kGeminiClearScript); !e.ok()) return fail(e);
    if (Error e = bridgeJSON(ctx, hub, "real_move", json{{"tab_id", tab}, {"selector", editor}}); !e.ok())
      return fail(e);
    if (Error e = bridgeJSON(ctx, hub, "real_type",
                             json{{"tab_id", tab}, {"selector", editor}, {"text", question}, {"human", true}, {"cps", 9}});
        !e.ok())
      return fail(e);
    if (Error e = bridgeJSON(ctx, hub, "real_click", json{{"tab_id", tab}, {"selector", std::string(kGeminiSend)}});
        !e.ok())
      return fail(e);
  }

  const std::string poll_script = geminiPollScript(baseline);
  std::string page_text, raw;
  // A script error ends the wait, while a reply that is no object or not done means another poll.
  // The message names 240 seconds, the default of pacing.limit, so the two change together.
  Error waited = pollEvery(ctx, pacing.tick, pacing.limit, "chờ 240 giây không thấy nút Good response của Gemini",
                           [&]() -> Result<bool> {
                             json got;
                             if (Error e = geminiJS(ctx, hub, tab, poll_script, &got); !e.ok()) return fail(e);
                             if (!got.is_object() || got.value("done", false) != true) return false;
                             if (got.contains("text") && got["text"].is_string()) page_text = got["text"];
                             if (got.contains("raw") && got["raw"].is_string()) raw = got["raw"];
                             return true;
                           });
  if (!waited.ok()) return fail(waited);

  // The stream is preferred because innerText gives only the rendered text. source tells the
  // caller which of the two was used.
  std::string text = geminiMarkdownFromStream(raw);
  std::string source = "luồng-mạng";
  if (text.empty()) {
    text = page_text;
    source = "DOM";
  }
  // The result is dropped because the answer is already in hand. image_download_requested
  // therefore reports the wish, not a finished download.
  if (download_image) (void)geminiJS(ctx, hub, tab, kGeminiDownloadScript);
  // Only a takeover moves the front, and there is nothing to restore when no tab was active or
  // Gemini was already in front.
  if (!split && previous > 0 && previous != tab) {
    auto [back, stop] = withTimeout(closer, kGeminiRestoreLimit);
    (void)bridgeJSON(back, hub, "tab_activate", json{{"tab_id", previous}});
    stop();
  }
  return encodeJSON(
      ojson{{"image_download_requested", download_image}, {"source", source}, {"tab_id", tab}, {"text", text}});
}

}  // namespace

GeminiAutomation::GeminiAutomation(int port, RandomSource random, Now now)
    : port_(port), random_(std::move(random)), now_(std::move(now)) {}

bool GeminiAutomation::expired(const GeminiSplitGrant& g, const Time& now) const {
  // The limit is inclusive: a grant exactly 7200 seconds old still works.
  return now.sub(g.created_at) > kGeminiGrantLife;
}

Result<GeminiPreparedSplit> GeminiAutomation::prepare() {
  // Drawn before the lock, so a failing random source leaves the map untouched.
  auto token = randomHex(16, random_);
  if (!token) return fail(token.error());
  {
    std::lock_guard<std::mutex> g(mu_);
    const Time at = now();
    // Without this sweep, grants that are never looked up again would pile up.
    std::erase_if(splits_, [&](const auto& kv) { return expired(kv.second, at); });
    splits_[*token] = GeminiSplitGrant{*token, at, 0};
  }
  // The link ends in the wait path plus the token, the same string askGemini searches the tab
  // addresses for.
  return GeminiPreparedSplit{*token, "http://127.0.0.1:" + std::to_string(port_) + std::string(kGeminiWaitPath) + *token,
                             std::string(kGeminiSplitInstruction)};
}

std::optional<GeminiSplitGrant> GeminiAutomation::lookup(std::string_view token) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = splits_.find(token);
  if (it == splits_.end()) return std::nullopt;
  if (expired(it->second, now())) {
    splits_.erase(it);
    return std::nullopt;
  }
  // A copy made under the lock: the caller may read it freely, but a later setTab does not show in
  // it.
  return it->second;
}

void GeminiAutomation::setTab(std::string_view token, int64_t tab_id) {
  std::lock_guard<std::mutex> g(mu_);
  // The lock is free between lookup and setTab, so the grant may have been swept meanwhile; it is
  // then ignored, not created anew.
  if (auto it = splits_.find(token); it != splits_.end()) it->second.tab_id = tab_id;
}

Error GeminiAutomation::handleGeminiSplitWait(http::Exchange& ex) {
  const std::string token(trimSpace(ex.pathValue("token")));
  // Viewing the page does not use up the grant, so a reload works while it lasts. Unknown and
  // expired tokens get the same 404.
  if (token.empty() || !lookup(token)) {
    ex.writePlain(404, "404 page not found");
    return Error();
  }
  ex.beginStream("text/html; charset=utf-8");  // no-store
  if (Error e = ex.write(kGeminiWaitPage); !e.ok()) return Error();  // the browser is gone
  (void)ex.flush();
  return Error();
}

std::string geminiMarkdownFromStream(std::string_view raw) {
  std::string last;
  std::size_t start = 0;
  // The <= lets a last line without a newline through: for "ab", end is 2 and start becomes 3,
  // which ends the loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view line = trimSpace(raw.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() != '[') continue;
    // A line cut short or otherwise malformed costs only itself; the scan goes on with the next
    // one.
    json frames = json::parse(line, nullptr, false);
    if (!frames.is_array()) continue;
    for (const json& frame : frames) {
      if (!frame.is_array() || frame.size() < 3 || frame[0] != "wrb.fr" || !frame[2].is_string()) continue;
      const std::string& payload = frame[2].get_ref<const std::string&>();
      if (payload.empty()) continue;
      // A later candidate replaces the earlier one instead of being appended: "Hel" followed by
      // "Hello" gives "Hello".
      if (auto text = geminiFrameText(payload)) last = std::move(*text);
    }
  }
  return std::string(trimSpace(last));
}

Result<std::string> toolGeminiQuestion(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, GeminiAutomation* gemini,
                                       std::string_view args, const GeminiPacing& pacing) {
  auto a = decodeGeminiArgs(args);
  if (!a) return fail(a.error());
  // Trimmed and lower-cased, so " Ask " counts as ask.
  const std::string action = toLowerASCII(trimSpace(a->action));
  if (action == "prepare_split") {
    if (!gemini) return fail(Error("Gemini automation is unavailable"));
    auto p = gemini->prepare();
    if (!p) return fail(p.error());
    return encodeJSON(ojson{{"token", p->token}, {"url", p->url}, {"instruction", p->instruction}});
  }
  if (action != "ask") return fail(Error("gemini_question chỉ có action prepare_split hoặc ask"));
  // Trimming serves only this test; the question is passed on as given.
  if (trimSpace(a->question).empty()) return fail(Error("gemini_question cần question"));
  const std::string mode = toLowerASCII(trimSpace(a->mode));
  if (mode != "takeover" && mode != "split")
    return fail(Error("trước khi hỏi Gemini phải hỏi người dùng chọn mode takeover hoặc split"));
  // Tested after the arguments, so a malformed ask hears about its own mistake first.
  if (!gemini) return fail(Error("Gemini automation is unavailable"));
  return askGemini(ctx, closer, hub, *gemini, mode, std::string(trimSpace(a->split_token)), a->question,
                   a->download_image, pacing);
}

}  // namespace tv::browser
