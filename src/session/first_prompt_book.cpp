#include "session/first_prompt_book.h"

#include "store/first_prompts.h"
#include "store/store.h"

namespace tv::session {

FirstPromptBook::FirstPromptBook(store::Store* st, std::shared_ptr<Logger> logger)
    : st_(st), logger_(logger ? std::move(logger) : Logger::discard()) {
  if (!st_) return;
  auto rows = store::FirstPrompts(*st_).All();
  if (!rows) {
    logger_->warn("read stored first prompts", {kv("err", rows.error())});
    return;
  }
  for (store::FirstPrompt& r : *rows)
    notes_[r.sid] = FirstPromptNote{std::move(r.state), std::move(r.note), std::move(r.text)};
}

void FirstPromptBook::note(std::string_view sid, std::string_view state, std::string_view note, std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  notes_.insert_or_assign(std::string(sid), FirstPromptNote{std::string(state), std::string(note), std::string(text)});
  if (!st_) return;
  if (Error e = store::FirstPrompts(*st_).Put({std::string(sid), std::string(state), std::string(note), std::string(text)});
      !e.ok())
    logger_->warn("store first prompt", {kv("sid", sid), kv("state", state), kv("err", e)});
}

FirstPromptNote FirstPromptBook::noteFor(std::string_view sid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = notes_.find(sid);
  return it == notes_.end() ? FirstPromptNote{} : it->second;
}

std::vector<std::pair<std::string, FirstPromptNote>> FirstPromptBook::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<std::string, FirstPromptNote>> out;
  for (const auto& [sid, n] : notes_)
    if (n.pending()) out.emplace_back(sid, n);
  return out;
}

void FirstPromptBook::atLaunch(std::string_view sid, bool relaunch) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = notes_.find(sid);
  if (it == notes_.end() || (relaunch && it->second.pending())) return;
  forgetLocked(sid);
}

void FirstPromptBook::forgetLocked(std::string_view sid) {
  if (auto it = notes_.find(sid); it != notes_.end()) notes_.erase(it);
  if (!st_) return;
  if (Error e = store::FirstPrompts(*st_).Forget(sid); !e.ok())
    logger_->warn("forget stored first prompt", {kv("sid", sid), kv("err", e)});
}

}  // namespace tv::session
