/*
 * Serves the package switches and the skill hook over HTTP, and the Gemini wait page when that
 * part is supplied. A PUT on a switch stores "true" or "false" under the row's settings key; the
 * hook later asks browserSkillForTool whether the named tool belongs to an installed skill before
 * passing the call to the runner. One handler serves the whole switch table, driven by the row it
 * is given. The handlers keep no state of their own beyond the injected dependencies.
 */
#include "browser/skills_feature.h"

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/json.h"
#include "base/text.h"
#include "browser/feature.h"
#include "browser/skills.h"
#include "http/handler.h"
#include "http/routes.h"
#include "session/hook_auth.h"
#include "session/registry.h"
#include "store/settings.h"

namespace tv::browser {

// The hook's body: the tool's name; `args` is taken out raw before the rest
// meets the codec.
struct SkillHookRequest {
  std::string tool;
};

}  // namespace tv::browser

namespace tv::ipc {

// Ties the C++ field to its JSON name for the codec. The descriptor is a function-local static,
// built on first use, so the returned reference stays valid afterwards.
template <>
const RecordDesc& describe<browser::SkillHookRequest>() {
  using R = browser::SkillHookRequest;
  static const RecordDesc d("browserSkillHookRequest", {field<&R::tool>("tool")});
  return d;
}

// Used in both directions: decoding a PUT body and encoding the reply.
template <>
const RecordDesc& describe<browser::FacebookCollectorPackageState>() {
  using R = browser::FacebookCollectorPackageState;
  static const RecordDesc d("facebookCollectorPackageState", {field<&R::installed>("installed")});
  return d;
}

}  // namespace tv::ipc

namespace tv::browser {

namespace {

// Must equal the handler name in the collector's table row; handlePackage compares the two, and a
// mismatch would quietly give the collector the ordinary rules.
constexpr std::string_view kCollectorHandler = "handleFacebookCollectorPackage";
constexpr std::string_view kHookBadRequest = "Browser Bridge request không hợp lệ";
constexpr std::string_view kHookNotInstalled = "Browser Bridge tool chưa được cài cho TellVane session này";

// Go's strconv.ParseBool, true side: what the collector's switch reads as on.
bool packageLenientTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The hook body decoded: the trimmed tool and the raw arguments ("" when
// absent). A refusal is the hook's 400 text.
Result<std::pair<std::string, std::string>> decodeSkillHookBody(std::string_view body) {
  auto refused = [](const Error& e) { return fail(http::clientError(400, fmt::format("{}: {}", kHookBadRequest, e.message()))); };
  // The strict parse comes first so that trailing data can be told apart from broken JSON; the
  // latter is refused at once with the parser's message.
  auto parsed = parseJSONStrict(body);
  bool trailing = false;
  if (!parsed && parsed.error().is(ErrJSONTrailingData)) {
    // The first value still decodes before what follows it is refused.
    trailing = true;
    parsed = parseJSONLenient(body);
  }
  if (!parsed) return refused(parsed.error());
  nlohmann::ordered_json doc = std::move(*parsed);
  std::string args;
  if (doc.is_object()) {
    // Keys match exactly, else without regard to ASCII case, as the codec's.
    for (auto it = doc.begin(); it != doc.end();) {
      // Erasing yields the next position, so the iterator advances by itself only in the other
      // branch. If several spellings such as "args" and "ARGS" are present, the last one wins and
      // none of them reaches the codec.
      if (equalFoldASCII(it.key(), "args")) {
        args = encodeJSON(it.value());
        it = doc.erase(it);
      } else {
        ++it;
      }
    }
  }
  SkillHookRequest req;
  if (Error e = ipc::decodeInto(doc, req, ipc::DecodeMode::kStrict); !e.ok()) return refused(e);
  // Reached only when the first value decoded properly, so {"tool":"lumora"} {} gets the bare
  // refusal text, while an error inside the first value is reported with its own detail.
  if (trailing) return fail(http::clientError(400, std::string(kHookBadRequest)));
  return std::pair{trimmed(req.tool), std::move(args)};
}

}  // namespace

// The rows are static because the route handlers keep references to them after routes() has
// returned.
const std::vector<BrowserPackage>& browserPackages() {
  static const std::vector<BrowserPackage> rows = {
      {"handleFacebookCollectorPackage", "/facebook-collector/package", "facebook.collector.installed",
       "invalid Facebook Collector package request", "Facebook Collector is unavailable"},
      {"handleFacebookCommentsPackage", "/facebook-comments/package", "facebook.comments.installed",
       "invalid Facebook Comments package request", "Facebook Comments is unavailable"},
      {"handleVnExpressPackage", "/vnexpress/package", "vnexpress.comments.installed",
       "invalid VnExpress package request", "VnExpress package is unavailable"},
      {"handleGeminiPackage", "/gemini/package", "gemini.question.installed", "invalid Gemini package request",
       "Gemini package is unavailable"},
      {"handleLumoraPackage", "/lumora/package", "video.lumora.installed", "invalid Lumora package request",
       "Lumora package is unavailable"},
      {"handleMetaPromptPackage", "/meta-prompt/package", "meta.prompt.installed", "invalid META.ai package request",
       "META.ai package is unavailable"},
      {"handleFacebookPostPackage", "/facebook-post/package", "facebook.post.installed",
       "invalid Facebook Post package request", "Facebook Post package is unavailable"},
      {"handleFacebookMessengerPackage", "/facebook-messenger/package", "facebook.messenger.installed",
       "invalid Facebook Messenger package request", "Facebook Messenger package is unavailable"},
  };
  return rows;
}

// The registry and the runner are required here because the hook uses both without a later null
// test. The store and the Gemini part may be absent, and a missing logger is replaced by one that
// discards.
BrowserSkillsFeature::BrowserSkillsFeature(BrowserSkillsDeps deps) : deps_(std::move(deps)) {
  TV_CHECK(deps_.reg && deps_.run_tool);
  if (!deps_.log) deps_.log = Logger::discard();
}

Error BrowserSkillsFeature::routes(http::Routes& routes) {
  std::vector<Error> errs;
  // Registers two routes per row, the method's trailing space separating it from the path. The
  // lambda holds `this`, so the feature must outlive the route table.
  for (const BrowserPackage& p : browserPackages())
    for (const char* method : {"GET ", "PUT "})
      errs.push_back(routes.addRaw(std::string(method) + p.path, p.handler,
                                   [this, &p](http::ResponseWriter& w, http::Request& r) { handlePackage(p, w, r); }));
  errs.push_back(routes.add("POST /hooks/browser/tool/{sid}", "handleBrowserSkillHook", this,
                            &BrowserSkillsFeature::handleBrowserSkillHook));
  // Without the Gemini part the wait page is not registered at all.
  if (deps_.gemini)
    errs.push_back(routes.add("GET /browser-automation/gemini/wait/{token}", "handleGeminiSplitWait",
                              deps_.gemini.get(), &GeminiAutomation::handleGeminiSplitWait));
  // Errors are gathered rather than returned early, so one refused route does not keep the rest
  // from being tried.
  return Error::join(errs);
}

void BrowserSkillsFeature::handlePackage(const BrowserPackage& p, http::ResponseWriter& w, http::Request& r) {
  // The collector differs in three ways: prefixed storage errors, a wider set of stored values
  // read as on, and strict decoding of the PUT body.
  const bool collector = p.handler == kCollectorHandler;
  const std::string read_prefix = collector ? "read Facebook Collector package: " : "";
  const std::string save_prefix = collector ? "save Facebook Collector package: " : "";
  // Tested before the method, so without a store even an unsupported method gets 503.
  if (!deps_.store) {
    http::writePlainError(w, 503, p.unavailable);
    return;
  }
  store::Settings settings(*deps_.store);
  if (r.method == "GET") {
    auto v = settings.Setting(p.setting_key, "false");
    if (!v) {
      http::writePlainError(w, 500, read_prefix + v.error().message());
      return;
    }
    bool on = collector ? packageLenientTrue(*v) : *v == "true";
    writeBrowserBridgeJSON(w, 200, ipc::toJSON(FacebookCollectorPackageState{on}));
    return;
  }
  if (r.method != "PUT") {
    w.header().set("Allow", "GET, PUT");
    http::writePlainError(w, 405, "method not allowed");
    return;
  }
  FacebookCollectorPackageState req;
  // An unreadable or oversized body, broken JSON, a non-object and a codec refusal all end as
  // false, and so share the row's single 400 text.
  auto decoded = [&]() {
    auto body = r.readBody(kPackageBodyLimit);
    if (!body) return false;
    // One JSON value is read; what follows it is not looked at.
    auto doc = parseJSONLenient(*body);
    return doc && doc->is_object() &&
           ipc::decodeInto(*doc, req, collector ? ipc::DecodeMode::kStrict : ipc::DecodeMode::kLenient).ok();
  };
  if (!decoded()) {
    http::writePlainError(w, 400, p.bad_request);
    return;
  }
  // Writes the exact word that browserPackageInstalled compares with, so the skill counts as
  // installed from the next lookup.
  if (Error e = settings.SetSetting(p.setting_key, req.installed ? "true" : "false"); !e.ok()) {
    http::writePlainError(w, 500, save_prefix + e.message());
    return;
  }
  writeBrowserBridgeJSON(w, 200, ipc::toJSON(FacebookCollectorPackageState{req.installed}));
}

// The caller is authenticated before the body is read, and the tool is checked before the runner
// is called, so a refused request starts nothing.
Error BrowserSkillsFeature::handleBrowserSkillHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *deps_.reg, "Browser Bridge");
  if (!caller) return caller.error();
  auto body = ex.readBody(kSkillHookBodyLimit);
  if (!body) return http::clientError(400, fmt::format("{}: {}", kHookBadRequest, body.error().message()));
  auto req = decodeSkillHookBody(*body);
  if (!req) return req.error();
  auto& [tool, args] = *req;
  // An unknown or empty tool name and a missing store end here too, since the lookup then finds no
  // row.
  if (!browserSkillForTool(deps_.store, tool)) return http::clientError(409, std::string(kHookNotInstalled));
  // Absent arguments become an empty object. An explicit null arrives as JSON text, not as "", and
  // is passed on as it is.
  if (args.empty()) args = "{}";
  // The request's own context: a caller that hangs up cancels the tool.
  SkillToolOutcome out = deps_.run_tool(ex.ctx(), caller->sid, kSkillHookCallID, tool, args);
  if (out.failed) return http::clientError(400, out.text);
  // The parse is only a test: the runner's text is sent unchanged, keeping its key order and
  // number spelling. Text that is not one strict JSON value goes out as plain text.
  if (parseJSONStrict(out.text)) {
    ex.beginStream("application/json; charset=utf-8");
    // The reply has already begun, so a failed write can no longer become an error answer.
    if (Error e = ex.write(out.text); !e.ok()) return Error();  // the caller is gone
    (void)ex.flush();
    return Error();
  }
  ex.writeText(out.text);
  return Error();
}

}  // namespace tv::browser
