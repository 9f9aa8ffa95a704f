// Where each session's first prompt stands, with its words: read by the
// session listing from memory, and kept in the store (store/first_prompts.h)
// as well, so that one held at the agent's start-up dialog outlives a daemon
// restart and one that was not typed can be given back to the person.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tv::store {
class Store;
}

namespace tv::session {

// The states, as the session's row shows them.
inline constexpr std::string_view kFirstPromptWaiting = "waiting";
inline constexpr std::string_view kFirstPromptHeld = "held";  // at a start-up dialog
inline constexpr std::string_view kFirstPromptSent = "sent";
inline constexpr std::string_view kFirstPromptLost = "lost";

struct FirstPromptNote {
  std::string state, note, text;
  // Waiting or held: still to be typed.
  bool pending() const { return state == kFirstPromptWaiting || state == kFirstPromptHeld; }
};

class FirstPromptBook {
 public:
  // Starts with what the store kept (`st` may be null: memory only). A store
  // that cannot be read is logged and the book starts empty.
  FirstPromptBook(store::Store* st, std::shared_ptr<Logger> logger);

  // Replaces the session's entry; a store that refuses it is logged (the
  // listing reads memory all the same).
  void note(std::string_view sid, std::string_view state, std::string_view note, std::string_view text);
  // Empty when the session has none.
  FirstPromptNote noteFor(std::string_view sid) const;
  // The sessions whose first prompt is still to be typed, by id.
  std::vector<std::pair<std::string, FirstPromptNote>> pending() const;
  // At a launch of the id: a fresh session has none; a relaunch under the id
  // keeps one still to be typed (a restart holds it again) and drops the rest.
  void atLaunch(std::string_view sid, bool relaunch);

 private:
  void forgetLocked(std::string_view sid);

  store::Store* st_;
  std::shared_ptr<Logger> logger_;
  mutable std::mutex mu_;  // guards notes_ and the store writes, so the store keeps the last one
  std::map<std::string, FirstPromptNote, std::less<>> notes_;
};

}  // namespace tv::session
