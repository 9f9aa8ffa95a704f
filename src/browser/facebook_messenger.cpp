/*
 * Drives one Messenger tab in the user's browser through the bridge: page scripts read the chat
 * list and the message rows, and bridge commands navigate, type and press Enter. tool() decodes
 * and checks a call, takes the tab lock and hands list, read and send to browse(), while auto
 * resolves its threads and leaves a background run behind. That run polls the chat list and sends
 * its replies through the same browse(). The tab is shared state guarded by tab_mu_, and the
 * running autos sit in runs_, one for each session id. Helpers that touch the tab expect their
 * caller to hold the tab lock already.
 */
#include "browser/facebook_messenger.h"

#include <re2/re2.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/tool.h"

namespace tv::browser {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string_view kMessengerToolDesc =
    "Đọc danh sách chat, đọc lịch sử hoặc gửi MỘT tin Facebook Messenger qua Browser Bridge TellVane theo gói Facebook "
    "Messenger (inbox). action=list/read chỉ đọc. action=send chỉ chạy khi người dùng đã duyệt đúng người nhận và nội "
    "dung, với confirm_send=true; action=auto chạy nền có giới hạn cho đúng các thread đã nêu, dùng LLM TellVane để "
    "soạn và cần confirm_auto=true; stop_auto dừng nó. TellVane dùng tab Messenger riêng ở nền và tự xác minh tin đã "
    "xuất hiện.";

// The bounds given here are checked or clamped again where the values are used, so a change
// belongs in both places. The two differ in effect: limit 80 for a list is cut to 50, while
// timeout_seconds 5 is refused.
std::string messengerToolSchema() {
  // In nlohmann's brace syntax a list becomes an object when each of its items is itself a
  // two-element list starting with a string, and an array otherwise. So the enum names form an
  // array, while the property pairs form an object. Adding or dropping one pair of braces can
  // change the JSON type without a compile error.
  ojson s = {
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", {"list", "read", "send", "auto", "stop_auto", "auto_status"}}}},
        {"target", {{"type", "string"}, {"description", "Tên hiển thị hoặc href /messages/t/..."}}},
        {"text", {{"type", "string"}}},
        {"new_only", {{"type", "boolean"}, {"description", "action=list: chỉ chat có tin cuối của người kia"}}},
        {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
        {"confirm_send", {{"type", "boolean"}, {"const", true}}},
        {"threads",
         {{"type", "array"},
          {"minItems", 1},
          {"maxItems", 20},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"target", {{"type", "string"}}},
              {"address",
               {{"type", "string"},
                {"description", "Cách agent xưng hô với người này, như --thread target=address của KEB."}}}}},
            {"required", {"target"}}}}}},
        {"minutes", {{"type", "number"}, {"minimum", 0.1}, {"maximum", 480}}},
        {"max", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
        {"interval_seconds", {{"type", "integer"}, {"minimum", 5}, {"maximum", 3600}}},
        {"confirm_auto", {{"type", "boolean"}, {"const", true}}},
        {"timeout_seconds", {{"type", "integer"}, {"minimum", 10}, {"maximum", 120}}}}},
      {"required", {"action"}}};
  return s.dump();
}

namespace {

// resolveInTab looks for this text in the error of resolveMessengerChat to tell "not loaded yet"
// from other failures. If the wording there changes without this one, scrolling for a chat further
// down stops working.
constexpr std::string_view kNotFoundMark = "không thấy chat";
constexpr std::string_view kNoText = "[ảnh/tệp]";

// Splits a row into time, sender and text. "Enter, Message sent 10:30 by Anna: see you by 5" gives
// "10:30", "Anna" and "see you by 5": the time ends at the first " by " that fits, and the sender
// cannot contain a colon. The last part is optional, so a row without text still matches.
const RE2& messageRow() {
  static const RE2 re("^Enter, Message sent (.+?) by ([^:]+?)(?:: (.*))?$");
  return re;
}

// A value placed into page code: JSON text is a JavaScript literal, and the
// encoder also escapes what could end a script or a line.
std::string jsLiteral(std::string_view s) { return encodeJSON(json(std::string(s))); }

// Reads name, preview and the rest from the visible lines of each chat link. "Anna", "·", "You:
// ok", "2h" loses the dot and gives name "Anna", preview "You: ok", meta "2h" and from_them false.
// A link with no second line counts as from_them, and one with no visible name is left out.
constexpr std::string_view kChatsScript = R"JS((() => {
  const out = [];
  for (const a of document.querySelectorAll("a")) {
    const href = a.getAttribute("href") || "";
    if (!href.includes("/messages/") || !href.includes("/t/")) continue;
    const lines = (a.innerText || "").split("\n").map((l) => l.trim()).filter((l) => l !== "" && l !== "·");
    const entry = { href, name: lines[0] || "", preview: lines[1] || "", meta: lines.slice(2).join(" "),
      from_them: !(lines[1] || "").startsWith("You") };
    if (entry.href !== "" && entry.name !== "") out.push(entry);
  }
  return JSON.stringify(out);
})())JS";

// Moves the chat list down by its own visible height so that the page can load more chats. The
// list is recognised as the first div with more than 50 pixels of hidden content, a chat link
// inside and a scrolling overflow style. True means that such a div was found, not that it moved;
// resolveInTab limits the number of tries.
constexpr std::string_view kScrollScript = R"JS((() => {
  for (const d of document.querySelectorAll("div")) {
    if (d.scrollHeight - d.clientHeight <= 50) continue;
    const link = [...d.querySelectorAll("a")].some((a) => {
      const h = a.getAttribute("href") || "";
      return h.includes("/messages/") && h.includes("/t/");
    });
    if (!link || !/auto|scroll/.test(getComputedStyle(d).overflowY)) continue;
    d.scrollTop += d.clientHeight;
    return true;
  }
  return false;
})())JS";

// Keeps the last 50 lines of the main area that start with "Enter, ", the form messageRow()
// parses. This is also the upper bound on what a read can return. A page without a main area
// yields an empty string rather than an error.
constexpr std::string_view kHistoryScript = R"JS((() => {
  const main = document.querySelector("[role=main]");
  if (!main) return "";
  return (main.innerText || "").split("\n").filter((l) => l.startsWith("Enter, ")).slice(-50).join("\n");
})())JS";

// Page test for an opened chat: the composer exists and the path is the wanted one, give or take
// one trailing slash, so "/messages/t/1" equals "/messages/t/1/". The path check matters because
// the composer of the chat shown before may still be on the page. The href has to be a plain path,
// as location.pathname carries neither host nor query. Doubled braces are fmt's escape for single
// ones.
std::string openedScript(std::string_view href) {
  return fmt::format(
      "(() => {{ const want = {}; const strip = (p) => p.endsWith(\"/\") ? p.slice(0, -1) : p; "
      "return !!document.querySelector({}) && strip(location.pathname) === strip(want); }})()",
      jsLiteral(href), jsLiteral(kMessengerComposer));
}

ojson chatJSON(const MessengerChat& c) {
  return ojson{{"href", c.href}, {"name", c.name}, {"preview", c.preview}, {"meta", c.meta}, {"from_them", c.from_them}};
}
ojson messageJSON(const MessengerMessage& m) { return ojson{{"at", m.at}, {"from", m.from}, {"text", m.text}}; }
ojson threadJSON(const MessengerAutoThread& t) {
  return ojson{{"href", t.href}, {"name", t.name}, {"address", t.address}};
}
ojson threadsJSON(const std::vector<MessengerAutoThread>& ts, bool null_when_none) {
  if (ts.empty() && null_when_none) return nullptr;
  ojson out = ojson::array();
  for (const auto& t : ts) out.push_back(threadJSON(t));
  return out;
}

// White space runs as one blank, ends trimmed.
std::string collapsed(std::string_view s) { return joinStrings([&] {
    std::vector<std::string> parts;
    for (std::string_view f : fields(s)) parts.emplace_back(f);
    return parts;
  }(), " "); }

Error pause(const Ctx& ctx, std::chrono::nanoseconds d) { return sleepFor(ctx, d); }

}  // namespace

// The call's arguments, every field decoded (and type-checked) at once.
struct FacebookMessenger::Args {
  struct Thread {
    std::string target, address;
  };
  std::string action, target, text;
  bool new_only = false, confirm_send = false, confirm_auto = false;
  // Absent and 0 fare alike for these and for minutes, since the readers use value_or(0). The
  // integers then take a default, but minutes has none, so leaving it out makes auto refuse the
  // call.
  std::optional<int64_t> limit, timeout_seconds, max, interval_seconds;
  std::optional<double> minutes;
  std::vector<Thread> threads;
};

namespace {

Result<FacebookMessenger::Args> decodeArgs(std::string_view raw) {
  auto doc = ToolArgs::parse(kMessengerToolName, raw);
  if (!doc) return fail(doc.error());
  FacebookMessenger::Args a;
  // The braced list decodes all fields in the written order before the loop looks at the first
  // error. With several bad fields the caller is told about the earliest one in this list.
  for (Error e : {doc->text("action", a.action), doc->text("target", a.target), doc->text("text", a.text),
                  doc->flag("new_only", a.new_only), doc->flag("confirm_send", a.confirm_send),
                  doc->flag("confirm_auto", a.confirm_auto), doc->integer("limit", a.limit),
                  doc->integer("timeout_seconds", a.timeout_seconds), doc->integer("max", a.max),
                  doc->integer("interval_seconds", a.interval_seconds), doc->number("minutes", a.minutes)})
    if (!e.ok()) return fail(e);
  if (const json* v = doc->raw("threads")) {
    if (!v->is_array()) return fail(doc->unreadable("threads", *v, "[]messengerThreadArg"));
    for (const json& item : *v) {
      FacebookMessenger::Args::Thread t;
      // A null item is kept as a thread with blank fields, and a null target or address counts as
      // not given. Other wrong types end the decoding with an error.
      if (!item.is_null()) {
        if (!item.is_object()) return fail(doc->unreadable("threads", item, "messengerThreadArg"));
        for (const char* key : {"target", "address"}) {
          auto it = item.find(key);
          if (it == item.end() || it->is_null()) continue;
          if (!it->is_string()) return fail(doc->unreadable(key, *it, "string"));
          (std::string_view(key) == "target" ? t.target : t.address) = it->get<std::string>();
        }
      }
      a.threads.push_back(std::move(t));
    }
  }
  return a;
}

}  // namespace

// Turns the text from kHistoryScript into messages in page order, so back() is the last row on the
// page. Lines that do not fit messageRow() are dropped.
std::vector<MessengerMessage> parseMessengerHistory(std::string_view text) {
  std::vector<MessengerMessage> out;
  for (std::string_view raw : split(text, "\n")) {
    const std::string line = trimmed(raw);
    std::string at, from, body;
    const RE2::Arg* args[] = {nullptr, nullptr, nullptr};
    RE2::Arg a1(&at), a2(&from), a3(&body);
    args[0] = &a1;
    args[1] = &a2;
    args[2] = &a3;
    if (!RE2::FullMatchN(line, messageRow(), args, 3)) continue;
    MessengerMessage m;
    m.at = at;
    // browse() and answerThread() compare with "me" to recognise the account owner's own messages,
    // so this spelling is shared by all three.
    m.from = from == "You" ? "me" : from;
    m.text = trimmed(body);
    if (m.text.empty()) m.text = kNoText;
    out.push_back(std::move(m));
  }
  return out;
}

// Picks the one chat whose name contains the target, ignoring case. With "Anna" and "Hanna"
// loaded, "han" finds Hanna, while "anna" fits both and fails with an error that lists their hrefs
// to choose from.
Result<MessengerChat> resolveMessengerChat(const std::vector<MessengerChat>& chats, std::string_view target) {
  const std::string t = trimmed(target);
  // An href is taken as it stands without looking at the chats, which is why callers may pass an
  // empty list for it. The href also serves as the name, and in an auto run without an address it
  // becomes the form of address too.
  if (t.starts_with("/messages/")) return MessengerChat{t, t, "", "", false};
  const std::string folded = toLowerUnicode(t);
  std::vector<const MessengerChat*> found;
  for (const auto& c : chats)
    if (toLowerUnicode(c.name).find(folded) != std::string::npos) found.push_back(&c);
  if (found.size() == 1) return *found.front();
  if (found.empty()) return fail(Error(fmt::format("không thấy chat {} ở thanh trái Messenger", quote(t))));
  std::vector<std::string> listed;
  for (const auto* c : found) listed.push_back(c->name + " " + c->href);
  return fail(Error(fmt::format("trùng tên {}; dùng href cụ thể: {}", quote(t), joinStrings(listed, "; "))));
}

std::pair<std::string, std::string> messengerAutoPrompt(const MessengerAutoThread& thread,
                                                        const std::vector<MessengerMessage>& history) {
  std::string system =
      "Bạn đang soạn DUY NHẤT một tin nhắn Facebook Messenger thay mặt chủ tài khoản. Chỉ trả về nội dung tin nhắn, "
      "không markdown, không nhắc đến hệ thống hay tự động hoá. Không hứa hẹn, thanh toán, chia sẻ dữ liệu nhạy cảm "
      "hoặc hành động bên ngoài khi chưa có chỉ dẫn rõ ràng. Nếu thiếu thông tin, hỏi ngắn gọn để làm rõ.";
  ojson rows = ojson::array();
  // Only the last 12 messages go into the prompt: with 20 the loop starts at index 8. The size is
  // tested first because the unsigned subtraction would wrap on a shorter history.
  const size_t from = history.size() > 12 ? history.size() - 12 : 0;
  for (size_t i = from; i < history.size(); ++i) rows.push_back(messageJSON(history[i]));
  std::string question = fmt::format(
      "Người nhận: {} (xưng hô: {}). Lịch sử 12 tin gần nhất JSON: {}. Soạn câu trả lời tiếp theo bằng tiếng Việt.",
      thread.name, thread.address, encodeJSON(rows));
  return {std::move(system), std::move(question)};
}

// The held lock over the Messenger tab.
struct FacebookMessenger::TabLock {
  std::unique_lock<std::timed_mutex> held;
};

// tasks_ is built from deps_, so deps_ has to stay declared before tasks_ in the class. Without a
// base context the runs hang from the background context.
FacebookMessenger::FacebookMessenger(MessengerDeps deps)
    : deps_(std::move(deps)), tasks_(deps_.base_ctx ? deps_.base_ctx : background()) {}

// Runs capture this, so the tasks are stopped here in the body, before any member they use is
// destroyed.
FacebookMessenger::~FacebookMessenger() { tasks_.stop(); }

// Waits in steps of 50 ms so that a cancelled call gives up soon instead of blocking for as long
// as another holder keeps the tab. The context is looked at only after a failed try, so a free
// lock is granted at once.
Result<FacebookMessenger::TabLock> FacebookMessenger::lockTab(const Ctx& ctx) {
  std::unique_lock<std::timed_mutex> l(tab_mu_, std::defer_lock);
  while (!l.try_lock_for(std::chrono::milliseconds(50)))
    if (ctx->done()) return fail(ctx->err());
  return TabLock{std::move(l)};
}

// Reuses the first listed tab whose address contains the Messenger path, and otherwise opens one
// in the background. The caller holds the tab lock, and an id that is missing, not an integer or
// not positive counts as a failure.
Result<int64_t> FacebookMessenger::messengerTab(const Ctx& ctx) {
  auto tabs = listBrowserTabs(ctx, *deps_.hub);
  if (!tabs) return fail(tabs.error());
  const std::string host = "www.facebook.com/messages";
  for (const auto& t : *tabs)
    if (t.url.find(host) != std::string::npos) return t.id;
  json answer;
  if (Error e = bridgeJSON(ctx, *deps_.hub, "tab_new",
                           json{{"url", std::string(kFacebookWebOrigin) + "/messages/"}, {"active", false}}, &answer);
      !e.ok())
    return fail(e);
  int64_t id = 0;
  if (answer.is_object() && answer.contains("tab") && answer["tab"].is_object()) {
    const json& v = answer["tab"].value("id", json());
    if (v.is_number_integer()) id = v.get<int64_t>();
  }
  if (id <= 0) return fail(Error("không mở được tab Messenger"));
  return id;
}

Result<std::vector<MessengerChat>> FacebookMessenger::messengerChats(const Ctx& ctx, int64_t tab) {
  json got;
  if (Error e = geminiJS(ctx, *deps_.hub, tab, kChatsScript, &got); !e.ok()) return fail(e);
  std::vector<MessengerChat> out;
  try {
    // The script returns JSON as a string, but an already decoded value is accepted as well. Parse
    // errors, a missing href or name and wrong types all throw, and the catch below turns them
    // into one error for the caller.
    json list = got.is_string() ? json::parse(got.get<std::string>()) : got;
    if (!list.is_array()) throw std::runtime_error("json: cannot unmarshal " + std::string(list.type_name()) + " into list");
    std::set<std::string> seen;
    for (const json& e : list) {
      MessengerChat c;
      c.href = e.at("href").get<std::string>();
      c.name = e.at("name").get<std::string>();
      c.preview = e.value("preview", std::string());
      c.meta = e.value("meta", std::string());
      c.from_them = e.value("from_them", true);
      // The first entry for an href wins, so a chat linked twice on the page appears once and
      // cannot make its own name ambiguous.
      if (!seen.insert(c.href).second) continue;
      out.push_back(std::move(c));
    }
  } catch (const std::exception& ex) {
    return fail(Error(std::string("không đọc được danh sách chat Messenger: ") + ex.what()));
  }
  return out;
}

// Searches the loaded chats by name and scrolls for more while nothing fits. There are at most six
// reads with five scrolls between them. An ambiguous name ends the search at once, since loading
// more chats cannot make it unique.
Result<MessengerChat> FacebookMessenger::resolveInTab(const Ctx& ctx, int64_t tab, std::string_view target) {
  if (trimmed(target).starts_with("/messages/")) return resolveMessengerChat({}, target);
  for (int attempt = 1;; ++attempt) {
    auto chats = messengerChats(ctx, tab);
    if (!chats) return fail(chats.error());
    auto got = resolveMessengerChat(*chats, target);
    if (got || attempt == 6 || got.error().message().find(kNotFoundMark) == std::string::npos) return got;
    json scrolled;
    if (Error e = geminiJS(ctx, *deps_.hub, tab, kScrollScript, &scrolled); !e.ok()) return fail(e);
    if (!scrolled.is_boolean() || !scrolled.get<bool>()) return got;
    if (Error e = pause(ctx, deps_.pacing.scroll_pause); !e.ok()) return fail(e);
  }
}

// Navigates the tab and then polls until openedScript() confirms the chat. The href is appended to
// the site's origin, so it must begin with a slash. The deadline is the caller's and is shared
// with whatever follows; if it has already passed, the page is not looked at and the call fails.
Error FacebookMessenger::openChat(const Ctx& ctx, int64_t tab, const std::string& href, Clock::time_point deadline) {
  if (Error e = bridgeJSON(ctx, *deps_.hub, "open_url", json{{"tab_id", tab}, {"url", std::string(kFacebookWebOrigin) + href}});
      !e.ok())
    return e;
  const std::string script = openedScript(href);
  while (Clock::now() < deadline) {
    json got;
    if (Error e = geminiJS(ctx, *deps_.hub, tab, script, &got); !e.ok()) return e;
    if (got.is_boolean() && got.get<bool>()) return Error();
    if (Error e = pause(ctx, deps_.pacing.open_tick); !e.ok()) return e;
  }
  return Error("không mở được cuộc chat Messenger; kiểm tra đăng nhập Facebook");
}

// Returns the raw rows as one text, which browse() also compares as a whole to notice a change. An
// answer that is not a string becomes empty text, so an empty result may also mean that nothing
// was readable.
Result<std::string> FacebookMessenger::history(const Ctx& ctx, int64_t tab) {
  json got;
  if (Error e = geminiJS(ctx, *deps_.hub, tab, kHistoryScript, &got); !e.ok()) return fail(e);
  return got.is_string() ? trimmed(got.get<std::string>()) : std::string();
}

Result<std::string> FacebookMessenger::tool(const Ctx& ctx, std::string_view sid, std::string_view raw) {
  auto a = decodeArgs(raw);
  if (!a) return fail(a.error());
  const std::string& action = a->action;
  static const std::set<std::string, std::less<>> kActions = {"list", "read", "send", "auto", "stop_auto", "auto_status"};
  if (!kActions.contains(action))
    return fail(Error("facebook_messenger action phải là list, read, send, auto, stop_auto hoặc auto_status"));
  if (action == "send" && !a->confirm_send)
    return fail(Error("facebook_messenger chỉ gửi sau xác nhận trực tiếp của người dùng: confirm_send=true"));
  if (action == "auto" && !a->confirm_auto)
    return fail(Error("facebook_messenger auto chỉ chạy sau xác nhận trực tiếp của người dùng: confirm_auto=true"));
  // Stopping and asking for the status need no tab. They are answered before the lock is taken, so
  // they work while a send or an auto reply is holding the tab.
  if (action == "stop_auto") return encodeJSON(ojson{{"stopped", stopRun(sid)}});
  if (action == "auto_status") {
    auto snap = snapshot(sid);
    return encodeJSON(ojson{{"running", snap.has_value()},
                            {"started_at", formatRFC3339Nano(snap ? snap->first : Time())},
                            {"threads", snap ? threadsJSON(snap->second, false) : ojson(nullptr)}});
  }
  if (action == "auto") return startAuto(ctx, sid, *a);
  // 0 or no value becomes 60 seconds, but other values outside the range are refused rather than
  // clamped.
  int64_t timeout = a->timeout_seconds.value_or(0);
  if (timeout == 0) timeout = 60;
  if (timeout < 10 || timeout > 120) return fail(Error("timeout_seconds phải từ 10 đến 120"));
  // The lock is taken before the tab is looked for: two first calls would
  // otherwise open two tabs.
  auto held = lockTab(ctx);
  if (!held) return fail(held.error());
  return browse(ctx, *a, std::chrono::seconds(timeout));
}

// Carries out list, read or send for tool() and, as send, for answerThread(). The caller must hold
// the tab lock: tab_mu_ is not recursive, so taking it again here would make the thread wait for
// itself. Confirmation flags are not looked at here, so whoever calls this has to have settled the
// consent first.
Result<std::string> FacebookMessenger::browse(const Ctx& ctx, const Args& a, std::chrono::seconds timeout) {
  const std::string& action = a.action;
  const std::string& target = a.target;
  const std::string& text = a.text;
  const bool new_only = a.new_only;
  const std::optional<int64_t>& limit = a.limit;
  auto tab = messengerTab(ctx);
  if (!tab) return fail(tab.error());
  // One deadline covers both opening the chat and verifying a send. With 60 seconds, a chat that
  // takes 20 to open leaves 40 for typing and verification. Finding the tab is not counted.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto chats = messengerChats(ctx, *tab);
  if (!chats) return fail(chats.error());

  if (action == "list") {
    int64_t n = limit.value_or(0);
    if (n < 1) n = 20;
    if (n > 50) n = 50;
    ojson list = ojson::array();
    for (const auto& c : *chats) {
      // Filtering comes before counting, so skipped chats do not use up the limit.
      if (new_only && !c.from_them) continue;
      if (static_cast<int64_t>(list.size()) >= n) break;
      list.push_back(chatJSON(c));
    }
    return encodeJSON(ojson{{"chats", list}, {"tab_id", *tab}});
  }

  if (trimmed(target).empty()) return fail(Error(fmt::format("facebook_messenger {} cần target", action)));
  auto chat = resolveInTab(ctx, *tab, target);
  if (!chat) return fail(chat.error());
  if (Error e = openChat(ctx, *tab, chat->href, deadline); !e.ok()) return fail(e);

  if (action == "read") {
    auto h = history(ctx, *tab);
    if (!h) return fail(h.error());
    auto rows = parseMessengerHistory(*h);
    int64_t n = limit.value_or(0);
    if (n < 1) n = 15;
    ojson messages = nullptr;
    if (!rows.empty()) {
      messages = ojson::array();
      // The newest n rows are returned, oldest first: 40 rows with n 15 start at index 25. When no
      // row could be parsed, messages stays null instead of an empty array.
      const size_t from = rows.size() > static_cast<size_t>(n) ? rows.size() - static_cast<size_t>(n) : 0;
      for (size_t i = from; i < rows.size(); ++i) messages.push_back(messageJSON(rows[i]));
    }
    return encodeJSON(ojson{{"chat", chatJSON(*chat)},
                            {"messages", messages},
                            {"source", "Facebook accessibility rows"},
                            {"tab_id", *tab}});
  }

  // send
  if (trimmed(text).empty()) return fail(Error("facebook_messenger send cần text"));
  // Taken before typing as the reference for verification. Without it, an older message of the
  // same wording at the end of the history would pass for the new one.
  auto before = history(ctx, *tab);
  if (!before) return fail(before.error());
  if (Error e = bridgeJSON(ctx, *deps_.hub, "real_type",
                           json{{"tab_id", *tab},
                                {"selector", std::string(kMessengerComposer)},
                                {"text", text},
                                {"human", true},
                                {"cps", 9}});
      !e.ok())
    return fail(e);
  if (Error e = bridgeJSON(ctx, *deps_.hub, "real_key", json{{"tab_id", *tab}, {"key", "Enter"}}); !e.ok())
    return fail(e);
  // Both sides are compared with white space collapsed, because the page may break or space the
  // text differently. Only the first 25 bytes count, or the whole text if it is shorter: "ok"
  // compares two bytes, so any own last message starting with "ok" fits.
  const std::string expected = collapsed(text);
  const size_t compared = std::min<size_t>(25, expected.size());
  while (Clock::now() < deadline) {
    auto now = history(ctx, *tab);
    if (!now) return fail(now.error());
    if (*now != *before) {
      auto rows = parseMessengerHistory(*now);
      if (!rows.empty() && rows.back().from == "me") {
        const std::string got = collapsed(rows.back().text);
        if (got.size() >= compared && got.compare(0, compared, expected, 0, compared) == 0)
          return encodeJSON(ojson{{"chat", chatJSON(*chat)}, {"sent", true}, {"tab_id", *tab}});
      }
    }
    if (Error e = pause(ctx, deps_.pacing.verify_tick); !e.ok()) return fail(e);
  }
  // Enter was pressed by this point, so the error leaves open whether the message went out.
  // Repeating the send without looking at the chat could deliver it twice.
  return fail(Error("đã gửi Enter nhưng chưa xác minh được tin trong lịch sử Messenger"));
}

// Checks the limits, resolves the threads while the caller waits and then starts the run in the
// background. Naming errors therefore reach the caller directly, and the run itself works with
// fixed hrefs.
Result<std::string> FacebookMessenger::startAuto(const Ctx& ctx, std::string_view sid, const Args& a) {
  const std::vector<Args::Thread>& threads = a.threads;
  const std::optional<int64_t>& max_arg = a.max;
  const std::optional<int64_t>& interval_arg = a.interval_seconds;
  const std::optional<double>& minutes_arg = a.minutes;
  // What the call echoes: 0 becomes the default, any other value is passed on.
  int64_t max = max_arg.value_or(0);
  if (max == 0) max = 50;
  int64_t interval = interval_arg.value_or(0);
  if (interval == 0) interval = 30;
  const double minutes = minutes_arg.value_or(0);

  if (threads.empty()) return fail(Error("facebook_messenger auto cần ít nhất một thread"));
  // Written as a negated range so that NaN is refused too, as each comparison with it is false.
  if (!(minutes >= 0.1 && minutes <= 480)) return fail(Error("facebook_messenger auto minutes phải từ 0.1 đến 480"));
  // The run uses these values, while the answer echoes max and interval. A max of -3 is echoed as
  // -3 but runs with 50; 80 is refused.
  int64_t run_max = max <= 0 ? 50 : max;
  if (run_max > 50) return fail(Error("facebook_messenger auto max tối đa 50"));
  int64_t run_interval = interval <= 0 ? 30 : interval;
  if (run_interval < 5 || run_interval > 3600)
    return fail(Error("facebook_messenger auto interval_seconds phải từ 5 đến 3600"));

  std::vector<MessengerAutoThread> resolved;
  {
    auto held = lockTab(ctx);
    if (!held) return fail(held.error());
    auto tab = messengerTab(ctx);
    if (!tab) return fail(tab.error());
    for (const auto& t : threads) {
      auto chat = resolveInTab(ctx, *tab, t.target);
      if (!chat) return fail(chat.error());
      // Two different names or hrefs may lead to the same chat, so duplicates are sought after
      // resolving. The whole call fails, and no run is started for the other threads.
      for (const auto& earlier : resolved)
        if (earlier.href == chat->href)
          return fail(Error(fmt::format("facebook_messenger auto có thread trùng {}", quote(chat->href))));
      std::string address = trimmed(t.address);
      resolved.push_back({chat->href, chat->name, address.empty() ? chat->name : address});
    }
  }

  // The run's context hangs from the daemon's (through the tasks), never
  // from the call's: the call ends now, the daemon's shutdown ends the run.
  auto [run_ctx, cancel] = withCancel(tasks_.ctx());
  auto run = std::make_shared<Run>(Run{cancel, Time::now().utc(), resolved});
  const std::string id(sid);
  {
    // The lookup and the insert share one lock, so two simultaneous calls of a session cannot both
    // start a run. The entry is made before the task starts; otherwise a run that ended quickly
    // would call finishRun() first and leave a dead entry behind.
    auto runs = runs_.lock();
    if (runs->contains(id)) {
      cancel();
      return fail(Error("Messenger auto đã chạy trong phiên này; dùng action=stop_auto trước"));
    }
    (*runs)[id] = run;
  }
  // Calculated in floating point because minutes may be a fraction: 0.1 with a pacing minute of 60
  // s gives 6 s.
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(minutes * static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.pacing.minute).count())));
  const auto every = std::chrono::nanoseconds(deps_.pacing.second) * run_interval;
  Error started = tasks_.run("messenger auto " + id, [this, run_ctx, id, run, duration, run_max, every](const Ctx&) {
    runAuto(run_ctx, id, run, duration, run_max, every);
  });
  // No task will clean up after a failed start, so the entry is removed here, and the session can
  // start another run.
  if (!started.ok()) {
    finishRun(id, run);
    cancel();
    return fail(started);
  }
  return encodeJSON(ojson{{"interval_seconds", interval},
                          {"max", max},
                          {"minutes", minutes},
                          {"started", true},
                          {"started_at", formatRFC3339Nano(run->started)},
                          {"threads", threadsJSON(run->threads, false)}});
}

void FacebookMessenger::runAuto(const Ctx& ctx, const std::string& sid, const RunPtr& run,
                                std::chrono::nanoseconds duration, int64_t max, std::chrono::nanoseconds interval) {
  const Clock::time_point ends = Clock::now() + duration;
  // Holds the last message answered in each thread, by href. It lives as long as the run, so a new
  // run starts without this memory.
  std::map<std::string, std::string> answered;
  int64_t sent = 0;
  while (sent < max) {
    // One pass over the threads. The chat list is read under a short lock that is released before
    // answerThread() takes its own. If the lock, the tab or the list fails, the pass is skipped
    // and the run goes on to its next interval.
    auto cycle = [&]() -> bool {  // false: the run has sent its last reply
      std::map<std::string, MessengerChat> shown;
      {
        auto held = lockTab(ctx);
        if (!held) return true;
        auto tab = messengerTab(ctx);
        if (!tab) return true;
        auto chats = messengerChats(ctx, *tab);
        if (!chats) return true;
        for (auto& c : *chats) shown.emplace(c.href, std::move(c));
      }
      for (const auto& t : run->threads) {
        if (ctx->done()) return true;
        if (!answerThread(ctx, sid, t, shown, answered)) continue;
        // Only replies that browse() verified count towards max, and reaching it ends the run
        // without serving the remaining threads.
        if (++sent >= max) return false;
      }
      return true;
    };
    if (!cycle()) break;
    // The pause: the interval starts the next cycle, the duration or a stop
    // ends the run. The duration is looked at only here, so a cycle under
    // way runs to its end.
    const auto left = ends - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // When no full interval fits any more, the run waits out the rest and ends without another
    // cycle. With a duration of 60 s, an interval of 30 s and cycles of 5 s, the second cycle ends
    // at 40 s; 20 s are left, so it waits those and stops. Until then auto_status still reports it
    // as running.
    if (interval >= left) {
      (void)ctx->waitFor(left);
      break;
    }
    if (ctx->waitFor(interval)) break;
  }
  finishRun(sid, run);
}

// Answers one thread if its last message came from the other side and has no reply from this run
// yet. True means a verified reply; any failure gives false and leaves the thread for a later
// cycle.
bool FacebookMessenger::answerThread(const Ctx& ctx, const std::string& sid, const MessengerAutoThread& thread,
                                     const std::map<std::string, MessengerChat>& shown,
                                     std::map<std::string, std::string>& answered) {
  // The cheap test on the list comes first, so a chat without news is neither locked nor opened.
  // The href must equal the listed one exactly, and there is no scrolling here: a thread outside
  // the loaded chats is passed over in this cycle.
  auto it = shown.find(thread.href);
  if (it == shown.end() || !it->second.from_them) return false;
  // One lock for the whole thread: from opening the chat to the reply's
  // verification nobody else navigates or types in the tab.
  auto held = lockTab(ctx);
  if (!held) return false;
  auto tab = messengerTab(ctx);
  if (!tab) return false;
  if (Error e = openChat(ctx, *tab, thread.href, Clock::now() + std::chrono::seconds(60)); !e.ok()) return false;
  auto h = history(ctx, *tab);
  if (!h) return false;
  auto rows = parseMessengerHistory(*h);
  // The opened chat decides, not the preview from the list, which may be out of date by the time
  // the lock is held.
  if (rows.empty() || rows.back().from == "me") return false;
  // Time, sender and text together identify the message, so the same words sent at another time
  // count as new.
  const std::string last = encodeJSON(messageJSON(rows.back()));
  if (answered[thread.href] == last) return false;
  auto [system, question] = messengerAutoPrompt(thread, rows);
  if (!deps_.ask) return false;
  // The tab lock stays held while the model writes, so list, read and send calls wait for it.
  auto reply = deps_.ask(ctx, sid, system, question);
  if (!reply || trimmed(*reply).empty()) return false;
  Args send;
  send.action = "send";
  send.target = thread.href;
  send.text = *reply;
  send.confirm_send = true;
  if (!browse(ctx, send, std::chrono::seconds(60))) return false;
  // Recorded only after a verified send. Recording it earlier would mark a message as answered
  // although its reply had failed.
  answered[thread.href] = last;
  return true;
}

// Copies the start time and threads under the lock, so the caller can format them after the run
// has gone.
std::optional<std::pair<Time, std::vector<MessengerAutoThread>>> FacebookMessenger::snapshot(std::string_view sid) {
  auto runs = runs_.lock();
  auto it = runs->find(sid);
  if (it == runs->end()) return std::nullopt;
  return std::make_pair(it->second->started, it->second->threads);
}

// Removes the entry at once and cancels after releasing the lock. The session may start a new run
// while the old one is still winding down. False means that there was nothing to stop.
bool FacebookMessenger::stopRun(std::string_view sid) {
  RunPtr run;
  {
    auto runs = runs_.lock();
    auto it = runs->find(sid);
    if (it == runs->end()) return false;
    run = it->second;
    runs->erase(it);
  }
  run->cancel();
  return true;
}

void FacebookMessenger::finishRun(const std::string& sid, const RunPtr& run) {
  auto runs = runs_.lock();
  auto it = runs->find(sid);
  // The run is compared as well as the id: after a stop and a fresh start, the old run ends late
  // and would otherwise remove the entry of the new one.
  if (it != runs->end() && it->second == run) runs->erase(it);
}

}  // namespace tv::browser
