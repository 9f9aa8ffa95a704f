// The first prompts of spawned sessions, one row per session: where each
// stands and its words, kept so that one held at the agent's start-up dialog
// outlives a daemon restart and one that was not typed can be given back.
// The row goes with its session's row (Sessions::DeleteSession).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::store {

class Store;

struct FirstPrompt {
  std::string sid;
  std::string state;  // "waiting", "held", "sent" or "lost" (session/first_prompt_book.h)
  std::string note;   // what that means for the person
  std::string text;   // the words given at the spawn
};

class FirstPrompts {
 public:
  explicit FirstPrompts(Store& st) : st_(st) {}

  // Inserts or replaces the session's row. Error: "write first prompt %s: %w".
  Error Put(const FirstPrompt& fp);
  // Every row, by session id. Error: "read first prompts: %w".
  Result<std::vector<FirstPrompt>> All();
  // Removes the session's row; none is no error. Error: "forget first prompt %s: %w".
  Error Forget(std::string_view sid);

 private:
  Store& st_;
};

}  // namespace tv::store
