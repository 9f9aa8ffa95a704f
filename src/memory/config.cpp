/*
 * Reads the memory settings one key at a time from the store, and writes them back as a set of
 * rows in a transaction the caller owns. The readers put a default in place of a failed read, so
 * building the bundle cannot fail on one key. The bundle can then be encoded as JSON for a stored
 * version or condensed into one line of text. Cleaning of values happens on the way in, in the
 * write function, and again in some of the readers.
 */
#include "memory/config.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::memory {
namespace {

// A failed read gives "" just like an unset key, and nothing is logged.
std::string storedSetting(store::Store& st, std::string_view key) {
  auto v = store::Settings(st).Setting(key, "");
  return v ? *v : std::string();
}

Error writeRowTx(store::Tx& tx, std::string_view key, std::string_view value, std::string_view label) {
  if (Error e = store::SetSettingTx(tx, key, value); !e.ok()) return wrap(e, "không lưu được {}", label);
  return Error();
}

}  // namespace

// "12abc" gives 12, "+30" gives 30, "-5" gives 0 and "9999" gives 500. A sign must be followed
// directly by a digit, so "- 5" falls back to the default.
int64_t memThresholdOf(std::string_view stored) {
  std::string_view s = trimSpace(stored);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return kMemThresholdDefault;
  int64_t n = 0;
  // Capping at each step keeps n * 10 far below the int64 limit however many digits follow; the
  // cap lies above the maximum, so the final clamp gives the same result.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) n = std::min<int64_t>(n * 10 + (s[i] - '0'), 1'000'000);
  return std::clamp<int64_t>(negative ? -n : n, 0, kMemThresholdMax);
}

int64_t memThreshold(store::Store& st) {
  auto v = store::Settings(st).Setting("mem.threshold", "");
  return v ? memThresholdOf(*v) : kMemThresholdDefault;
}

bool memFlag(store::Store& st, std::string_view key, Logger& log) {
  auto v = store::Settings(st).Setting(key, "");
  if (!v) {
    log.warn("đọc cờ bộ nhớ", {kv("key", std::string(key)), kv("err", v.error().message())});
    return false;
  }
  return trimSpace(*v) == "1";
}

std::string memDistill(store::Store& st, Logger& log) {
  auto v = store::Settings(st).Setting("mem.distill", "");
  if (!v) {
    log.warn("đọc bài giao chắt lọc", {kv("err", v.error().message())});
    return "";
  }
  return trimmed(*v);
}

MemConfigBundle currentMemConfigBundle(store::Store& st, Logger& log) {
  MemConfigBundle b;
  b.threshold = memThreshold(st);
  b.on_context_full = memFlag(st, "mem.on_context_full", log);
  b.on_close = memFlag(st, "mem.on_close", log);
  b.distill = memDistill(st, log);
  b.writer = storedSetting(st, "mem.writer");
  b.writer_agent = storedSetting(st, "mem.writer_agent");
  b.llm_base_url = storedSetting(st, "mem.llm_base_url");
  b.llm_model = storedSetting(st, "mem.llm_model");
  return b;
}

// Reads the store at the moment of the call, so it must run before a save for the blob to hold the
// old settings.
std::string memConfigBundleBlob(store::Store& st, Logger& log) {
  std::string text = ipc::encode(currentMemConfigBundle(st, log));
  if (text.empty()) log.warn("chụp gói cấu hình bộ nhớ", {kv("err", "encode")});
  return text;
}

// Stops at the first row that fails. Rows before it are already written in tx, so undoing them is
// up to the caller's transaction.
Error writeMemConfigTx(store::Tx& tx, int64_t threshold, bool on_context_full, bool on_close,
                       std::string_view distill, std::string_view writer, std::string_view writer_agent,
                       std::string_view llm_base_url, std::string_view llm_model) {
  std::string w = trimmed(writer);
  // Trimmed before the cut so leading blanks don't use up the limit, and again after it because
  // the cut may end on a blank.
  std::string clean_distill = trimmed(firstRunes(trimSpace(distill), kMemDistillMax));
  struct Row {
    std::string_view key;
    std::string value;
    std::string_view label;
    // Rows with write false keep their stored value: an empty writer leaves both writer rows
    // alone, and "llm" leaves the earlier writer agent in place.
    bool write;
  } rows[] = {
      {"mem.threshold", std::to_string(std::clamp<int64_t>(threshold, 0, kMemThresholdMax)), "ngưỡng", true},
      {"mem.on_context_full", on_context_full ? "1" : "0", "nhịp ghi khi sắp tràn ngữ cảnh", true},
      {"mem.on_close", on_close ? "1" : "0", "nhịp ghi khi đóng cuộc chat", true},
      {"mem.distill", clean_distill, "bài giao chắt lọc", true},
      {"mem.llm_base_url", trimmed(llm_base_url), "địa chỉ LLM", true},
      {"mem.llm_model", trimmed(llm_model), "tên model", true},
      {"mem.writer", w, "lựa chọn AI ghi", !w.empty()},
      {"mem.writer_agent", trimmed(writer_agent), "agent được giao việc ghi", w == "agent"},
  };
  for (const Row& r : rows)
    if (r.write)
      if (Error e = writeRowTx(tx, r.key, r.value, r.label); !e.ok()) return e;
  return Error();
}

// Threshold 0, guidance "abc" and writer "agent" give "không tự ghi · bài giao 3 ký tự · agent
// khác". An unknown or empty writer adds no part.
std::string memConfigSummary(const MemConfigBundle& b) {
  std::vector<std::string> parts;
  parts.push_back(b.threshold == 0 ? std::string("không tự ghi") : "ngưỡng " + std::to_string(b.threshold));
  size_t chars = runeCount(trimSpace(b.distill));
  parts.push_back(chars == 0 ? std::string("chưa có bài giao") : "bài giao " + std::to_string(chars) + " ký tự");
  std::string w = trimmed(b.writer);
  if (w == "llm") parts.push_back("gọi thẳng LLM");
  else if (w == "agent") parts.push_back("agent khác");
  else if (w == "session") parts.push_back("agent đang chat");
  return joinStrings(parts, " · ");
}

}  // namespace tv::memory
