/*
 * Keeps the recent turns of a session in memory, backed by the session's chat file. Both recall
 * and record first load that file, at most once per session, and then work on the turns in memory.
 * record also appends the exchange to the file, which keeps the whole conversation while memory is
 * trimmed. The methods ending in Locked expect the caller to hold the mutex.
 */
#include "llm/chat_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "llm/chat_file.h"

namespace tv::llm {

namespace {

// Erases from the front, where the oldest turns are: with a limit of 24, a list of 26 loses its
// first two.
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
  // insert reports false for an id already present, so the file is tried once even if that try
  // fails. forget relies on this to keep the conversation from being read back.
  if (home_.empty() || !loaded_.insert(sid).second) return;
  auto file = readChatFile(home_, sid);
  if (!file) return;
  std::vector<Turn> turns;
  for (const ChatMessage& m : file->messages) {
    // Messages with another role, such as the system text, stay in the file only.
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
  // With n = 3 and 10 turns the window starts at 4. With 5 turns the unsigned subtraction would
  // wrap, so it starts at 0.
  size_t from = all.size() > 2 * static_cast<size_t>(n) ? all.size() - 2 * static_cast<size_t>(n) : 0;
  size_t bytes = 0;
  // Summed first so that the next loop can subtract. Texts of 20000, 3000 and 5000 bytes make
  // 28000, so the first is dropped and 8000 remain; a newest turn that alone passes the budget is
  // dropped too.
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

// The text is read through the same descriptor whose status was compared, so a rename in between
// cannot swap the file. An empty result sends the caller to decoding the file.
std::optional<std::string> ChatMemory::writtenTextLocked(const std::string& sid, const Written& w) const {
  int fd = ::open(chatStorePath(home_, sid).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat now {};
  bool same = ::fstat(fd, &now) == 0 && now.st_dev == w.st.st_dev && now.st_ino == w.st.st_ino &&
              now.st_size == w.st.st_size && now.st_mtim.tv_sec == w.st.st_mtim.tv_sec &&
              now.st_mtim.tv_nsec == w.st.st_mtim.tv_nsec;
  if (same) {
    text.resize(static_cast<size_t>(now.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A read that ended early fails here. The closing "]}" is required because the append cuts
    // exactly those two bytes.
    same = done == text.size() && text.size() >= w.messages_at + 2 && text.ends_with("]}");
  }
  ::close(fd);
  if (!same) return std::nullopt;
  return text;
}

Error ChatMemory::appendToStoreLocked(const std::string& sid, const std::string& system, const std::string& model,
                                      const std::string& question, const std::string& answer) {
  if (home_.empty()) return Error();
  Written w;
  // The new file's text: the header (which names the model), the file's
  // messages, the new ones, "]}". While the file is the one last written,
  // its text is taken over in place.
  std::string out;
  // Length of the old header inside `out`; 0 means that no text was taken over.
  size_t old_at = 0;
  std::string file_model;
  if (auto known = written_.find(sid); known != written_.end())
    if (auto text = writtenTextLocked(sid, known->second)) {
      out = std::move(*text);
      out.resize(out.size() - 2);
      old_at = known->second.messages_at;
      file_model = known->second.model;
    }
  if (old_at == 0) {
    // A damaged file reads as none and is replaced by what follows.
    ChatFile file = readChatFile(home_, sid).value_or(ChatFile{});
    file_model = file.model;
    for (const ChatMessage& m : file.messages) {
      if (!out.empty()) out += ',';
      out += ipc::encode(m);
    }
  }
  // Erased before the write, so that after a failed one the next exchange decodes the file instead
  // of relying on an old status.
  written_.erase(sid);
  w.model = model.empty() ? file_model : model;
  // The record without messages ends in "[]}": the messages go between.
  std::string header = ipc::encode(ChatFile{1, w.model, {}});
  header.resize(header.size() - 2);
  // Swaps the old header for the new one, whose length may differ when the model changes. After a
  // decode old_at is 0 and this is a plain insertion.
  out.replace(0, old_at, header);
  w.messages_at = header.size();
  bool none = out.size() == w.messages_at;
  if (none && !system.empty()) {
    out += ipc::encode(ChatMessage{"system", system});
    none = false;
  }
  for (const ChatMessage& m : {ChatMessage{"user", question}, ChatMessage{"assistant", answer}}) {
    if (!none) out += ',';
    out += ipc::encode(m);
    none = false;
  }
  out += "]}";
  if (Error e = writeChatText(home_, sid, out, &w.st); !e.ok()) return e;
  written_[sid] = std::move(w);
  return Error();
}

Error ChatMemory::forget(const std::string& sid) {
  std::lock_guard g(mu_);
  by_sid_.erase(sid);
  written_.erase(sid);
  loaded_.insert(sid);
  return removeChatFile(home_, sid);
}

}  // namespace tv::llm
