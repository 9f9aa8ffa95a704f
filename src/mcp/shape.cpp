/*
 * Shapes what the daemon answered into replies of bounded size: long text fields are cut, a memory
 * page shrinks until its reply fits, and raw terminal bytes become plain text. The sanitizers
 * return the record with a cut flag, which callers merge into the truncated field of their output.
 * Page size is judged on the encoded reply, so toolResultText and the ItemCosts arithmetic must
 * keep to the layout that toolResultJSON builds.
 */
#include "mcp/shape.h"

#include "agent/screen.h"
#include "base/json.h"
#include "base/text.h"

namespace tv::mcp {

using OJ = nlohmann::ordered_json;

bool cutTextField(std::string& s) {
  if (s.size() <= kMaxTextField) return false;
  // Start at the first byte to drop and step back while it continues a character. If a three-byte
  // character begins at 32767, byte 32768 continues it, so the cut moves to 32767 and the whole
  // character goes.
  size_t at = kMaxTextField;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  s.resize(at);
  // The mark takes three bytes on top of the limit, so a cut field can reach 32771 bytes, and a
  // second pass could cut it again.
  s += "…";
  return true;
}

namespace {

// Cuts every named field; true when any was cut.
template <class... S>
bool cutAll(S&... fields) {
  // In the fold the call stands left of ||, so each field is cut even after the flag is set. The
  // other order would short-circuit and leave later fields long.
  bool cut = false;
  ((cut = cutTextField(fields) || cut), ...);
  return cut;
}

}  // namespace

Sanitized<store::PromptTuning> sanitizeMCPPromptTuning(store::PromptTuning t) {
  bool cut = cutAll(t.prompt_prefix, t.prompt_suffix);
  return {std::move(t), cut};
}

Sanitized<agents::AgentInfo> sanitizeMCPAgent(agents::AgentInfo a) {
  bool cut = cutAll(a.id, a.name, a.binary, a.path);
  return {std::move(a), cut};
}

Sanitized<store::Project> sanitizeMCPProject(store::Project p) {
  bool cut = cutAll(p.id, p.name, p.path);
  auto t = sanitizeMCPPromptTuning(std::move(p.tuning));
  p.tuning = std::move(t.value);
  return {std::move(p), cut || t.cut};
}

Sanitized<store::Session> sanitizeMCPSession(store::Session s) {
  bool cut = cutAll(s.id, s.project, s.name, s.agent, s.cwd, s.claude_session_id, s.status, s.log_path,
                    s.credential_note);
  auto t = sanitizeMCPPromptTuning(std::move(s.tuning));
  s.tuning = std::move(t.value);
  return {std::move(s), cut || t.cut};
}

Sanitized<store::MemRecord> sanitizeMCPMemRecord(store::MemRecord r) {
  bool cut = cutAll(r.topic, r.title, r.prompt, r.answer, r.tags, r.sid, r.project, r.batch);
  return {std::move(r), cut};
}

Sanitized<std::vector<store::MemTopic>> sanitizeMCPTopics(const std::vector<store::MemTopic>& topics) {
  Sanitized<std::vector<store::MemTopic>> out;
  out.value.reserve(topics.size());
  for (store::MemTopic t : topics) {
    out.cut = cutAll(t.name, t.mode, t.desc, t.note) || out.cut;
    out.value.push_back(std::move(t));
  }
  return out;
}

OJ toolResultJSON(const OJ& output) {
  OJ item = OJ::object();
  item["type"] = "text";
  item["text"] = encodeJSON(output);
  OJ result = OJ::object();
  result["content"] = OJ::array({std::move(item)});
  result["structuredContent"] = output;
  return result;
}

std::string toolResultText(const OJ& output) {
  const std::string text = encodeJSON(output);
  std::string out;
  // The 64 spare bytes cover the fixed frame; escapes in the string literal can still make the
  // buffer grow.
  out.reserve(2 * text.size() + 64);
  out += R"({"content":[{"type":"text","text":)";
  appendJSONString(out, text);
  out += R"(}],"structuredContent":)";
  out += text;
  out += '}';
  return out;
}

int64_t mcpToolWireSizeJSON(const OJ& output) {
  OJ env = OJ::object();
  env["jsonrpc"] = "2.0";
  env["id"] = std::string(kMaxStringID, '\0');
  env["result"] = toolResultJSON(output);
  return static_cast<int64_t>(encodeJSON(env).size()) + 1;
}

void ItemCosts::add(const std::string& text) {
  std::string escaped;
  appendJSONString(escaped, text);
  // The item once as it is, once inside the text item's string literal
  // (whose quotes the empty page already counts).
  int64_t cost = static_cast<int64_t>(text.size() + escaped.size() - 2);
  // prefix_[i] is the cost of the first i items, with the constructor's 0 in front. The item
  // {"a":1} has 7 bytes, and 11 as a quoted literal, so it costs 7 + 11 - 2 = 16.
  prefix_.push_back(prefix_.back() + cost);
}

// `count` must not exceed the number of items. Three items of 16 bytes give 48 + 2 * 2 = 52.
int64_t ItemCosts::firstItems(size_t count) const {
  if (count == 0) return 0;
  // A comma between items, in both places.
  return prefix_[count] + 2 * static_cast<int64_t>(count - 1);
}

Result<SearchMemoryOutput> boundMCPMemoryOutput(const std::vector<store::MemRecord>& records,
                                                const std::vector<store::MemTopic>& topics, int64_t total,
                                                int64_t limit) {
  auto sanitized_topics = sanitizeMCPTopics(topics);
  bool cut = sanitized_topics.cut;
  std::vector<store::MemRecord> recs;
  recs.reserve(records.size());
  for (const store::MemRecord& r : records) {
    auto s = sanitizeMCPMemRecord(r);
    cut = cut || s.cut;
    recs.push_back(std::move(s.value));
  }
  const size_t n = recs.size();
  // A limit of zero or less never makes a page full.
  const bool full = limit > 0 && static_cast<int64_t>(n) == limit;
  // The cursor is set from `count` even for the empty variant, so the predicted size includes its
  // digits. With ids 9, 8, 7 and room for two, next_before is 8 and the next call goes on below
  // it.
  auto outputOf = [&](size_t count, bool empty) {
    SearchMemoryOutput o;
    if (!empty) o.records.assign(recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(count));
    o.topics = sanitized_topics.value;
    o.total = total;
    o.next_before = (full || count < n) && count > 0 ? recs[count - 1].id : 0;
    o.truncated = cut || full || count < n;
    return o;
  };
  ItemCosts costs(recs);
  bool shrunk = false;
  auto fits = largestFittingPrefix(n, costs, outputOf, shrunk);
  // No count comes back only when there were no records to drop and the topics alone are too
  // large. A page shrunk to nothing yields 0 and fails below, since its zero cursor would read as
  // the end.
  if (!fits) return fail(errorf("MCP memory envelope exceeds {} bytes", kMaxReply));
  if (shrunk && *fits == 0) return fail(errorf("one MCP memory record exceeds {} bytes after sanitizing", kMaxReply));
  return outputOf(*fits, false);
}

std::pair<std::string, bool> cleanMCPPromptOutput(std::string_view raw) {
  std::string stripped = agent::StripANSI(raw);
  std::string buf;
  buf.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size(); ++i) {
    auto c = static_cast<unsigned char>(stripped[i]);
    if (c == '\b') {
      // A backspace stops at a line end and does nothing at the start of the text; "ab\bc" becomes
      // "ac".
      if (buf.empty() || buf.back() == '\n') continue;
      // Remove the last character: its continuation bytes, then its lead.
      while (buf.size() > 1 && (static_cast<unsigned char>(buf.back()) & 0xC0) == 0x80) buf.pop_back();
      buf.pop_back();
    } else if (c == '\t' || c == '\n') {
      buf.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      // The line feed that follows writes the line end, so a CR LF pair gives one, not two.
      if (i + 1 < stripped.size() && stripped[i + 1] == '\n') continue;
      buf.push_back('\n');
    } else if (c < 32 || c == 127) {
      continue;
    } else {
      buf.push_back(static_cast<char>(c));
    }
  }
  std::string text(trimSpace(toValidUTF8(buf)));
  if (text.size() <= kMaxCleanOutput) return {std::move(text), false};
  // The end of the output is kept. For 65540 bytes the tail starts at byte 4, or further on if
  // that byte continues a character.
  size_t at = text.size() - kMaxCleanOutput;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return {std::string(trimSpace(std::string_view(text).substr(at))), true};
}

}  // namespace tv::mcp

namespace tv::ipc {

template <>
const RecordDesc& describe<mcp::SearchMemoryOutput>() {
  using R = mcp::SearchMemoryOutput;
  static const RecordDesc d("mcpSearchMemoryOutput", {
                                                         list<&R::records>("records"),
                                                         list<&R::topics>("topics"),
                                                         field<&R::total>("total"),
                                                         field<&R::next_before>("next_before", kOmitEmpty),
                                                         field<&R::truncated>("truncated"),
                                                     });
  return d;
}

}  // namespace tv::ipc
