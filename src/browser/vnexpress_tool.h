// The agent's two read-only VnExpress tools: one article with its comments
// after expanding their threads, and the most-commented articles of the home
// page or one section. Each call reads in a background tab it opens and
// closes itself; the page reading is the extension's (its vnexpress_*
// actions).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/hub.h"

namespace tv::browser {

// The home page's address; an address is on the site when, trimmed and
// lower-cased, it begins with it.
inline constexpr std::string_view kVnExpressSite = "https://vnexpress.net/";
bool onVnExpressSite(std::string_view url);

inline constexpr std::string_view kVnExpressArticleToolName = "vnexpress_article";
inline constexpr std::string_view kVnExpressTopToolName = "vnexpress_top";
extern const std::string_view kVnExpressArticleToolDesc;
extern const std::string_view kVnExpressArticleToolSchema;
extern const std::string_view kVnExpressTopToolDesc;
std::string vnExpressTopToolSchema();

// `closer` is the context the tab is closed under on every way out (the
// daemon's: the caller's may have ended), bounded by a few seconds there.
Result<std::string> toolVnExpressArticle(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, std::string_view args);
Result<std::string> toolVnExpressTop(const Ctx& ctx, const Ctx& closer, BridgeHub& hub, std::string_view args);

}  // namespace tv::browser
