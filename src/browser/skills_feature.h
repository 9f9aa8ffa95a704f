// The browser skills' routes: the eight package switches (GET and PUT of
// /<package>/package, one settings key each), the skill hook
// POST /hooks/browser/tool/{sid}, through which an agent calls an installed
// skill's tool with its own hook capability, and the Gemini tool's split
// wait page. The tools themselves run in the
// gateway's tool runner, reached through a callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "browser/gemini_tool.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "http/request.h"
#include "ipc/codec.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Registry;
}

namespace tv::browser {

// The skill hook's body limit.
inline constexpr std::size_t kSkillHookBodyLimit = 131072;
// A package switch's body limit.
inline constexpr std::size_t kPackageBodyLimit = 8192;
// The call id the hook gives the runner.
inline constexpr std::string_view kSkillHookCallID = "browser-hook";

// What the tool runner gave for one call: its text, and whether it failed.
struct SkillToolOutcome {
  std::string text;
  bool failed = false;
};
using SkillToolRunner = std::function<SkillToolOutcome(const Ctx& ctx, std::string_view sid, std::string_view call_id,
                                                       std::string_view tool, std::string_view args)>;

// The request and reply body of every package switch.
struct FacebookCollectorPackageState {
  bool installed = false;
};

// One package switch.
struct BrowserPackage {
  const char* handler;
  const char* path;
  const char* setting_key;
  const char* bad_request;  // the 400 text
  const char* unavailable;  // the 503 text
};
// The eight switches, in route order.
const std::vector<BrowserPackage>& browserPackages();

struct BrowserSkillsDeps {
  store::Store* store = nullptr;  // absent: every switch answers 503
  std::shared_ptr<session::Registry> reg;
  std::shared_ptr<Logger> log;
  SkillToolRunner run_tool;  // empty: every admitted call fails
  // The Gemini tool's split grants, whose wait page is served here.
  std::shared_ptr<GeminiAutomation> gemini;
};

class BrowserSkillsFeature final : public http::Feature {
 public:
  explicit BrowserSkillsFeature(BrowserSkillsDeps deps);

  std::string_view name() const override { return "browser-skills"; }
  Error routes(http::Routes& routes) override;

  // The switch of `p` (the Facebook Collector's with its own three rules).
  void handlePackage(const BrowserPackage& p, http::ResponseWriter& w, http::Request& r);
  Error handleBrowserSkillHook(http::Exchange& ex);

 private:
  BrowserSkillsDeps deps_;
};

}  // namespace tv::browser

namespace tv::ipc {
template <>
const RecordDesc& describe<browser::FacebookCollectorPackageState>();
}  // namespace tv::ipc
