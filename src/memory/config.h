// The machine-wide memory settings: how they are read (with their defaults),
// the bundle filed as a version before every save, the rows a save or a
// restore writes, and the summary a version list shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "memory/wire.h"

namespace tv::store {
class Store;
class Tx;
}  // namespace tv::store

namespace tv::memory {

inline constexpr int64_t kMemThresholdDefault = 20;
inline constexpr int64_t kMemThresholdMax = 500;
inline constexpr size_t kMemDistillMax = 4000;

// mem.threshold: the leading (signed) decimal of the trimmed text clamped to
// 0..500; 20 when missing, blank, not a number or unreadable.
int64_t memThresholdOf(std::string_view stored);
int64_t memThreshold(store::Store& st);
// True only for the trimmed text "1"; a store failure is false with a warning.
bool memFlag(store::Store& st, std::string_view key, Logger& log);
// mem.distill trimmed; "" with a warning when it cannot be read.
std::string memDistill(store::Store& st, Logger& log);

// The current settings; the writer fields exactly as stored.
MemConfigBundle currentMemConfigBundle(store::Store& st, Logger& log);
// The current bundle as JSON ("" with a warning when it cannot be encoded).
std::string memConfigBundleBlob(store::Store& st, Logger& log);

// The settings rows of a save or restore, inside the caller's transaction;
// the writer only when non-empty, the writer agent only for "agent".
// Error: "không lưu được %s: %w" (the row's label).
Error writeMemConfigTx(store::Tx& tx, int64_t threshold, bool on_context_full, bool on_close,
                       std::string_view distill, std::string_view writer, std::string_view writer_agent,
                       std::string_view llm_base_url, std::string_view llm_model);

// "ngưỡng 20 · chưa có bài giao · gọi thẳng LLM" and the like.
std::string memConfigSummary(const MemConfigBundle& b);

}  // namespace tv::memory
