/*
 * Describes the browser-driven tools to the model gateway as package tools, each with a name,
 * schema, availability test and run function. One function makes the general bridge tool; the
 * other walks a table and gives each row the common tests, then a block matched by tool name fills
 * in the rest and may replace a test. The closures run long after these functions return, so they
 * own copies or shared pointers, except for the store, collector and messenger, which are bare
 * pointers and must outlive the returned tools.
 */
#include "daemon/browser_tools.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "browser/facebook_collector_feature.h"
#include "browser/facebook_comments_tool.h"
#include "browser/facebook_messenger.h"
#include "browser/facebook_post.h"
#include "browser/lumora_tool.h"
#include "browser/meta_tool.h"
#include "browser/skills.h"
#include "browser/tool.h"
#include "browser/vnexpress_tool.h"
#include "factory/lumora.h"
#include "llm/workspace.h"

namespace tv::daemon {

// The hub is held by shared pointer in both closures, so it lives as long as the tool does.
llm::PackageTool browserBridgePackageTool(std::shared_ptr<browser::BridgeHub> hub) {
  llm::PackageTool t;
  t.tool = {std::string(browser::kBrowserBridgeToolName), std::string(browser::kBrowserBridgeToolDesc),
            std::string(browser::kBrowserBridgeToolSchema)};
  // Asked anew at each call, so the tool comes and goes with the browser's connection.
  t.available = [hub] { return hub->Status().connected; };
  t.recheck = false;
  t.run = [hub](const Ctx& ctx, const llm::GatewayTools& tools, std::string_view sid, std::string_view args) {
    // Turns a path from the tool's arguments into one in the session's workspace, passing on the
    // error if the session has none. It refers to tools and sid without copying, so it is good
    // only during this call.
    auto project_file = [&tools, sid](std::string_view path) -> Result<std::string> {
      auto root = tools.workspaceForSession(sid);
      if (!root) return fail(root.error());
      return llm::workspaceFilePath(*root, path);
    };
    return browser::toolBrowserBridge(ctx, *hub, args, project_file);
  };
  return t;
}

namespace {

// The Messenger call's `action`; "" when the arguments do not decode.
std::string browserToolsMessengerAction(std::string_view args) {
  auto doc = parseJSONLenient(args);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("action");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::vector<llm::PackageTool> browserSkillPackageTools(store::Store* st, std::shared_ptr<browser::BridgeHub> hub,
                                                       const std::string& home, Ctx daemon_ctx,
                                                       std::shared_ptr<browser::GeminiAutomation> gemini,
                                                       browser::FacebookCollectorFeature* collector,
                                                       browser::FacebookMessenger* messenger,
                                                       browser::FacebookPostDownload post_download) {
  // The key names the installed-package setting to test, and several tools may share one, as the
  // two VnExpress rows do. not_ready is the text for a tool that cannot run; the rows without
  // recheck leave it empty.
  struct Row {
    const char* tool;
    const char* key;
    bool needs_bridge;
    bool recheck;
    const char* not_ready;
  };
  // Each tool name must equal the browser:: constant tested in the loop below. If they drift apart
  // no block matches, and the entry is left with a name but no description, schema or run
  // function.
  static constexpr Row kRows[] = {
      {"facebook_group_posts", "facebook.collector.installed", true, true,
       "LỖI khi chạy facebook_group_posts: Browser Bridge hoặc gói Facebook Group chưa sẵn sàng"},
      {"facebook_comments", "facebook.comments.installed", true, true,
       "LỖI khi chạy facebook_comments: Browser Bridge hoặc gói Facebook Comments chưa sẵn sàng"},
      {"vnexpress_article", "vnexpress.comments.installed", true, false, ""},
      {"vnexpress_top", "vnexpress.comments.installed", true, false, ""},
      {"gemini_question", "gemini.question.installed", true, true,
       "LỖI khi chạy gemini_question: Browser Bridge hoặc gói Gemini chưa sẵn sàng"},
      {"lumora", "video.lumora.installed", false, true, "LỖI khi chạy lumora: gói Lumora chưa được cài"},
      {"meta_ai", "meta.prompt.installed", true, true,
       "LỖI khi chạy meta_ai: Browser Bridge hoặc gói META.ai chưa sẵn sàng"},
      {"facebook_post", "facebook.post.installed", true, true,
       "LỖI khi chạy facebook_post: Browser Bridge hoặc gói Facebook Post chưa sẵn sàng"},
      {"facebook_messenger", "facebook.messenger.installed", true, true,
       "LỖI khi chạy facebook_messenger: Browser Bridge hoặc gói Facebook Messenger chưa sẵn sàng"},
  };
  std::vector<llm::PackageTool> out;
  for (const Row& row : kRows) {
    llm::PackageTool t;
    t.tool.name = row.tool;
    // Copied into a string so that the closures own their key.
    const std::string key = row.key;
    const bool needs_bridge = row.needs_bridge;
    const bool needs_gemini = std::string_view(row.tool) == browser::kGeminiToolName;
    // Tested at call time, so installing a package or connecting the browser takes effect without
    // rebuilding the list. lumora needs only its package. gemini_question also needs the
    // automation object, whose presence is fixed here: built with a null gemini, it stays
    // unavailable even when installed and connected.
    t.available = [st, hub, key, needs_bridge, has_gemini = gemini != nullptr, needs_gemini] {
      return (has_gemini || !needs_gemini) && browser::browserPackageInstalled(st, key) &&
             (!needs_bridge || hub->Status().connected);
    };
    t.recheck = row.recheck;
    t.not_ready = row.not_ready;
    if (std::string_view(row.tool) == "facebook_messenger") {
      // Readiness depends on the arguments here. With the browser away, stop_auto and auto_status
      // still pass, while any other action, or arguments that do not decode, must wait for the
      // connection. Without the installed package everything is refused, those two included.
      t.ready = [st, hub, key](std::string_view args) {
        if (!browser::browserPackageInstalled(st, key)) return false;
        const std::string action = browserToolsMessengerAction(args);
        return action == "stop_auto" || action == "auto_status" || hub->Status().connected;
      };
    }
    if (std::string_view(row.tool) == browser::kFacebookGroupPostsToolName && collector) {
      t.tool = {std::string(browser::kFacebookGroupPostsToolName), std::string(browser::kFacebookGroupPostsToolDesc),
                std::string(browser::kFacebookGroupPostsToolSchema)};
      // Replaces the common test from above: the collector alone decides whether this tool is
      // available.
      t.available = [collector] { return collector->toolAvailable(); };
      t.run = [collector](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return collector->toolFacebookGroupPosts(ctx, args);
      };
    }
    if (std::string_view(row.tool) == browser::kFacebookCommentsToolName && st) {
      // The comment collector and its tool, built once with the daemon.
      auto collector_of_comments = std::make_shared<browser::FacebookCommentsCollector>(
          st, [hub](const Ctx& ctx, std::string_view action, std::string_view args) {
            return hub->Invoke(ctx, action, args);
          });
      // The tool receives the collector as a bare pointer and does not own it, so something else
      // must keep the collector alive.
      auto comments = std::make_shared<browser::FacebookCommentsTool>(browser::FacebookCommentsToolDeps{
          st, [hub](const Ctx& ctx, std::string_view action, std::string_view args) {
            return hub->Invoke(ctx, action, args);
          },
          [hub] { return hub->Status().connected; }, collector_of_comments.get(), daemon_ctx});
      t.tool = {std::string(browser::kFacebookCommentsToolName), std::string(browser::kFacebookCommentsToolDesc),
                std::string(browser::kFacebookCommentsToolSchema)};
      t.available = [comments] { return comments->available(); };
      // The collector is captured only to hold its shared pointer; the body does not use it.
      // Dropping it from the capture would destroy the collector at the end of this block and
      // leave the tool with a dangling pointer.
      t.run = [comments, collector_of_comments](const Ctx& ctx, const llm::GatewayTools&, std::string_view,
                                                std::string_view args) { return comments->run(ctx, args); };
    }
    if (std::string_view(row.tool) == browser::kMessengerToolName && messenger) {
      t.tool = {std::string(browser::kMessengerToolName), std::string(browser::kMessengerToolDesc),
                browser::messengerToolSchema()};
      t.run = [messenger](const Ctx& ctx, const llm::GatewayTools&, std::string_view sid, std::string_view args) {
        return messenger->tool(ctx, sid, args);
      };
      // While the browser is away a session with an auto-reply running can
      // still stop it or ask how it does.
      t.offered_to = [st, key, messenger](std::string_view sid) {
        // An addition to the common availability test, not a replacement. It still requires the
        // package, then a snapshot for this very session, so other sessions are not offered the
        // tool this way.
        return browser::browserPackageInstalled(st, key) && messenger->snapshot(sid).has_value();
      };
    }
    // post_download is a callable that may be empty; the check keeps an empty one from being
    // captured and called later.
    if (std::string_view(row.tool) == browser::kFacebookPostToolName && post_download) {
      t.tool = {std::string(browser::kFacebookPostToolName), std::string(browser::kFacebookPostToolDesc),
                browser::facebookPostToolSchema()};
      t.run = [hub, post_download](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return browser::toolFacebookPost(ctx, *hub, args, post_download);
      };
    }
    if (std::string_view(row.tool) == browser::kVnExpressArticleToolName) {
      t.tool = {std::string(browser::kVnExpressArticleToolName), std::string(browser::kVnExpressArticleToolDesc),
                std::string(browser::kVnExpressArticleToolSchema)};
      // Two contexts go along: ctx belongs to this call, daemon_ctx to the daemon and is captured
      // by copy. Keep their order, as both have the same type and a swap would compile.
      t.run = [hub, daemon_ctx](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return browser::toolVnExpressArticle(ctx, daemon_ctx, *hub, args);
      };
    }
    if (std::string_view(row.tool) == browser::kVnExpressTopToolName) {
      t.tool = {std::string(browser::kVnExpressTopToolName), std::string(browser::kVnExpressTopToolDesc),
                browser::vnExpressTopToolSchema()};
      t.run = [hub, daemon_ctx](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return browser::toolVnExpressTop(ctx, daemon_ctx, *hub, args);
      };
    }
    if (needs_gemini) {
      t.tool = {std::string(browser::kGeminiToolName), std::string(browser::kGeminiToolDesc),
                std::string(browser::kGeminiToolSchema)};
      // Captures the shared pointer itself, so the automation object lives as long as the tool.
      // The bare pointer handed on can be null only when the test above already reports the tool
      // unavailable.
      t.run = [hub, daemon_ctx, gemini](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return browser::toolGeminiQuestion(ctx, daemon_ctx, *hub, gemini.get(), args);
      };
    }
    if (std::string_view(row.tool) == browser::kMetaToolName) {
      t.tool = {std::string(browser::kMetaToolName), std::string(browser::kMetaToolDesc), browser::metaToolSchema()};
      t.run = [hub](const Ctx& ctx, const llm::GatewayTools&, std::string_view, std::string_view args) {
        return browser::toolMetaPrompt(ctx, *hub, args);
      };
    }
    if (std::string_view(row.tool) == browser::kLumoraToolName) {
      t.tool = {std::string(browser::kLumoraToolName), std::string(browser::kLumoraToolDesc),
                std::string(browser::kLumoraToolSchema)};
      // home is copied because the parameter is a reference that may be gone by the time the tool
      // runs.
      t.run = [home](const Ctx& ctx, const llm::GatewayTools& tools, std::string_view sid, std::string_view args) {
        // Fetched on each call, since its functions are moved into doors just below and engine is
        // spent afterwards. The workspace door refers to tools by reference, so doors must not be
        // kept beyond this call.
        factory::LumoraDoors engine = factory::lumoraDoors();
        browser::LumoraToolDoors doors{home,
                                       [&tools](std::string_view s) { return tools.workspaceForSession(s); },
                                       llm::workspacePath,
                                       std::move(engine.ready),
                                       std::move(engine.ensure),
                                       std::move(engine.script),
                                       std::move(engine.render)};
        return browser::toolLumora(ctx, doors, sid, args);
      };
    }
    // Every row is added, in table order, whether or not its package is installed, so the list
    // always has nine entries; the closures decide later what can be used.
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tv::daemon
