// The built-in agent's generic browser tool and the two helpers the web
// tools are built on. The tool forwards one extension action with its
// arguments under a time-out chosen by the action and answers the
// extension's data as text; bridgeJSON runs one action with encoded
// arguments and a decoded answer; geminiJS evaluates one page expression in
// a tab through the action "js".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "browser/hub.h"

namespace tv::browser {

inline constexpr std::string_view kBrowserBridgeToolName = "browser_bridge";
extern const std::string_view kBrowserBridgeToolDesc;
extern const std::string_view kBrowserBridgeToolSchema;

// The prefix of a refused file of `upload` or `paste`.
inline constexpr std::string_view kBrowserUploadRefusal = "browser_bridge chỉ tải lên tệp trong Project: ";

// 60 s for the screenshots, 300 s to start and stop a recording, 15 s for
// every other action.
std::chrono::seconds browserBridgeTimeout(std::string_view action);

// The absolute path of a file of the calling session's project, or why the
// path is refused.
using ProjectFile = std::function<Result<std::string>(std::string_view path)>;

// Runs the agent's call: `args` is the raw JSON {action, args}. The files of
// `upload` and `paste` go out as absolute paths of `project_file`; a refused
// one stops the call before the browser is asked.
Result<std::string> toolBrowserBridge(const Ctx& ctx, BridgeHub& hub, std::string_view args,
                                      const ProjectFile& project_file);

// Runs `action` with `args` encoded under the caller's context. With `dest`
// the answer's data is decoded into it (an answer without data fails).
Error bridgeJSON(const Ctx& ctx, BridgeHub& hub, std::string_view action, const nlohmann::json& args,
                 nlohmann::json* dest = nullptr);

// Evaluates `expression` in tab `tab_id`. With `dest`: an answer without
// `value` fails with "Gemini JavaScript returned no value"; a null `value`
// leaves `dest` as it was.
Error geminiJS(const Ctx& ctx, BridgeHub& hub, int64_t tab_id, std::string_view expression,
               nlohmann::json* dest = nullptr);

// Runs `poll` at once and then on every tick of `tick` until it reports done
// (true). A failing poll ends the wait with its error; when `limit` passes
// first the error is `timed_out`, when `ctx` ends first the context's own.
Error pollEvery(const Ctx& ctx, std::chrono::milliseconds tick, std::chrono::milliseconds limit,
                const std::string& timed_out, const std::function<Result<bool>()>& poll);

// The list of tabs (`list_tabs`): each tab's id, url and active flag, in
// the browser's order.
struct BrowserTab {
  int64_t id = 0;
  std::string url;
  bool active = false;
};
Result<std::vector<BrowserTab>> listBrowserTabs(const Ctx& ctx, BridgeHub& hub);
// Opens a new active tab on `url` (`tab_new`); the answer's `tab.id`, 0 when
// it has none.
Result<int64_t> openActiveTab(const Ctx& ctx, BridgeHub& hub, const std::string& url);

// A web tool's arguments: one JSON object (null reads as none). Each reader
// leaves its value alone when the field is absent or null, and a field of
// another type fails with "tham số <tool> không đọc được: ...".
class ToolArgs {
 public:
  static Result<ToolArgs> parse(std::string_view tool, std::string_view raw);
  Error text(const char* name, std::string& out) const;
  Error flag(const char* name, bool& out) const;
  Error flag(const char* name, std::optional<bool>& out) const;
  Error integer(const char* name, std::optional<int64_t>& out) const;
  Error number(const char* name, std::optional<double>& out) const;
  Error texts(const char* name, std::vector<std::string>& out) const;
  // The field's value for a reader of its own, null when absent or null, and
  // the error that reader gives a value of the wrong type.
  const nlohmann::json* raw(const char* name) const { return field(name); }
  Error unreadable(const char* name, const nlohmann::json& v, const char* type) const { return wrongType(name, v, type); }

 private:
  ToolArgs(std::string tool, nlohmann::json doc) : tool_(std::move(tool)), doc_(std::move(doc)) {}
  // The field's value, or null when it is absent or null.
  const nlohmann::json* field(const char* name) const;
  Error wrongType(const char* name, const nlohmann::json& v, const char* type) const;
  std::string tool_;
  nlohmann::json doc_;
};

}  // namespace tv::browser
