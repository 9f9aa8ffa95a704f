// The agent's META.ai tool: one prompt typed into the META.ai web app in the
// user's signed-in browser (English interface), and the answer the page
// shows once it has stopped changing, with the addresses of its images.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/hub.h"

namespace tv::browser {

inline constexpr std::string_view kMetaOrigin = "https://www.meta.ai";
inline constexpr std::string_view kMetaHome = "https://www.meta.ai/";
inline constexpr std::string_view kMetaDomain = "www.meta.ai";
inline constexpr std::string_view kMetaToolName = "meta_ai";
extern const std::string_view kMetaToolDesc;
std::string metaToolSchema();

// The call's settled arguments: the prompt as given, the new-chat choice
// (unset when neither name gave it) and the answer wait's limit.
struct MetaPromptArgs {
  std::string prompt;
  std::optional<bool> chat_new;
  std::chrono::seconds limit{120};
};
Result<MetaPromptArgs> settleMetaPromptArgs(std::string_view args);

// Runs the agent's call; `tick` is the pace of the answer's readings.
Result<std::string> toolMetaPrompt(const Ctx& ctx, BridgeHub& hub, std::string_view args,
                                   std::chrono::milliseconds tick = std::chrono::milliseconds(2000));

}  // namespace tv::browser
