/*
 * Turns the extension's text frames into records and commands into text, and holds the field
 * tables of the wire records. A `describe` table ties struct members to JSON keys; the two codec
 * functions handle by hand only the free-form parts, `data` coming in and `args` going out. The
 * key strings are the contract with the other side, so renaming a member is harmless while
 * changing a string is not.
 */
#include "browser/wire.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tv::browser {

// Fails at the first of three steps: text that does not parse, JSON that is not an object, fields
// that cannot be decoded.
Result<BridgeMessage> decodeBridgeMessage(std::string_view text) {
  auto j = parseJSONStrict(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(Error("browser bridge frame is not an object"));
  BridgeMessage m;
  if (Error e = ipc::decodeInto(*j, m); !e.ok()) return fail(e);
  // Encoded back to text so the record can carry JSON of whatever shape the action answered with:
  // a `data` of {"id":5} is stored as that text.
  if (auto it = j->find("data"); it != j->end() && !it->is_null()) m.data = encodeJSON(*it);
  return m;
}

Result<std::string> encodeBridgeCommand(const BridgeCommand& cmd) {
  // The ordered type keeps `args` behind the three table fields. Id "7", action "tab_close" and
  // arguments {"tab_id":5} become
  // {"type":"command","id":"7","action":"tab_close","args":{"tab_id":5}}.
  nlohmann::ordered_json frame = ipc::toJSON(BridgeCommandFrame{"command", cmd.id, cmd.action});
  // Set first so that a command without arguments still carries the key.
  frame["args"] = nullptr;
  if (!cmd.args.empty()) {
    // Parsed rather than pasted in as text, so malformed arguments fail here instead of producing
    // a broken frame.
    auto args = parseJSONStrict(cmd.args);
    if (!args) return fail(wrap(args.error(), "browser bridge command arguments"));
    frame["args"] = std::move(*args);
  }
  return encodeJSON(frame);
}

}  // namespace tv::browser

namespace tv::ipc {

using namespace browser;

// Each table is a function-local static: built on the first call, by one thread only, and shared
// by reference afterwards. The specialisations are declared in wire.h because one must be declared
// before a use that would instantiate the general template, so a new record needs its declaration
// there as well.
template <>
const RecordDesc& describe<BridgeMessage>() {
  using R = BridgeMessage;
  // `data` has no entry here; decodeBridgeMessage fills it after the table has run.
  static const RecordDesc d("bridgeMessage", {field<&R::type>("type"), field<&R::id>("id"),
                                              field<&R::session_id>("session_id"), field<&R::sequence>("sequence"),
                                              field<&R::error>("error"),
                                              field<&R::mime>("mime"), field<&R::chunk>("chunk")});
  return d;
}

template <>
const RecordDesc& describe<BridgeFirstFrame>() {
  using R = BridgeFirstFrame;
  static const RecordDesc d("bridgeFirstFrame", {field<&R::type>("type"), field<&R::token>("token", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<BridgeCommandFrame>() {
  using R = BridgeCommandFrame;
  static const RecordDesc d("bridgeCommand", {field<&R::type>("type"), field<&R::id>("id"),
                                              field<&R::action>("action")});
  return d;
}

template <>
const RecordDesc& describe<BridgeTranscriptStatus>() {
  using R = BridgeTranscriptStatus;
  static const RecordDesc d("bridgeTranscriptStatus",
                            {field<&R::recording_id>("recording_id"), field<&R::session_id>("session_id"),
                             field<&R::next_sequence>("next_sequence"), field<&R::queued>("queued"),
                             field<&R::failed>("failed"), field<&R::last_error>("last_error", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<BridgeTranscriptStatusFrame>() {
  using R = BridgeTranscriptStatusFrame;
  // The status is embedded and given no key of its own: its fields come from the
  // BridgeTranscriptStatus table above, so a key added there reaches this frame too.
  static const RecordDesc d("bridgeTranscriptStatusFrame", {field<&R::type>("type"), embed<&R::status>()});
  return d;
}

template <>
const RecordDesc& describe<BridgeTranscriptErrorFrame>() {
  using R = BridgeTranscriptErrorFrame;
  static const RecordDesc d("bridgeTranscriptError",
                            {field<&R::type>("type"), field<&R::id>("id"), field<&R::error>("error")});
  return d;
}

template <>
const RecordDesc& describe<BridgeTranscriptSession>() {
  using R = BridgeTranscriptSession;
  static const RecordDesc d("bridgeTranscriptSession", {field<&R::id>("id"), field<&R::title>("title"),
                                                        field<&R::profile>("profile"), field<&R::status>("status")});
  return d;
}

template <>
const RecordDesc& describe<BridgeTranscriptSessionsFrame>() {
  using R = BridgeTranscriptSessionsFrame;
  static const RecordDesc d("bridgeTranscriptSessions",
                            {field<&R::type>("type"), list<&R::sessions>("sessions"), field<&R::ready>("ready")});
  return d;
}

template <>
const RecordDesc& describe<BrowserBridgeState>() {
  using R = BrowserBridgeState;
  static const RecordDesc d("browserBridgeState",
                            {field<&R::connected>("connected"), field<&R::paused>("paused"),
                             field<&R::paired>("paired"), field<&R::detail>("detail", kOmitEmpty),
                             field<&R::directory>("directory", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<BridgeInstallReply>() {
  using R = BridgeInstallReply;
  static const RecordDesc d("bridgeInstallReply", {field<&R::directory>("directory"), field<&R::changed>("changed")});
  return d;
}

template <>
const RecordDesc& describe<BridgePairRequest>() {
  using R = BridgePairRequest;
  static const RecordDesc d("bridgePairRequest", {field<&R::origin>("origin")});
  return d;
}

template <>
const RecordDesc& describe<BridgePairReply>() {
  using R = BridgePairReply;
  static const RecordDesc d("bridgePairReply", {field<&R::token>("token"), field<&R::expires_at>("expires_at")});
  return d;
}

template <>
const RecordDesc& describe<BridgeEnrollReply>() {
  using R = BridgeEnrollReply;
  static const RecordDesc d("bridgeEnrollReply", {field<&R::expires_at>("expires_at")});
  return d;
}

template <>
const RecordDesc& describe<BridgePauseRequest>() {
  using R = BridgePauseRequest;
  static const RecordDesc d("bridgePauseRequest", {field<&R::paused>("paused")});
  return d;
}

}  // namespace tv::ipc
