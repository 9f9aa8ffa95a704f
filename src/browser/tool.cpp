/*
 * Carries tool calls to the paired browser through BridgeHub and supplies the helpers that other
 * browser tools build on. toolBrowserBridge forwards an action chosen by the agent, with project
 * files resolved first and a time limit picked per action. bridgeJSON is the typed route:
 * geminiJS, listBrowserTabs and openActiveTab go through it and run under the context they are
 * given, with no limit added here. pollEvery paces repeated checks, and ToolArgs reads a tool's
 * arguments field by field.
 */
#include "browser/tool.h"

#include "base/json.h"
#include "base/text.h"

namespace tv::browser {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string_view kBrowserBridgeToolDesc =
    "Điều khiển Chromium đã ghép với TellVane. Gửi {action,args}. Action chính: list_tabs {}; tab_state/tab_wake "
    "{tab_id}; open_url {tab_id,url}; read_text/page_metrics/liet_ke {tab_id}; facebook_group_page "
    "{tab_id,cursor?} (read-only: chạy GroupsCometFeedRegularStoriesPaginationQuery theo gói TellVane Facebook "
    "Group, chỉ trả story có post_id); facebook_comments_page {tab_id,name,variables,depth} (read-only: GraphQL "
    "comment theo gói TellVane Facebook Comments, chỉ trả Comment/legacy_fbid của depth yêu cầu); vnexpress_article "
    "{tab_id} và vnexpress_expand_comments {tab_id} (read-only: đọc bài/bình luận và bấm các nút mở rộng công khai "
    "theo gói VnExpress); real_click {tab_id,x,y hoặc selector,index?,button?,click_count?,modifiers?}; real_type "
    "{tab_id,text,selector?}; real_key {tab_id,key,modifiers?}; real_move/real_scroll/real_drag; "
    "screenshot/chup_ca_trang {tab_id}; upload/paste; tooltip {tab_id,html hoặc text,x?,y?,vi_tri?,xoa?}; "
    "highlight {tab_id,selector hoặc x,y,mau?,day?,xoa?}. Chỉ gọi các thao tác thật khi người dùng yêu cầu.";

// `action` is an open string, so the model learns the action names from the description alone.
// toolBrowserBridge is laxer than this schema and accepts a call without `args`.
const std::string_view kBrowserBridgeToolSchema =
    R"({"type":"object","properties":{"action":{"type":"string"},"args":{"type":"object"}},"required":["action","args"]})";

namespace {

// The files of `upload` and `paste` as absolute project paths; the
// arguments unchanged for every other action or without files.
Result<std::string> confineFiles(std::string_view action, const ordered_json* args, std::string raw,
                                 const ProjectFile& project_file) {
  if (action != "upload" && action != "paste") return raw;
  if (!args || !args->is_object()) return raw;
  auto files = args->find("files");
  if (files == args->end() || files->is_null()) return raw;
  auto refuse = [](const std::string& why) { return fail(Error(std::string(kBrowserUploadRefusal) + why)); };
  if (!files->is_array()) return refuse("files phải là danh sách đường dẫn tương đối trong Project");
  // Works on a copy because `args` points into the caller's parsed document. Other keys and the
  // order of the files are kept.
  ordered_json out = *args;
  ordered_json& list = out["files"];
  // The first refused entry abandons the whole call, so a partly resolved list is never sent. An
  // empty list passes even without a resolver, since that test sits inside the loop.
  for (ordered_json& f : list) {
    if (!f.is_string()) return refuse("files phải là danh sách đường dẫn tương đối trong Project");
    if (!project_file) return refuse("daemon chưa sẵn sàng để đọc Project");
    auto abs = project_file(f.get<std::string>());
    if (!abs) return refuse(abs.error().message());
    f = *abs;
  }
  return out.dump();
}

}  // namespace

// Names are compared exactly; an action not listed here gets 15 seconds.
std::chrono::seconds browserBridgeTimeout(std::string_view action) {
  if (action == "screenshot" || action == "chup_ca_trang") return std::chrono::seconds(60);
  if (action == "tab_record_start" || action == "tab_record_stop") return std::chrono::seconds(300);
  return std::chrono::seconds(15);
}

Result<std::string> toolBrowserBridge(const Ctx& ctx, BridgeHub& hub, std::string_view raw,
                                      const ProjectFile& project_file) {
  auto doc = parseJSONStrict(raw);
  auto bad = [](const Error& e) { return fail(wrap(e, "tham số browser_bridge không đọc được")); };
  if (!doc) return bad(doc.error());
  // A null document is let through as a call without arguments and then fails below for its
  // missing action.
  if (!doc->is_object() && !doc->is_null()) return bad(Error("arguments must be a JSON object"));
  std::string action;
  const ordered_json* args = nullptr;
  std::string args_text;
  if (doc->is_object()) {
    auto a = doc->find("action");
    if (a != doc->end() && !a->is_null()) {
      if (!a->is_string()) return bad(Error("action must be a string"));
      action = a->get<std::string>();
    }
    auto g = doc->find("args");
    if (g != doc->end()) {
      // Points into `doc`, which must stay alive and unchanged until confineFiles has run.
      args = &*g;
      args_text = g->dump();
    }
  }
  // Trimming serves only this test; the action is sent with its white space as given.
  if (trimSpace(action).empty()) return fail(Error("browser_bridge thiếu action"));
  // Files are resolved before the timer starts, so slow resolving does not use up the browser's
  // time, and a refusal means the browser is not contacted.
  auto sent = confineFiles(action, args, std::move(args_text), project_file);
  if (!sent) return fail(sent.error());

  auto [call, stop] = withTimeout(ctx, browserBridgeTimeout(action));
  BridgeReply reply = hub.Invoke(call, action, *sent);
  // Called before the error check so that the timer is released on both paths.
  stop();
  if (!reply.error.ok()) return fail(reply.error);
  // Stopping a recording also finalises it under the id in the browser's answer. If the answer is
  // not an object, lacks a non-empty id or yields no path, the browser's raw answer is returned
  // instead of an error.
  if (action == "tab_record_stop") {
    auto answer = parseJSONLenient(reply.result.data);
    if (answer && answer->is_object()) {
      auto id = answer->find("id");
      if (id != answer->end() && id->is_string() && !id->get<std::string>().empty()) {
        if (auto path = hub.FinalizeRecording(id->get<std::string>())) {
          json sorted = json::parse(answer->dump());  // keys in alphabetical order
          // Lands in its alphabetical place: {"tab":1,"id":"a"} becomes id, recording_path, tab.
          sorted["recording_path"] = *path;
          return encodeJSON(sorted);
        }
      }
    }
  }
  return reply.result.data;
}

// With a null `dest` the answer is not even parsed, so only a bridge error is reported. On failure
// `dest` keeps its old value.
Error bridgeJSON(const Ctx& ctx, BridgeHub& hub, std::string_view action, const json& args, json* dest) {
  BridgeReply reply = hub.Invoke(ctx, action, args.dump());
  if (!reply.error.ok()) return reply.error;
  if (!dest) return Error();
  auto parsed = parseJSONStrict(reply.result.data);
  if (!parsed) return wrap(parsed.error(), "decode browser action {} answer", action);
  *dest = json::parse(parsed->dump());
  return Error();
}

Error geminiJS(const Ctx& ctx, BridgeHub& hub, int64_t tab_id, std::string_view expression, json* dest) {
  json answer;
  if (Error e = bridgeJSON(ctx, hub, "js", json{{"tab_id", tab_id}, {"source", std::string(expression)}}, &answer); !e.ok())
    return e;
  // A null answer passes here, which is enough for a caller that wants no value; one that does
  // gets the error below.
  if (!answer.is_object() && !answer.is_null()) return Error("decode browser action js answer: not an object");
  if (!dest) return Error();
  if (!answer.is_object() || !answer.contains("value")) return Error("Gemini JavaScript returned no value");
  // {"value":null} succeeds and leaves `dest` untouched, whereas {} is an error, so callers should
  // initialise `dest` to what null should mean.
  if (!answer["value"].is_null()) *dest = answer["value"];
  return Error();
}

// Polls at once, then on a grid of ticks counted from the start. With a tick of 2000 ms, a limit
// of 5000 ms and quick polls, it polls at 0, 2000 and 4000, then waits out the last 1000 and times
// out without a final poll. `tick` must be above zero, or the catch-up loop would not end.
Error pollEvery(const Ctx& ctx, std::chrono::milliseconds tick, std::chrono::milliseconds limit,
                const std::string& timed_out, const std::function<Result<bool>()>& poll) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + limit;
  auto next = start;
  for (;;) {
    auto done = poll();
    if (!done) return done.error();
    // Tested before the clock, so a poll that succeeds after overrunning the limit still counts.
    if (*done) return Error();
    const auto now = clock::now();
    // If the first poll takes 5000 ms with a 2000 ms tick, `next` moves through 2000 and 4000 to
    // 6000, keeping to the grid instead of polling in a burst.
    next += tick;
    while (next <= now) next += tick;  // ticks missed meanwhile are dropped
    if (next >= deadline) {
      if (now < deadline) {
        if (Error e = sleepFor(ctx, deadline - now); !e.ok()) return e;
      }
      // Needed because the sleep is skipped once the deadline has passed; a cancelled context is
      // then reported as such, not as a timeout.
      if (!ctx->err().ok()) return ctx->err();
      return Error(timed_out);
    }
    if (Error e = sleepFor(ctx, next - now); !e.ok()) return e;
  }
}

Result<std::vector<BrowserTab>> listBrowserTabs(const Ctx& ctx, BridgeHub& hub) {
  json answer;
  if (Error e = bridgeJSON(ctx, hub, "list_tabs", json::object(), &answer); !e.ok()) return fail(e);
  std::vector<BrowserTab> tabs;
  // A missing or malformed list yields no tabs rather than an error, so callers cannot tell it
  // from a browser without tabs.
  if (!answer.is_object() || !answer.contains("tabs") || !answer["tabs"].is_array()) return tabs;
  for (const json& t : answer["tabs"]) {
    if (!t.is_object()) continue;
    BrowserTab tab;
    // A field that is absent or of the wrong type keeps BrowserTab's default, and the tab is still
    // listed.
    if (auto it = t.find("id"); it != t.end() && it->is_number_integer()) tab.id = it->get<int64_t>();
    if (auto it = t.find("url"); it != t.end() && it->is_string()) tab.url = it->get<std::string>();
    if (auto it = t.find("active"); it != t.end() && it->is_boolean()) tab.active = it->get<bool>();
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

Result<int64_t> openActiveTab(const Ctx& ctx, BridgeHub& hub, const std::string& url) {
  json answer;
  if (Error e = bridgeJSON(ctx, hub, "tab_new", json{{"url", url}, {"active", true}}, &answer); !e.ok()) return fail(e);
  if (answer.is_object() && answer.contains("tab") && answer["tab"].is_object()) {
    // A missing id reads as null and fails the integer test. The reference keeps the returned
    // temporary alive.
    const json& id = answer["tab"].value("id", json());
    if (id.is_number_integer()) return id.get<int64_t>();
  }
  // Zero means the call succeeded but no usable tab id came back; callers must test for it.
  return int64_t{0};
}

Result<ToolArgs> ToolArgs::parse(std::string_view tool, std::string_view raw) {
  auto unreadable = [tool](const std::string& why) {
    return Error("tham số " + std::string(tool) + " không đọc được: " + why);
  };
  auto doc = parseJSONStrict(raw);
  if (!doc) return fail(unreadable(doc.error().message()));
  if (!doc->is_object() && !doc->is_null())
    return fail(unreadable("json: cannot unmarshal " + std::string(doc->type_name()) + " into arguments"));
  // Null becomes an empty object, so the field readers can rely on `doc_` being an object.
  return ToolArgs(std::string(tool), doc->is_null() ? json::object() : json::parse(doc->dump()));
}

// Absent and null fields look the same to the readers. The pointer refers into `doc_` and is valid
// only as long as this object holds it.
const json* ToolArgs::field(const char* name) const {
  auto it = doc_.find(name);
  return it == doc_.end() || it->is_null() ? nullptr : &*it;
}

// Names the JSON type found and the type wanted: a string given for an integer field `n` ends in
// "cannot unmarshal string into field n of type int".
Error ToolArgs::wrongType(const char* name, const json& v, const char* type) const {
  return Error("tham số " + tool_ + " không đọc được: json: cannot unmarshal " + v.type_name() + " into field " + name +
               " of type " + type);
}

// An absent field leaves `out` alone, so the caller's preset value acts as the default; the other
// readers follow the same rule.
Error ToolArgs::text(const char* name, std::string& out) const {
  const json* v = field(name);
  if (!v) return Error();
  if (!v->is_string()) return wrongType(name, *v, "string");
  out = v->get<std::string>();
  return Error();
}

Error ToolArgs::flag(const char* name, bool& out) const {
  std::optional<bool> v;
  if (Error e = flag(name, v); !e.ok()) return e;
  if (v) out = *v;
  return Error();
}

// Leaves the optional unset for an absent field, which lets a caller tell "not given" from false.
Error ToolArgs::flag(const char* name, std::optional<bool>& out) const {
  const json* v = field(name);
  if (!v) return Error();
  if (!v->is_boolean()) return wrongType(name, *v, "bool");
  out = v->get<bool>();
  return Error();
}

Error ToolArgs::integer(const char* name, std::optional<int64_t>& out) const {
  const json* v = field(name);
  if (!v) return Error();
  // Goes by the JSON spelling: 2 is accepted, 2.0 is refused as a float.
  if (!v->is_number_integer()) return wrongType(name, *v, "int");
  out = v->get<int64_t>();
  return Error();
}

Error ToolArgs::number(const char* name, std::optional<double>& out) const {
  const json* v = field(name);
  if (!v) return Error();
  // Whole numbers are accepted too, so 2 reads as 2.0.
  if (!v->is_number()) return wrongType(name, *v, "float64");
  out = v->get<double>();
  return Error();
}

Error ToolArgs::texts(const char* name, std::vector<std::string>& out) const {
  const json* v = field(name);
  if (!v) return Error();
  if (!v->is_array()) return wrongType(name, *v, "[]string");
  // Collected aside so that a bad item leaves `out` unchanged. A null item counts as an empty
  // string: ["a",null] gives "a" and "".
  std::vector<std::string> got;
  for (const json& item : *v) {
    if (item.is_null()) {
      got.emplace_back();
      continue;
    }
    if (!item.is_string()) return wrongType(name, item, "string");
    got.push_back(item.get<std::string>());
  }
  out = std::move(got);
  return Error();
}

}  // namespace tv::browser
