// Records of the memory write ledger: write jobs, the per-session counter row
// (prompt counter, source mark, chat switch, branch permissions), compaction
// marks and the transcript slice of each write batch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace tv::store {

// Job states.
inline constexpr std::string_view kMemJobOwed = "owed";
inline constexpr std::string_view kMemJobRun = "run";
inline constexpr std::string_view kMemJobOK = "ok";
inline constexpr std::string_view kMemJobLost = "lost";
inline constexpr std::string_view kMemJobFail = "fail";

// Writers.
inline constexpr std::string_view kMemWriterSession = "session";
inline constexpr std::string_view kMemWriterLLM = "llm";
inline constexpr std::string_view kMemWriterAgent = "agent";

// One mem_write_job row. Times that do not parse read as the zero time.
struct MemWriteJob {
  std::string batch;
  std::string sid;
  std::string writer;
  std::string writer_agent;
  std::string why;
  std::string state;
  std::string steps;  // steps_json text
  int64_t attempts = 0;
  std::string last_error;
  Time next_retry_at;
  Time started_at;
  Time updated_at;
};

// The source mark of a session: how far its agent's transcript was written
// into memory.
struct MemMark {
  std::string conv;
  int64_t off = 0;
  int64_t seq = 0;
};

// The latest context compaction of a session's agent conversation.
struct MemCompact {
  std::string sid;
  std::string conv;
  Time at;
  int64_t off = 0;
};

// The transcript slice that one write batch covers.
struct MemChatBatch {
  std::string batch;
  std::string sid;
  std::string conv;
  std::string cwd;
  int64_t first_off = 0;
  int64_t last_off = 0;
  std::string source_digest;
};

// Branch id → "r" or "rw"; the single entry "*" → "cam-het" allows no branch.
using MemBranchPerms = std::map<std::string, std::string>;

// The map that allows no branch at all: what a damaged stored map reads as.
MemBranchPerms memPermsDenyAll();

}  // namespace tv::store
