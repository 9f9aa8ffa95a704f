// Prompt rules: what of a session's prompt tuning goes around each prompt
// the agent receives (the whole prefix and suffix every time, only every
// n-th prompt, or numbered rules spelled out when new or due and otherwise
// only pointed to), planned before the prompt is typed and committed once it
// was delivered, so a prompt that never reached the agent does not count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/projects.h"

namespace tv::session {

// What is actually put around a prompt (empty texts: nothing).
struct PromptInjection {
  std::string prefix;
  std::string suffix;
  int64_t remind_every = 0;
  bool smart = false;

  bool empty() const { return prefix.empty() && suffix.empty(); }
  // The prefix and a blank line (when there is a prefix), the prompt as it is,
  // then a blank line and the suffix (when there is one).
  std::string wrap(std::string_view prompt) const;
  bool operator==(const PromptInjection&) const = default;
};

// What a stored tuning puts around prompts: the texts whose switches are on,
// trimmed; period and smart flag copied.
PromptInjection injectionOf(const store::PromptTuning& t);

// The plan for one prompt, made before it is submitted and committed after.
struct InjectionPlan {
  std::string text;      // what to submit
  std::string before;    // what goes before the prompt in `text` (without the blank line)
  std::string after;     // what goes after it (without the blank line)
  bool tracked = false;  // counts toward the reminder period
  bool smart = false;
  bool full = false;     // carries the full texts
  uint64_t prefix_gen = 0;
  uint64_t suffix_gen = 0;
};

// The prefix part (when not empty), the prompt (always) and the suffix part
// (when not empty), joined by blank lines.
std::string wrapPromptParts(std::string_view prefix, std::string_view prompt, std::string_view suffix);

// The reminder bookkeeping of one live session, in memory only. Not
// thread-safe: the session guards it with its own lock.
class PromptReminder {
 public:
  // Draws rule ids; returns nullopt when the random source fails. Replaceable
  // for tests.
  using IdSource = std::function<std::optional<std::string>()>;

  PromptReminder();
  explicit PromptReminder(IdSource ids) : ids_(std::move(ids)) {}

  // Updates the rules for the injection's texts and returns what to submit.
  InjectionPlan plan(const PromptInjection& inj, std::string_view prompt);
  // Records a prompt that was handed to the agent.
  void commit(const InjectionPlan& plan);

  const std::string& prefixRuleID() const { return prefix_.id; }
  const std::string& suffixRuleID() const { return suffix_.id; }

 private:
  struct Rule {
    std::string text;
    std::string id;  // five letters or digits
    uint64_t gen = 0;
    bool introduced = false;
  };
  // Returns whether the rule's text changed.
  bool update(Rule& rule, const std::string& text, const Rule& other);
  std::string newID(const Rule& rule, const Rule& other);

  IdSource ids_;
  Rule prefix_;
  Rule suffix_;
  int64_t tracked_ = 0;
  int64_t at_last_full_ = 0;
  bool had_full_ = false;
};

}  // namespace tv::session
