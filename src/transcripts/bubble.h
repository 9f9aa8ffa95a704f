// The bubble view, GET /sessions/{sid}/bubble: a session's conversation as
// question-and-answer turns read from the agent's own transcript or
// database (never from the terminal screen), with whether the agent is busy
// or waits for input. Every request reads the agent's data afresh from the
// start and keeps the last 40 turns. It lives beside the transcript
// material readers it is built on; the gateway agent's chat file comes from
// the gateway as a callback.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "transcripts/material.h"
#include "transcripts/wire.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::transcripts {

// The turns kept in a bubble view.
inline constexpr size_t kBubbleTurns = 40;

// One stored message of the gateway agent's chat file.
struct BubbleChatMessage {
  std::string role;
  std::string content;
};
// The messages of a session's chat file; nothing when it cannot be read.
using ChatFileReader = std::function<std::optional<std::vector<BubbleChatMessage>>(const std::string& sid)>;

// Where the readers find the agents' data; empty fields mean the defaults
// of session/agent_data.h.
struct BubbleSources {
  ChatFileReader chat_file;
  std::map<std::string, agent::Profile> profiles;  // the conversation-id shapes
};

// Material turns into bubble turns: a prompt opens a turn, answers join the
// current one after a blank line (one before any prompt opens a turn of its
// own); with a limit above 0 only the last `limit` turns are kept.
std::vector<SessionBubbleTurn> pairBubbleTurns(const std::vector<MemTurn>& turns, size_t limit);

// The readers, each nothing when the data is not there or cannot be read.
std::optional<MemMaterial> readCodexBubbleMaterial(const std::string& path, const std::string& conv);
std::optional<MemMaterial> readOpenCodeBubbleMaterial(const std::string& dbPath, const std::string& conv);
std::optional<MemMaterial> readHermesBubbleMaterial(const std::string& dbPath, const std::string& conv);
std::optional<MemMaterial> readYarrowgateBubbleMaterial(const ChatFileReader& read, const std::string& sid);
// Whether a user message's text is context Codex generated itself.
bool codexLegacyGeneratedContext(std::string_view text);

// The bubble of a stored session.
SessionBubble sessionBubble(const store::Session& s, const BubbleSources& src);

class BubbleFeature final : public http::Feature {
 public:
  BubbleFeature(store::Store& st, BubbleSources src);

  std::string_view name() const override { return "bubble"; }
  Error routes(http::Routes& routes) override;

  Error handleSessionBubble(http::Exchange& ex);

 private:
  store::Store& st_;
  BubbleSources src_;
};

}  // namespace tv::transcripts
