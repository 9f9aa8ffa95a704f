// Zalo memory jobs: a batch closed with "done" is kept as a memory event of
// its stream (project, account, thread); once the serving session's prompt
// counter reaches the memory threshold the stream's events become one job,
// typed as a journal prompt into a live session that serves the stream and
// acknowledged by the agent. The runner's steps are ZaloFeature's
// (memory_jobs.cpp); here are what they read of the memory feature and the
// pure pieces of an event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mem_topics.h"
#include "store/zalo_memory.h"
#include "zalo/wire.h"

namespace tv::zalo {

// Failed attempts after which a job is abandoned.
inline constexpr int64_t kZcaMemoryMaxAttempts = 5;

// What the jobs read of the long-term memory; unset members read as "memory
// off" (threshold 0), no tree, writing on, no permission table, no guidance.
struct ZcaMemoryDoors {
  std::function<int64_t()> threshold;
  std::function<std::vector<store::MemTopic>(std::string_view project)> topics;
  std::function<bool(std::string_view sid)> chat_off;
  std::function<store::MemPermTable(std::string_view sid)> chat_perms;
  std::function<std::string()> distill;
};

// Whether the rule forwards the thread: it takes every direct message (and
// so here covers any thread) or lists the thread among its groups.
bool zcaRuleCoversThread(const ZcaRule& r, std::string_view thread);

// "zmsg-" and 32 hex digits of the account and message ids when every
// message has an id, else "zturn-<account>-<thread>-<fallback>".
std::string zcaMemorySourceKey(std::string_view account_id, const std::vector<ZcaMessage>& msgs,
                               std::string_view fallback);

// One user line per message with text or media, then one bot line per
// non-blank reply.
std::vector<store::ZaloMemoryLine> zcaMemoryLines(const std::vector<ZcaMessage>& msgs,
                                                  const std::vector<std::string>& replies);

}  // namespace tv::zalo
