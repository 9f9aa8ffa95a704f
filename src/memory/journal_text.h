// The texts of a memory write batch typed into the chatting agent: the batch
// id, the digest that ties a batch to its transcript slice, the header of
// each trigger and the prompt around the chat's writable tree. Also the
// measurement of a Claude Code conversation's context fill from its
// transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "store/mem_jobs.h"
#include "store/mem_topics.h"

namespace tv::memory {

// Trigger labels.
inline constexpr std::string_view kJournalCount = "count";
inline constexpr std::string_view kJournalContext = "context";
inline constexpr std::string_view kJournalPreCompact = "precompact";
inline constexpr std::string_view kJournalClose = "close";
inline constexpr std::string_view kJournalManual = "manual";

// The header of a batch delivered again after a restart.
extern const std::string kJournalRedeliveryHeader;

// "<sid>-<count>-<8 hex>"; "<sid>-<count>" when the random source fails.
std::string newMemBatchID(std::string_view sid, int64_t count, const RandomSource& source = secureRandom);
// SHA-256 (hex) of sid, conversation, folder and both offsets, NUL-joined.
std::string memJournalSourceDigest(const store::MemChatBatch& src);

// The first line of a batch prompt for the trigger.
std::string memJournalHeader(int64_t count, std::string_view why);
// The batch prompt; "" when the tree gives no text. A compacted chat gets
// the compaction warning in place of the trigger's header.
std::string memJournalPrompt(const std::vector<store::MemTopic>& tree, int64_t count, std::string_view batch,
                             std::string_view why, bool compacted, std::string_view base, std::string_view sid);
std::string memJournalPromptWithHeader(const std::vector<store::MemTopic>& tree, std::string_view batch,
                                       std::string_view header, std::string_view base, std::string_view sid);

// The fixed procedure of a batch (108 lines): line 8 names the markers of
// the texts the daemon types (`injected`, quoted), line 50 is `distill`.
std::string memJournalBrief(std::string_view distill, std::string_view injected);

// The bytes of the file from `limit` bytes before its end (the whole file
// when shorter); a partial first line is dropped when the start was cut.
Result<std::string> tailFile(const std::string& path, int64_t limit);
// 1000000 for a model whose lower-cased name holds "[1m]" or "-1m", else 200000.
int64_t claudeContextWindow(std::string_view model);
struct ClaudeContext {
  int64_t tokens = 0;
  int64_t window = 0;
};
// The last main-chain assistant usage within the last 512 KiB of the
// conversation's transcript under `configDir` (Claude Code's data folder
// when empty); nothing when there is none or the file cannot be read.
std::optional<ClaudeContext> readClaudeContext(const std::string& configDir, const std::string& cwd,
                                               const std::string& conv);

}  // namespace tv::memory
