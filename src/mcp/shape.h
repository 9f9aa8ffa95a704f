// How the MCP tools shape what the HTTP API answered before it goes back to
// a model: long text fields cut on a character boundary, list pages bounded
// by the measured size of the reply, and terminal output cleaned into text.
// Every function works on copies; nothing here holds state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/wire.h"
#include "base/error.h"
#include "ipc/codec.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"
#include "store/projects.h"
#include "store/sessions.h"

namespace tv::mcp {

constexpr size_t kMaxRequestBody = 2097152;
constexpr size_t kMaxNumericID = 20;
constexpr size_t kMaxStringID = 128;
constexpr int64_t kMaxReply = 262144;
constexpr size_t kMaxTextField = 32768;
constexpr int64_t kDefaultPage = 100;
constexpr int64_t kMaxPage = 200;
constexpr size_t kMaxRawOutput = 262144;
constexpr size_t kMaxCleanOutput = 65536;

// Cuts `s` to at most kMaxTextField bytes ending on a character boundary and
// appends "…"; true when it was longer than that.
bool cutTextField(std::string& s);

// A record with its long text fields cut, and whether any was.
template <class T>
struct Sanitized {
  T value;
  bool cut = false;
};

Sanitized<store::PromptTuning> sanitizeMCPPromptTuning(store::PromptTuning t);
Sanitized<agents::AgentInfo> sanitizeMCPAgent(agents::AgentInfo a);
Sanitized<store::Project> sanitizeMCPProject(store::Project p);
Sanitized<store::Session> sanitizeMCPSession(store::Session s);
Sanitized<store::MemRecord> sanitizeMCPMemRecord(store::MemRecord r);
// A list of the same length (empty, never absent, for empty input).
Sanitized<std::vector<store::MemTopic>> sanitizeMCPTopics(const std::vector<store::MemTopic>& topics);

// The successful tool result of an output: its JSON once as the text of one
// text item and once as structured content. The server replies with exactly
// this, so measuring it measures the reply.
nlohmann::ordered_json toolResultJSON(const nlohmann::ordered_json& output);
// encodeJSON(toolResultJSON(output)), with the output encoded once and no copy
// of it made.
std::string toolResultText(const nlohmann::ordered_json& output);

// Bytes of the reply that carries `output` under the longest request id the
// guard admits (128 NULs, each written as a six-character escape), with its
// final line end. The encoder that writes replies cannot fail.
int64_t mcpToolWireSizeJSON(const nlohmann::ordered_json& output);
template <class R>
int64_t mcpToolWireSize(const R& output) {
  return mcpToolWireSizeJSON(ipc::toJSON(output));
}

// Sizes of the items of a list as they sit in a reply: once in the
// structured content, once escaped in the text item. Lets a pager predict
// the size of a shorter page without encoding it again.
class ItemCosts {
 public:
  template <class T>
  explicit ItemCosts(const std::vector<T>& items) {
    prefix_.reserve(items.size() + 1);
    prefix_.push_back(0);
    for (const T& it : items) add(ipc::encode(it));
  }
  // The bytes the first `count` items add to a reply whose list is empty.
  int64_t firstItems(size_t count) const;

 private:
  void add(const std::string& text);
  std::vector<int64_t> prefix_;
};

// The first `count` items that fit in a reply of kMaxReply bytes, found the
// way the pagers shrink a page: one item fewer per step from `count` down.
// `build(count)` makes the output of that many items. Returns the count that
// fits, or nullopt when not even an empty page does. A page is encoded in
// full only to confirm the count found.
template <class Build>
std::optional<size_t> largestFittingPrefix(size_t count, const ItemCosts& costs, const Build& build, bool& shrunk) {
  shrunk = false;
  for (;;) {
    auto empty_out = build(count, /*empty=*/true);
    int64_t predicted = mcpToolWireSizeJSON(ipc::toJSON(empty_out)) + costs.firstItems(count);
    if (predicted <= kMaxReply && mcpToolWireSize(build(count, false)) <= kMaxReply) return count;
    if (count == 0) return std::nullopt;
    --count;
    shrunk = true;
    if (count == 0) return 0;  // the caller decides what an emptied page means
  }
}

// One page of a list tool's items.
template <class Item>
struct Page {
  std::vector<Item> items;
  int64_t next_cursor = 0;
  bool truncated = false;
};

// Pages `items` from `cursor` by `limit` (0: 100, at most 200), sanitizing
// each, and shrinks the page from its end until the reply built by
// `build(page)` fits kMaxReply. A page that had to shrink is truncated with
// a next cursor at its first dropped item; an item too large alone fails.
template <class Item, class Out, class Sanitize, class Build>
Result<Out> boundedMCPPage(const std::vector<Item>& items, int64_t cursor, int64_t limit, const Sanitize& sanitize,
                           const Build& build) {
  if (cursor < 0) return fail(Error("cursor must not be negative"));
  if (limit < 0) return fail(Error("limit must not be negative"));
  if (limit == 0) limit = kDefaultPage;
  if (limit > kMaxPage) limit = kMaxPage;
  const int64_t n = static_cast<int64_t>(items.size());
  if (cursor > n) cursor = n;
  const int64_t end = std::min(n, cursor + limit);
  Page<Item> page;
  bool cut = false;
  for (int64_t i = cursor; i < end; ++i) {
    Sanitized<Item> s = sanitize(items[static_cast<size_t>(i)]);
    cut = cut || s.cut;
    page.items.push_back(std::move(s.value));
  }
  auto pageOf = [&](size_t count, bool empty, bool shrunk) {
    Page<Item> p;
    if (!empty) p.items.assign(page.items.begin(), page.items.begin() + static_cast<std::ptrdiff_t>(count));
    int64_t next = cursor + static_cast<int64_t>(count);
    p.next_cursor = next < n ? next : 0;
    p.truncated = cut || shrunk || p.next_cursor > 0;
    return p;
  };
  const size_t window = page.items.size();
  ItemCosts costs(page.items);
  bool shrunk = false;
  auto fits = largestFittingPrefix(
      window, costs, [&](size_t count, bool empty) { return build(pageOf(count, empty, count < window)); }, shrunk);
  if (!fits) return fail(errorf("MCP collection envelope exceeds {} bytes", kMaxReply));
  if (shrunk && *fits == 0) return fail(errorf("one MCP collection item exceeds {} bytes after sanitizing", kMaxReply));
  return build(pageOf(*fits, false, shrunk));
}

// The search_memory tool's output.
struct SearchMemoryOutput {
  std::vector<store::MemRecord> records;
  std::vector<store::MemTopic> topics;
  int64_t total = 0;
  int64_t next_before = 0;
  bool truncated = false;
};

// Shapes a memory route's answer: topics and records sanitized, the topics
// whole on every page, records dropped from the end until the reply fits.
// A full page (as many records as `limit` asked for) is truncated with a
// cursor below its last record, as older records may exist.
Result<SearchMemoryOutput> boundMCPMemoryOutput(const std::vector<store::MemRecord>& records,
                                                const std::vector<store::MemTopic>& topics, int64_t total,
                                                int64_t limit);

// Terminal bytes as plain text: escape sequences removed, backspaces
// applied, carriage returns made line ends, other controls dropped, invalid
// UTF-8 replaced, trimmed, and at most the last kMaxCleanOutput bytes; true
// when only that tail was kept.
std::pair<std::string, bool> cleanMCPPromptOutput(std::string_view raw);

}  // namespace tv::mcp

namespace tv::ipc {
template <>
const RecordDesc& describe<mcp::SearchMemoryOutput>();
}  // namespace tv::ipc
