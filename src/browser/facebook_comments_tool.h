// The agent tool facebook_comments: collects every comment of one Facebook
// post, named by a post or share link, a video or reel link, a post id or a
// feedback id, in the operator's Facebook tab, and answers the post's run
// record. A link that does not carry the post id is opened in a background
// tab until the page's address shows it; the tool closes that tab itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/facebook_collector_feature.h"
#include "browser/facebook_comments.h"
#include "browser/hub.h"

namespace tv::store {
class Store;
}

namespace tv::browser {

inline constexpr std::string_view kFacebookCommentsToolName = "facebook_comments";
inline constexpr std::string_view kFacebookCommentsPackageKey = "facebook.comments.installed";
extern const std::string_view kFacebookCommentsToolDesc;
extern const std::string_view kFacebookCommentsToolSchema;
// The two tab address prefixes a Facebook tab begins with.
inline constexpr std::string_view kFacebookCommentsTabPrefixes[] = {"https://facebook.com/",
                                                                    "https://www.facebook.com/"};
inline constexpr std::chrono::milliseconds kFacebookCommentsResolveLimit{20000};
inline constexpr std::chrono::milliseconds kFacebookCommentsResolveTick{1000};
inline constexpr std::chrono::seconds kFacebookCommentsCloseLimit{5};

struct FacebookCommentsToolDeps {
  store::Store* store = nullptr;
  BridgeInvoke invoke;                // absent: the bridge is unavailable
  std::function<bool()> connected;    // the link is up
  FacebookCommentsCollector* collector = nullptr;
  Ctx closer;                         // the daemon's: a background tab is closed under it
  std::chrono::milliseconds resolve_limit = kFacebookCommentsResolveLimit;
  std::chrono::milliseconds resolve_tick = kFacebookCommentsResolveTick;
};

// A post id learnt for a target, with the background tab it was read in (0:
// none) and the closing of that tab, to run once when done with it.
struct FacebookCommentsResolution {
  std::string post_id;
  int64_t tab_id = 0;
  std::function<void()> cleanup;
};

class FacebookCommentsTool {
 public:
  explicit FacebookCommentsTool(FacebookCommentsToolDeps deps) : deps_(std::move(deps)) {}

  // The store and the collector exist, the link is up and the package is installed.
  bool available() const;
  // Runs one call; the answer is the post's run record as JSON text.
  Result<std::string> run(const Ctx& ctx, std::string_view args);
  // The open Facebook tabs in the extension's order, as listed.
  Result<std::vector<FacebookCollectorTab>> tabs(const Ctx& ctx);
  Result<FacebookCommentsResolution> resolve(const Ctx& ctx, std::string_view kind, std::string_view value);

 private:
  void closeTab(int64_t tab_id);
  Result<std::string> collect(const Ctx& ctx, int64_t tab_id, int64_t background_tab, int64_t wanted_tab,
                              const std::string& post_id);

  FacebookCommentsToolDeps deps_;
};

}  // namespace tv::browser
