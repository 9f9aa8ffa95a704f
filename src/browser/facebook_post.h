// The agent's Facebook post tool: one confirmed text post, with up to ten
// pictures from public addresses, on the owner's own profile. The pictures
// are downloaded first (through `download`, which the daemon gives: the
// gateway's public-address fetcher), then a new tab on the profile walks the
// composer through the stages the extension's facebook_post_target finds and
// marks. Every downloaded file is removed on every way out of the call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "browser/hub.h"

namespace tv::browser {

inline constexpr std::string_view kFacebookPostToolName = "facebook_post";
inline constexpr std::string_view kFacebookPostMarker = "[data-tellvane-facebook-post='1']";
extern const std::string_view kFacebookPostToolDesc;
std::string facebookPostToolSchema();

// A downloaded picture: its file and what removes it.
struct FacebookPostImage {
  std::string path;
  std::function<void()> cleanup;
};
using FacebookPostDownload = std::function<Result<FacebookPostImage>(const Ctx& ctx, const std::string& url)>;

// The call's arguments after the steps that need no network or browser.
struct FacebookPostArgs {
  std::string content;  // untrimmed
  std::vector<std::string> images;
  std::chrono::seconds timeout{60};
};
Result<FacebookPostArgs> settleFacebookPostArgs(std::string_view raw);

// Runs the agent's call; `stage_tick` is the pace of the stage polls.
Result<std::string> toolFacebookPost(const Ctx& ctx, BridgeHub& hub, std::string_view args,
                                     const FacebookPostDownload& download,
                                     std::chrono::milliseconds stage_tick = std::chrono::milliseconds(1000));

}  // namespace tv::browser
