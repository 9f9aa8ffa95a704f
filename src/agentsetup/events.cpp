/*
 * Turns the JSON lines of a headless agent run into gathered message text, live progress lines and
 * a final verdict. Bytes pass from a ReadFn through LineReader into lines; a decoder per executor
 * picks out the needed keys, and the matching scan function acts on them through a sink. Lines
 * that do not decode are passed over, so stray output does not end a scan. A failure found in the
 * events is held until the stream ends, and a read error takes precedence over it; the text is
 * returned either way.
 */
#include "agentsetup/events.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "agentsetup/markers.h"
#include "base/text.h"

namespace tv::agentsetup {

namespace {

using json = nlohmann::json;

// The executors' formats are decoded as Go's encoding/json reads them: keys
// match without regard to case (the last match wins), null leaves a field
// empty, and any other type than the field's makes the line no event.
const json* eventsField(const json& obj, std::string_view key) {
  // Absent and null both come back as a null pointer, so the typed getters below treat them alike.
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFoldASCII(it.key(), key)) found = &it.value();
  if (found && found->is_null()) return nullptr;
  return found;
}

// False means only that the key holds another type. An absent or null key succeeds and leaves
// `out` as it was, so the defaults of the event structs survive.
bool eventsText(const json& obj, std::string_view key, std::string& out) {
  const json* v = eventsField(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool eventsBool(const json& obj, std::string_view key, bool& out) {
  const json* v = eventsField(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// An object field: absent or null gives an empty object.
bool eventsObject(const json& obj, std::string_view key, const json*& out) {
  // Static, so callers can look up nested keys in it without a null check. When the key is
  // present, `out` points into the parsed document and is valid only while that lives.
  static const json empty = json::object();
  const json* v = eventsField(obj, key);
  out = &empty;
  if (!v) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

// One JSON object, invalid UTF-8 bytes read as U+FFFD.
std::optional<json> eventsParse(std::string_view line) {
  line = trimSpace(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  // Exceptions are off, so bad JSON, including extra text after the object, comes back as a
  // discarded value. The bytes are repaired first because the parser rejects invalid UTF-8.
  json j = json::parse(toValidUTF8(line), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The gathered message text and the progress hand-over shared by the readers.
struct EventsSink {
  const ProgressFn& progress;
  std::string text;

  void emit(const std::string& line) const {
    if (progress && !line.empty()) progress(line);
  }
  void collect(std::string_view t) {
    if (t.empty()) return;
    // Marker lines stay in the text, and the added line feed keeps a marker that opens the next
    // message on its own line.
    text.append(t);
    text.push_back('\n');
    // A marker in the first line is left to the loop so that it is not sent twice. For
    // "Installing\nTELLVANE_STEP=2\nmore" the callback gets "Installing" and then
    // "TELLVANE_STEP=2".
    std::string head(trimSpace(firstLine(t)));
    if (!IsProgressMarker(head)) emit(head);
    for (std::string_view l : split(t, "\n")) {
      std::string m(trimSpace(l));
      if (!m.empty() && IsProgressMarker(m)) emit(m);
    }
  }
};

// Reads every line and hands each non-empty one to `onLine`; a read error
// other than the end of the stream is returned.
template <class F>
Error eventsEachLine(const ReadFn& in, F&& onLine) {
  LineReader r(in);
  for (;;) {
    LineReader::Line l = r.readLine();
    // Runs before the end check, so a last line without a line feed is still handled.
    if (!l.text.empty()) onLine(l.text);
    if (l.end) return l.err;
  }
}

std::string eventsFirstLineOf(std::string_view s) { return std::string(firstLine(s)); }

// "executor kết thúc bất thường: <why>", recognisable as the sentinel.
Error eventsAbnormal(const std::string& why) {
  return Error::withCause(ErrExecutorAbnormal.message() + ": " + why, ErrExecutorAbnormal);
}

}  // namespace

const Error ErrExecutorAbnormal = Error::sentinel("executor kết thúc bất thường");

LineReader::Line LineReader::readLine() {
  Line out;
  bool over = false;  // the line outgrew the limit and is no longer kept
  for (;;) {
    // Refills only when the buffer is used up; bytes after a line feed stay there for the next
    // call.
    if (pos_ == len_) {
      auto n = read_(buf_.data(), buf_.size());
      if (!n || *n == 0) {
        if (!n) out.err = n.error();
        out.end = true;
        while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
        return out;
      }
      pos_ = 0;
      len_ = *n;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    // Tested before the append, so the text passes the limit by less than one buffer. The rest of
    // an overlong line is still consumed, which puts the next call at the start of the next line.
    if (out.text.size() < kMaxEventLine) out.text.append(start, take);
    else over = true;
    pos_ += take;
    if (nl) break;
  }
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == '\r')) out.text.pop_back();
  if (over || out.text.size() > kMaxEventLine) out.text.clear();
  return out;
}

std::string_view firstLine(std::string_view text) {
  auto at = text.find('\n');
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::optional<OcEvent> decodeEvent(std::string_view line) {
  auto j = eventsParse(line);
  if (!j) return std::nullopt;
  OcEvent ev;
  const json *part, *state, *input;
  // A missing part gives the empty object, so the nested reads succeed and leave empty strings.
  // `part` and `state` point into `j`, which must stay in scope until the fields are copied.
  if (!eventsText(*j, "type", ev.type) || !eventsObject(*j, "part", part)) return std::nullopt;
  if (!eventsText(*part, "type", ev.part_type) || !eventsText(*part, "text", ev.part_text) ||
      !eventsText(*part, "tool", ev.part_tool) || !eventsText(*part, "reason", ev.part_reason) ||
      !eventsObject(*part, "state", state))
    return std::nullopt;
  if (!eventsText(*state, "status", ev.state_status) || !eventsText(*state, "title", ev.state_title) ||
      !eventsObject(*state, "input", input) || !eventsText(*input, "command", ev.input_command))
    return std::nullopt;
  return ev;
}

std::optional<CcEvent> decodeClaudeEvent(std::string_view line) {
  auto j = eventsParse(line);
  if (!j) return std::nullopt;
  CcEvent ev;
  const json* message;
  if (!eventsText(*j, "type", ev.type) || !eventsText(*j, "subtype", ev.subtype) ||
      !eventsBool(*j, "is_error", ev.is_error) || !eventsObject(*j, "message", message))
    return std::nullopt;
  const json* content = eventsField(*message, "content");
  // Still an event: a result line is judged by subtype and is_error alone.
  if (!content) return ev;
  if (!content->is_array()) return std::nullopt;
  for (const json& item : *content) {
    CcContent c;
    // A null block becomes an empty one, which the scan ignores since its type matches nothing.
    // Any other non-object drops the whole line, blocks already decoded included.
    if (item.is_null()) {
      ev.content.push_back(c);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    const json* input;
    if (!eventsText(item, "type", c.type) || !eventsText(item, "text", c.text) || !eventsText(item, "name", c.name) ||
        !eventsObject(item, "input", input) || !eventsText(*input, "command", c.input_command) ||
        !eventsText(*input, "description", c.input_description))
      return std::nullopt;
    ev.content.push_back(std::move(c));
  }
  return ev;
}

std::optional<CxEvent> decodeCodexEvent(std::string_view line) {
  auto j = eventsParse(line);
  if (!j) return std::nullopt;
  CxEvent ev;
  const json *error, *item;
  if (!eventsText(*j, "type", ev.type) || !eventsText(*j, "message", ev.message) ||
      !eventsObject(*j, "error", error) || !eventsText(*error, "message", ev.error_message) ||
      !eventsObject(*j, "item", item))
    return std::nullopt;
  if (!eventsText(*item, "id", ev.item_id) || !eventsText(*item, "type", ev.item_type) ||
      !eventsText(*item, "text", ev.item_text) || !eventsText(*item, "command", ev.item_command) ||
      !eventsText(*item, "status", ev.item_status))
    return std::nullopt;
  return ev;
}

std::string toolLine(const OcEvent& ev) {
  std::string out = ev.part_tool.empty() ? "tool" : ev.part_tool;
  // The title wins over the command: tool "bash" with title "List files" gives "bash: List files".
  if (!ev.state_title.empty()) out += ": " + eventsFirstLineOf(ev.state_title);
  else if (!ev.input_command.empty()) out += ": " + eventsFirstLineOf(ev.input_command);
  return out;
}

std::string claudeToolLine(const CcContent& c) {
  std::string out = c.name.empty() ? "tool" : c.name;
  if (!c.input_description.empty()) out += ": " + eventsFirstLineOf(c.input_description);
  else if (!c.input_command.empty()) out += ": " + eventsFirstLineOf(c.input_command);
  return out;
}

std::string codexToolLine(std::string_view command) {
  std::string_view line = trimSpace(firstLine(command));
  // Cut first and repaired afterwards, since the cut may split a character. U+FFFD takes three
  // bytes, so the repaired text can slightly exceed the limit.
  if (line.size() > kCodexToolBytes) line = line.substr(0, kCodexToolBytes);
  if (line.empty()) return "shell";
  return "shell: " + toValidUTF8(line);
}

ScanResult ScanEvents(const ReadFn& in, const ProgressFn& progress) {
  EventsSink sink{progress, {}};
  std::string last_reason;
  Error rerr = eventsEachLine(in, [&](const std::string& line) {
    auto ev = decodeEvent(line);
    if (!ev) return;
    if (ev->type == "text") sink.collect(ev->part_text);
    else if (ev->type == "tool_use") sink.emit(toolLine(*ev));
    else if (ev->type == "step_finish" && !ev->part_reason.empty()) last_reason = ev->part_reason;
  });
  if (!rerr.ok()) return {std::move(sink.text), rerr};
  if (last_reason == "unknown") return {std::move(sink.text), eventsAbnormal("reason=unknown")};
  return {std::move(sink.text), Error()};
}

ScanResult ScanClaudeEvents(const ReadFn& in, const ProgressFn& progress) {
  EventsSink sink{progress, {}};
  std::optional<std::string> failure;
  Error rerr = eventsEachLine(in, [&](const std::string& line) {
    auto ev = decodeClaudeEvent(line);
    if (!ev) return;
    if (ev->type == "assistant") {
      for (const CcContent& c : ev->content) {
        if (c.type == "text" && !c.text.empty()) sink.collect(c.text);
        else if (c.type == "tool_use") sink.emit(claudeToolLine(c));
      }
    } else if (ev->type == "result") {
      // Success needs both is_error false and a subtype that is empty or "success"; is_error with
      // subtype "success" therefore fails as "subtype=success". A successful result does not clear
      // a failure noted earlier.
      if (!ev->is_error && (ev->subtype.empty() || ev->subtype == "success")) return;
      failure = ev->subtype.empty() ? std::string("is_error") : ev->subtype;
    }
  });
  if (!rerr.ok()) return {std::move(sink.text), rerr};
  if (failure) return {std::move(sink.text), eventsAbnormal("subtype=" + *failure)};
  return {std::move(sink.text), Error()};
}

ScanResult ScanCodexEvents(const ReadFn& in, const ProgressFn& progress) {
  EventsSink sink{progress, {}};
  std::optional<std::string> failure;
  std::set<std::string> seen;
  Error rerr = eventsEachLine(in, [&](const std::string& line) {
    auto ev = decodeCodexEvent(line);
    if (!ev) return;
    if (ev->type == "error") {
      // A later error or failed turn replaces this text, but nothing resets it, so one such event
      // is enough to fail the run.
      failure = ev->message.empty() ? std::string("error") : ev->message;
    } else if (ev->type == "turn.failed") {
      failure = ev->error_message.empty() ? std::string("turn.failed") : ev->error_message;
    } else if (ev->type == "item.started" || ev->type == "item.completed") {
      if (ev->item_type == "agent_message") {
        sink.collect(ev->item_text);
      } else if (ev->item_type == "command_execution") {
        // The first event of a command announces it, whether started or completed; insert()
        // reports an id already seen, so the second stays silent. Without an id the two cannot be
        // matched and each is shown.
        if (!ev->item_id.empty() && !seen.insert(ev->item_id).second) return;
        sink.emit(codexToolLine(ev->item_command));
      }
    }
  });
  if (!rerr.ok()) return {std::move(sink.text), rerr};
  if (failure) return {std::move(sink.text), eventsAbnormal(*failure)};
  return {std::move(sink.text), Error()};
}

ReadFn stringReader(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  // Shared, because a std::function may be copied: copies of the reader continue from one common
  // position.
  auto off = std::make_shared<size_t>(0);
  return [data, off](char* buf, size_t cap) -> Result<size_t> {
    // The offset never passes the size, so the subtraction cannot wrap; at the end it gives 0, the
    // end signal of a ReadFn.
    const size_t n = std::min(cap, data->size() - *off);
    std::memcpy(buf, data->data() + *off, n);
    *off += n;
    return n;
  };
}

// The descriptor is borrowed: it is not closed here and must stay open while the reader is in use.
ReadFn fdReader(int fd) {
  return [fd](char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(errnoError());
    }
  };
}

}  // namespace tv::agentsetup
