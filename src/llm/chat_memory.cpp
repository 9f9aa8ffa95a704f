#include "llm/chat_memory.h"

#include "llm/chat_file.h"

namespace tv::llm {

namespace {

void chatMemoryKeepNewest(std::vector<Turn>& turns) {
  size_t keep = ChatMemory::keptTurns();
  if (turns.size() > keep) turns.erase(turns.begin(), turns.end() - static_cast<long>(keep));
}

Turn chatMemoryTurn(std::string_view role, const std::string& text) {
  Turn t;
  t.role = std::string(role);
  t.text = text;
  return t;
}

}  // namespace

size_t ChatMemory::keptTurns() { return 2 * static_cast<size_t>(profileMaxTurns()); }

void ChatMemory::loadFromDiskLocked(const std::string& sid) {
  if (home_.empty() || !loaded_.insert(sid).second) return;
  auto file = readChatFile(home_, sid);
  if (!file) return;
  std::vector<Turn> turns;
  for (const ChatMessage& m : file->messages) {
    if (m.role == "user") turns.push_back(chatMemoryTurn(kRoleUser, m.content));
    if (m.role == "assistant") turns.push_back(chatMemoryTurn(kRoleModel, m.content));
  }
  chatMemoryKeepNewest(turns);
  auto& have = by_sid_[sid];
  if (!turns.empty() && have.empty()) have = std::move(turns);
}

std::vector<Turn> ChatMemory::recall(const std::string& sid, int n) {
  if (n <= 0) return {};
  std::lock_guard g(mu_);
  loadFromDiskLocked(sid);
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end()) return {};
  const std::vector<Turn>& all = it->second;
  size_t from = all.size() > 2 * static_cast<size_t>(n) ? all.size() - 2 * static_cast<size_t>(n) : 0;
  size_t bytes = 0;
  for (size_t i = from; i < all.size(); ++i) bytes += all[i].text.size();
  while (from < all.size() && bytes > kChatRecallBudget) bytes -= all[from++].text.size();
  while (from < all.size() && all[from].role != kRoleUser) ++from;
  return std::vector<Turn>(all.begin() + static_cast<long>(from), all.end());
}

void ChatMemory::record(const std::string& sid, const std::string& system, const std::string& model,
                        const std::string& question, const std::string& answer) {
  if (sid.empty()) return;
  std::lock_guard g(mu_);
  loadFromDiskLocked(sid);
  auto& turns = by_sid_[sid];
  turns.push_back(chatMemoryTurn(kRoleUser, question));
  turns.push_back(chatMemoryTurn(kRoleModel, answer));
  chatMemoryKeepNewest(turns);
  // Not reported: the exchange stays remembered for this daemon's life.
  (void)appendToStoreLocked(sid, system, model, question, answer);
}

Error ChatMemory::appendToStoreLocked(const std::string& sid, const std::string& system, const std::string& model,
                                      const std::string& question, const std::string& answer) {
  if (home_.empty()) return Error();
  // A damaged file reads as none and is replaced by what follows.
  ChatFile file = readChatFile(home_, sid).value_or(ChatFile{});
  file.yarrow = 1;
  if (!model.empty()) file.model = model;
  if (file.messages.empty() && !system.empty()) file.messages.push_back({"system", system});
  file.messages.push_back({"user", question});
  file.messages.push_back({"assistant", answer});
  return writeChatFile(home_, sid, file);
}

Error ChatMemory::forget(const std::string& sid) {
  std::lock_guard g(mu_);
  by_sid_.erase(sid);
  loaded_.insert(sid);
  return removeChatFile(home_, sid);
}

}  // namespace tv::llm
