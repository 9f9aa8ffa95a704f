/*
 * Answers the agent's request to collect one Facebook post's comments. run checks the arguments
 * and parses the target, resolve turns it into a post id, opening a background tab when the link
 * alone does not give one, and collect picks the tab to read through, runs the collector and
 * answers the stored run as JSON. A background tab has to outlive the collection, so a scope guard
 * in run closes it, or resolve itself when the link does not resolve.
 */
#include "browser/facebook_comments_tool.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "browser/skills.h"
#include "browser/tool.h"
#include "ipc/codec.h"
#include "store/facebook.h"
#include "store/store.h"

namespace tv::browser {

const std::string_view kFacebookCommentsToolDesc =
    "Bóc toàn bộ bình luận gốc và trả lời tối đa hai cấp của một bài Facebook bằng Browser Bridge TellVane. Chỉ dùng "
    "khi người dùng yêu cầu trực tiếp. Nhận target/post_id: link bài/group/share/pfbid/video/reel, post_id hoặc "
    "feedback id; link gián tiếp được resolve ở tab nền riêng. Chỉ đọc, không đăng/like/comment/message.";
// Only `action` is required here, because either target or post_id will do; run refuses a call
// with neither.
const std::string_view kFacebookCommentsToolSchema =
    R"({"type":"object","properties":{"action":{"type":"string","enum":["collect"]},)"
    R"("target":{"type":"string","minLength":1,"description":"Link bài/group/share/pfbid/video/reel, post_id hoặc feedback id theo KEB."},)"
    R"("post_id":{"type":"string","minLength":1,"description":"Alias tương thích cũ của target."},)"
    R"("tab_id":{"type":"integer"}},"required":["action"]})";

namespace {

using json = nlohmann::json;

bool facebookCommentsTabURL(std::string_view url) {
  for (std::string_view p : kFacebookCommentsTabPrefixes)
    if (url.starts_with(p)) return true;
  return false;
}

// Runs `action` and decodes its data; the bridge's error as it is.
Result<json> invokeJSON(const BridgeInvoke& invoke, const Ctx& ctx, std::string_view action, const json& args) {
  BridgeReply r = invoke(ctx, action, args.dump());
  if (!r.error.ok()) return fail(r.error);
  auto doc = parseJSONStrict(r.result.data);
  if (!doc) return fail(doc.error());
  return *doc;
}

// Runs `cleanup` once when the scope ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Calling an empty std::function throws, and a throw out of a destructor ends the process, hence
  // the test. Copying is deleted so the cleanup cannot run twice.
  ~OnExit() {
    if (fn_) fn_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// The tests run left to right and stop at the first failure, so `connected` is called only when it
// is set.
bool FacebookCommentsTool::available() const {
  return deps_.store && deps_.collector && deps_.connected && deps_.connected() &&
         browserPackageInstalled(deps_.store, kFacebookCommentsPackageKey);
}

Result<std::vector<FacebookCollectorTab>> FacebookCommentsTool::tabs(const Ctx& ctx) {
  if (!deps_.invoke) return fail(Error("Browser Bridge is unavailable"));
  auto doc = invokeJSON(deps_.invoke, ctx, "list_tabs", json::object());
  if (!doc) return fail(doc.error());
  std::vector<FacebookCollectorTab> out;
  if (!doc->is_object()) return fail(Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into tabs"));
  auto it = doc->find("tabs");
  // A missing or null list means no tabs, not an error, but one entry that does not decode fails
  // the whole call.
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_array()) return fail(Error("json: cannot unmarshal " + std::string(it->type_name()) + " into tabs"));
  for (const json& t : *it) {
    FacebookCollectorTab tab;
    if (Error e = ipc::decodeInto(t, tab); !e.ok()) return fail(e);
    if (tab.id > 0 && facebookCommentsTabURL(tab.url)) out.push_back(std::move(tab));
  }
  return out;
}

void FacebookCommentsTool::closeTab(int64_t tab_id) {
  if (!deps_.invoke) return;
  // Uses its own context and deadline, not the tool call's, so closing is still attempted after
  // the call was cancelled.
  auto [ctx, cancel] = withTimeout(deps_.closer ? deps_.closer : background(), kFacebookCommentsCloseLimit);
  (void)deps_.invoke(ctx, "tab_close", json{{"tab_id", tab_id}}.dump());
  cancel();
}

Result<FacebookCommentsResolution> FacebookCommentsTool::resolve(const Ctx& ctx, std::string_view kind,
                                                                 std::string_view value) {
  FacebookCommentsResolution out;
  // A no-op for targets that open no tab, so run can hand over the cleanup without asking which
  // kind it was.
  out.cleanup = [] {};
  if (kind == "post" || kind == "feedback") {
    auto id = resolvedFacebookCommentPostID(kind, value, "");
    if (!id) return fail(id.error());
    out.post_id = *id;
    return out;
  }
  if (!deps_.invoke) return fail(Error("Browser Bridge is unavailable"));
  auto opened = invokeJSON(deps_.invoke, ctx, "tab_new", json{{"url", std::string(value)}, {"active", false}});
  if (!opened) return fail(opened.error());
  int64_t tab = 0;
  if (opened->is_object() && opened->contains("tab") && (*opened)["tab"].is_object()) {
    // A missing id reads as null and leaves `tab` at 0, which the check below refuses.
    const json& id = (*opened)["tab"].value("id", json());
    if (id.is_number_integer()) tab = id.get<int64_t>();
  }
  if (tab <= 0) return fail(Error("không mở được tab nền để resolve link Facebook"));
  // A read the extension leaves unanswered ends at the deadline too.
  auto bounded = withTimeout(ctx, deps_.resolve_limit);
  const Ctx reading = bounded.first;
  std::string post_id;
  // False means look again, not failure: a bridge error, a page still loading or an address
  // without a post id is retried until the limit. A share link, say, first reads as a plain url;
  // once the address shows /posts/1234567 the poll ends with 1234567.
  Error e = pollEvery(ctx, deps_.resolve_tick, deps_.resolve_limit,
                      "Facebook chưa resolve link thành post ID sau 20 giây; mở đúng bài rồi thử lại",
                      [&]() -> Result<bool> {
                        auto at = invokeJSON(deps_.invoke, reading, "js",
                                             json{{"tab_id", tab}, {"source", "location.href"}});
                        if (!at || !at->is_object() || !(*at)["value"].is_string()) return false;
                        auto id = resolvedFacebookCommentPostID(kind, value, (*at)["value"].get<std::string>());
                        if (!id) return false;
                        post_id = *id;
                        return true;
                      });
  bounded.second();
  // run sets up its guard only after a success, so a failed resolve has to close the tab here.
  if (!e.ok()) {
    closeTab(tab);
    return fail(e);
  }
  out.post_id = post_id;
  out.tab_id = tab;
  // Captures `this`, so it must run while the tool still exists.
  out.cleanup = [this, tab] { closeTab(tab); };
  return out;
}

Result<std::string> FacebookCommentsTool::run(const Ctx& ctx, std::string_view raw) {
  auto args = ToolArgs::parse(kFacebookCommentsToolName, raw);
  if (!args) return fail(args.error());
  std::string action, target, post_id;
  std::optional<int64_t> tab_id;
  const std::pair<const char*, std::string*> texts[] = {{"action", &action}, {"target", &target}, {"post_id", &post_id}};
  for (const auto& [name, out] : texts)
    if (Error e = args->text(name, *out); !e.ok()) return fail(e);
  if (Error e = args->integer("tab_id", tab_id); !e.ok()) return fail(e);
  if (toLowerASCII(trimSpace(action)) != "collect") return fail(Error("facebook_comments chỉ có action collect"));
  const std::string t = trimmed(target), p = trimmed(post_id);
  // Both names may be given when they agree after trimming; a blank target falls back to post_id.
  if (!t.empty() && !p.empty() && t != p)
    return fail(Error("facebook_comments target và post_id không được mâu thuẫn"));
  if (t.empty()) target = post_id;
  if (trimSpace(target).empty()) return fail(Error("facebook_comments cần target hoặc post_id"));
  auto parsed = parseFacebookCommentTarget(target);
  if (!parsed) return fail(parsed.error());
  auto resolved = resolve(ctx, parsed->kind, parsed->value);
  if (!resolved) return fail(resolved.error());
  // The guard lives until collect has returned, because the collector reads through this tab; it
  // runs on success and on error alike.
  OnExit closing(resolved->cleanup);
  return collect(ctx, resolved->tab_id, resolved->tab_id, tab_id.value_or(0), resolved->post_id);
}

// A tab opened by resolve is the one used, and a different tab_id is then refused. Otherwise the
// tab must be one that tabs lists: the named one, or the sole open one when no tab_id is given.
Result<std::string> FacebookCommentsTool::collect(const Ctx& ctx, int64_t tab_id, int64_t background_tab,
                                                  int64_t wanted_tab, const std::string& post_id) {
  if (background_tab > 0) {
    if (wanted_tab > 0 && wanted_tab != background_tab)
      return fail(Error("tab_id không được dùng cùng link Facebook cần resolve"));
  } else {
    auto open = tabs(ctx);
    if (!open) return fail(open.error());
    if (wanted_tab < 1) {
      if (open->empty())
        return fail(Error("không thấy tab Facebook đang mở; hãy yêu cầu người dùng mở Facebook rồi thử lại"));
      // The choice between several tabs is left to the user: the error lists them, such as "12:
      // Group A; 15: Group B", so the agent can ask.
      if (open->size() > 1) {
        std::string listed;
        for (const FacebookCollectorTab& o : *open) {
          if (!listed.empty()) listed += "; ";
          listed += std::to_string(o.id) + ": " + o.title;
        }
        return fail(Error("có nhiều tab Facebook đang mở (" + listed +
                          "); hãy hỏi người dùng chọn tab rồi gọi lại với tab_id"));
      }
      tab_id = open->front().id;
    } else {
      bool found = false;
      for (const FacebookCollectorTab& o : *open) found = found || o.id == wanted_tab;
      if (!found) return fail(Error("tab_id " + std::to_string(wanted_tab) + " không phải tab Facebook đang mở"));
      tab_id = wanted_tab;
    }
  }
  if (!deps_.collector) return fail(Error("facebook comments collector is unavailable"));
  if (Error e = deps_.collector->Collect(ctx, tab_id, post_id); !e.ok()) return fail(e);
  if (!deps_.store) return fail(Error("facebook comments collector is unavailable"));
  // Read back after the collection so that the answer carries the run as stored at its end. A
  // failed collection returns its cause instead.
  auto run = store::FacebookComments(*deps_.store).FacebookCommentRunOf(post_id);
  if (!run) return fail(run.error());
  return ipc::toJSON(*run).dump();
}

}  // namespace tv::browser
