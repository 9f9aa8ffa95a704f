// The gateway agent's conversation per session: the turns the ask hook
// sends ahead of a new question, kept in memory (the newest 24 per session)
// and in the session's chat file, so that a restarted daemon recalls them.
// Automation asks neither recall nor record; a purge of the session and the
// command "quen" forget.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "llm/provider.h"

namespace tv::llm {

// The recall window's text budget, in bytes of turn text.
inline constexpr size_t kChatRecallBudget = 24000;

class ChatMemory {
 public:
  // `home` holds the chat files; empty: memory only.
  explicit ChatMemory(std::string home) : home_(std::move(home)) {}

  // The turns to send before a new question, oldest first: the newest 2 x n
  // remembered turns, the oldest dropped while their texts pass the budget,
  // then any answer that would open the window. Nothing for n <= 0.
  std::vector<Turn> recall(const std::string& sid, int n);
  // Remembers one exchange and appends it to the chat file (the system text
  // only when the file has no message yet). A failed write keeps the
  // exchange in memory only.
  void record(const std::string& sid, const std::string& system, const std::string& model,
              const std::string& question, const std::string& answer);
  // Drops the conversation and deletes its chat file; the file is not read
  // back afterwards. The failed deletion is the error.
  Error forget(const std::string& sid);

  // The newest turns kept per session.
  static size_t keptTurns();

 private:
  void loadFromDiskLocked(const std::string& sid);
  Error appendToStoreLocked(const std::string& sid, const std::string& system, const std::string& model,
                            const std::string& question, const std::string& answer);

  // What this memory last wrote to a session's chat file: while the file is
  // still that one (same inode, size and time), an exchange is appended to
  // its text without decoding it again.
  struct Written {
    struct stat st {};
    std::string model;
    size_t messages_at = 0;  // where the first message begins
  };
  std::optional<std::string> writtenTextLocked(const std::string& sid, const Written& w) const;

  const std::string home_;
  std::mutex mu_;  // guards by_sid_, loaded_ and written_, held across the file reads and writes
  std::map<std::string, std::vector<Turn>> by_sid_;
  std::set<std::string> loaded_;
  std::map<std::string, Written> written_;
};

}  // namespace tv::llm
