#include "projects/tuning.h"

#include <openssl/rand.h>

#include "base/text.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::projects {

namespace {

constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::optional<std::string> cryptoID() {
  std::string id;
  while (id.size() < 5) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    for (unsigned char c : b) {
      // 252 = 7 * 36: drop the tail so that every character is equally likely.
      if (c < 252 && id.size() < 5) id += kIDAlphabet[c % kIDAlphabet.size()];
    }
  }
  return id;
}

std::string fullRule(const std::string& id, const std::string& text) { return "---\nRule " + id + ": " + text; }
std::string shortRule(const std::string& id) { return "(Follow Rule " + id + ")"; }

}  // namespace

store::PromptTuning cleanPromptTuning(const store::PromptTuning& t) {
  store::PromptTuning out = t;
  out.prompt_prefix = std::string(trimSpace(t.prompt_prefix));
  out.prompt_suffix = std::string(trimSpace(t.prompt_suffix));
  out.remind_every = std::clamp<int64_t>(t.remind_every, 0, kMaxRemindEvery);
  return out;
}

PromptInjection injectionOf(const store::PromptTuning& t) {
  PromptInjection inj;
  if (t.prompt_prefix_on) inj.prefix = std::string(trimSpace(t.prompt_prefix));
  if (t.prompt_suffix_on) inj.suffix = std::string(trimSpace(t.prompt_suffix));
  inj.remind_every = t.remind_every;
  inj.smart = t.smart_remind;
  return inj;
}

std::string PromptInjection::wrap(std::string_view prompt) const {
  if (empty()) return std::string(prompt);
  std::string out;
  if (!prefix.empty()) out += prefix + "\n\n";
  out += prompt;
  if (!suffix.empty()) out += "\n\n" + suffix;
  return out;
}

PromptInjection chooseInjection(const std::optional<store::Session>& session,
                                const std::optional<store::Project>& project) {
  if (session && (session->tuning.prompt_prefix_on || session->tuning.prompt_suffix_on))
    return injectionOf(session->tuning);
  if (project) return injectionOf(project->tuning);
  return PromptInjection{};
}

PromptReminder::PromptReminder() : ids_(cryptoID) {}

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
  changed = update(suffix_, inj.suffix, prefix_) || changed;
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
  if (inj.remind_every <= 1) {
    p.text = inj.wrap(prompt);
    p.full = true;
    return p;
  }
  p.tracked = true;
  p.smart = inj.smart;
  bool due = !had_full_ || tracked_ - at_last_full_ >= inj.remind_every;
  if (!inj.smart) {
    p.full = due;
    p.text = due ? inj.wrap(prompt) : std::string(prompt);
    return p;
  }
  due = due || changed || (!prefix_.text.empty() && !prefix_.introduced) ||
        (!suffix_.text.empty() && !suffix_.introduced);
  p.full = due;
  std::string out;
  if (!prefix_.text.empty()) out += (due ? fullRule(prefix_.id, prefix_.text) : shortRule(prefix_.id)) + "\n\n";
  out += prompt;
  if (!suffix_.text.empty()) out += "\n\n" + (due ? fullRule(suffix_.id, suffix_.text) : shortRule(suffix_.id));
  p.text = std::move(out);
  return p;
}

void PromptReminder::commit(const InjectionPlan& p) {
  if (!p.tracked) return;
  if (p.full) {
    at_last_full_ = tracked_;
    had_full_ = true;
    if (p.smart) {
      if (prefix_.gen == p.prefix_gen) prefix_.introduced = true;
      if (suffix_.gen == p.suffix_gen) suffix_.introduced = true;
    }
  }
  tracked_++;
}

}  // namespace tv::projects
