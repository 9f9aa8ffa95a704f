/*
 * Decides what goes around a session's prompts: the full prefix and suffix, short pointers to
 * numbered rules, or nothing. injectionOf reads the settings, plan brings the two stored rules up
 * to date and builds an InjectionPlan, and commit takes that same plan back and advances the
 * reminder counters. A plan that is never committed leaves those counters where they were.
 * Generation numbers link the two calls, so a late commit cannot vouch for a rule text that has
 * changed since.
 */
#include "session/prompt_rules.h"

#include <openssl/rand.h>

#include "base/text.h"

namespace tv::session {

namespace {

constexpr std::string_view kPromptRuleAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A failed RAND_bytes drops the partly built id. Byte 251 gives 251 % 36 = 35, the character '9';
// bytes 252 to 255 are skipped.
std::optional<std::string> promptRuleCryptoID() {
  std::string id;
  while (id.size() < 5) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    for (unsigned char c : b) {
      // 252 = 7 * 36: drop the tail so that every character is equally likely.
      if (c < 252 && id.size() < 5) id += kPromptRuleAlphabet[c % kPromptRuleAlphabet.size()];
    }
  }
  return id;
}

std::string promptRuleFull(const std::string& id, const std::string& text) { return "---\nRule " + id + ": " + text; }
std::string promptRuleShort(const std::string& id) { return "(Follow Rule " + id + ")"; }

}  // namespace

PromptInjection injectionOf(const store::PromptTuning& t) {
  PromptInjection inj;
  if (t.prompt_prefix_on) inj.prefix = std::string(trimSpace(t.prompt_prefix));
  if (t.prompt_suffix_on) inj.suffix = std::string(trimSpace(t.prompt_suffix));
  inj.remind_every = t.remind_every;
  inj.smart = t.smart_remind;
  return inj;
}

std::string PromptInjection::wrap(std::string_view prompt) const { return wrapPromptParts(prefix, prompt, suffix); }

PromptReminder::PromptReminder() : ids_(promptRuleCryptoID) {}

// The rule's own old id is excluded too, so new text never appears under the id of the text it
// replaces.
std::string PromptReminder::newID(const Rule& rule, const Rule& other) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::optional<std::string> id = ids_ ? ids_() : std::nullopt;
    if (!id) break;
    if (*id != rule.id && *id != other.id) return *id;
  }
  for (const char* id : {"RULE1", "RULE2", "RULE3"})
    if (id != rule.id && id != other.id) return id;
  return "RULE3";  // unreachable: two ids cannot block three names
}

bool PromptReminder::update(Rule& rule, const std::string& text, const Rule& other) {
  if (rule.text == text) return false;
  if (text.empty()) {
    // The generation keeps counting through a clear, so an older plan cannot match a text set
    // later.
    rule = Rule{"", "", rule.gen + 1, false};
    return true;
  }
  rule.id = newID(rule, other);
  rule.text = text;
  rule.gen++;
  rule.introduced = false;
  return true;
}

InjectionPlan PromptReminder::plan(const PromptInjection& inj, std::string_view prompt) {
  bool changed = update(prefix_, inj.prefix, suffix_);
  // update stands left of || so that it runs even when the prefix changed; the suffix id is then
  // checked against the new prefix id.
  changed = update(suffix_, inj.suffix, prefix_) || changed;
  // `changed` is true for this one plan only. The reset keeps a smart rule due until a full plan
  // is committed.
  if (changed) {
    prefix_.introduced = false;
    suffix_.introduced = false;
  }
  InjectionPlan p;
  p.prefix_gen = prefix_.gen;
  p.suffix_gen = suffix_.gen;
  if (inj.empty()) {
    p.text = std::string(prompt);
    return p;
  }
  auto wrapIn = [&](std::string before, std::string after) {
    p.text = wrapPromptParts(before, prompt, after);
    p.before = std::move(before);
    p.after = std::move(after);
  };
  if (inj.remind_every <= 1) {
    wrapIn(inj.prefix, inj.suffix);
    p.full = true;
    return p;
  }
  p.tracked = true;
  p.smart = inj.smart;
  // With remind_every 3 and every plan committed, prompts 1, 4 and 7 are due: the fourth sees 3 -
  // 0 >= 3.
  bool due = !had_full_ || tracked_ - at_last_full_ >= inj.remind_every;
  if (!inj.smart) {
    p.full = due;
    if (due)
      wrapIn(inj.prefix, inj.suffix);
    else
      p.text = std::string(prompt);
    return p;
  }
  due = due || changed || (!prefix_.text.empty() && !prefix_.introduced) ||
        (!suffix_.text.empty() && !suffix_.introduced);
  p.full = due;
  auto part = [due](const Rule& r) {
    if (r.text.empty()) return std::string();
    return due ? promptRuleFull(r.id, r.text) : promptRuleShort(r.id);
  };
  wrapIn(part(prefix_), part(suffix_));
  return p;
}

void PromptReminder::commit(const InjectionPlan& p) {
  if (!p.tracked) return;
  if (p.full) {
    // Taken before the increment below, so the distance to the next full prompt includes this one.
    at_last_full_ = tracked_;
    had_full_ = true;
    if (p.smart) {
      if (prefix_.gen == p.prefix_gen) prefix_.introduced = true;
      if (suffix_.gen == p.suffix_gen) suffix_.introduced = true;
    }
  }
  tracked_++;
}

std::string wrapPromptParts(std::string_view prefix, std::string_view prompt, std::string_view suffix) {
  std::string out;
  if (!prefix.empty()) {
    out += prefix;
    out += "\n\n";
  }
  out += prompt;
  if (!suffix.empty()) {
    out += "\n\n";
    out += suffix;
  }
  return out;
}

}  // namespace tv::session
