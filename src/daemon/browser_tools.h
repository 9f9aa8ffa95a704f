// The browser tools the built-in agent is offered, as rows of the gateway's
// package tools: each drives the paired browser through the one hub.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "browser/facebook_post.h"
#include "browser/gemini_tool.h"
#include "browser/hub.h"
#include "llm/tools.h"

namespace tv::store {
class Store;
}
namespace tv::browser {
class FacebookCollectorFeature;
class FacebookMessenger;
}

namespace tv::daemon {

// "browser_bridge": offered while the extension's link is up and run with no
// second check; the files it uploads are files of the calling session's
// project.
llm::PackageTool browserBridgePackageTool(std::shared_ptr<browser::BridgeHub> hub);

// The rows of the browser skills' tools, in the order they are offered, each
// with its availability (its package switch reading exactly "true" and,
// but for Lumora, a live link) and its not-ready text. A row gets its run
// function with its tool; until then it is neither offered nor run. The
// Messenger tool's "stop_auto" and "auto_status" need its switch alone, and
// with its switch on it is offered to a session that has an auto-reply
// running, the link up or not.
// Lumora's engine works under the daemon's folder `home`; the VnExpress
// tools close their tabs, and the Gemini tool gives the front back, under
// `daemon_ctx`; `gemini` holds the Gemini tool's split grants (absent: the
// tool is not offered); the group-post collector's tool starts its jobs
// through `collector` (absent: the row is not run); the Messenger tool runs
// in `messenger` and the post tool downloads its pictures through
// `post_download` (each absent: its row is not run).
std::vector<llm::PackageTool> browserSkillPackageTools(store::Store* st, std::shared_ptr<browser::BridgeHub> hub,
                                                       const std::string& home, Ctx daemon_ctx,
                                                       std::shared_ptr<browser::GeminiAutomation> gemini = nullptr,
                                                       browser::FacebookCollectorFeature* collector = nullptr,
                                                       browser::FacebookMessenger* messenger = nullptr,
                                                       browser::FacebookPostDownload post_download = nullptr);

}  // namespace tv::daemon
