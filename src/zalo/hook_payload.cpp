/*
 * Turns a batch of messages and its routing rule into the value a hook process reads, and supplies
 * the record descriptions that give its parts their JSON names. hookPayload copies the first
 * message's conversation, all the texts and the rule, then adds the daemon's callback addresses;
 * zcaHookMessage converts a single message for callers that attach one. The describe
 * specializations each build their table once, on first use, and return the same object
 * afterwards. A new field therefore needs both a struct member and an entry in its table.
 */
#include "zalo/hook_payload.h"

#include <filesystem>

#include "base/text.h"
#include "base/timefmt.h"
#include "http/request.h"
#include "zalo/accounts.h"
#include "zalo/groups.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaHookMsg>() {
  using R = zalo::ZcaHookMsg;
  // The quoted names are the keys a hook script reads, so renaming one breaks scripts although the
  // C++ still compiles.
  static const RecordDesc d("zcaHookMsg", {field<&R::id>("id"), field<&R::nick>("nick"),
                                           field<&R::zalo_uid>("zalo_uid"), field<&R::text>("text")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookBatch>() {
  using R = zalo::ZcaHookBatch;
  static const RecordDesc d("zcaHookBatch", {field<&R::thread_id>("thread_id"), field<&R::is_group>("is_group"),
                                             field<&R::group>("group"), field<&R::nick>("nick"),
                                             field<&R::msg_ids>("msg_ids"), field<&R::text>("text"),
                                             list<&R::messages>("messages")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookRule>() {
  using R = zalo::ZcaHookRule;
  static const RecordDesc d("zcaHookRule", {field<&R::id>("id"), field<&R::account_slot>("account_slot"),
                                            field<&R::session>("session"), field<&R::groups>("groups"),
                                            field<&R::all_dm>("all_dm"), field<&R::debounce_sec>("debounce_sec")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookTools>() {
  using R = zalo::ZcaHookTools;
  static const RecordDesc d("zcaHookTools", {field<&R::send_url>("send_url"), field<&R::groups_url>("groups_url"),
                                             field<&R::token_file>("token_file")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookMsg2>() {
  using R = zalo::ZcaHookMsg2;
  // The media entries carry kOmitEmpty, so a plain text message has no media keys at all and a
  // script must test for them before reading. The entries above them stay even when blank.
  static const RecordDesc d("zcaHookMsg2", {
                                               field<&R::id>("id"),
                                               field<&R::thread_id>("thread_id"),
                                               field<&R::is_group>("is_group"),
                                               field<&R::group>("group"),
                                               field<&R::nick>("nick"),
                                               field<&R::zalo_uid>("zalo_uid"),
                                               field<&R::text>("text"),
                                               field<&R::media_url>("media_url", kOmitEmpty),
                                               field<&R::media_kind>("media_kind", kOmitEmpty),
                                               field<&R::media_title>("media_title", kOmitEmpty),
                                               field<&R::media_path>("media_path", kOmitEmpty),
                                               field<&R::media_type>("media_type", kOmitEmpty),
                                               field<&R::media_size>("media_size", kOmitEmpty),
                                               field<&R::media_error>("media_error", kOmitEmpty),
                                           });
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookSent>() {
  using R = zalo::ZcaHookSent;
  static const RecordDesc d("zcaHookSent", {field<&R::thread_id>("thread_id"), field<&R::is_group>("is_group"),
                                            field<&R::message>("message")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookPayload>() {
  using R = zalo::ZcaHookPayload;
  // One record serves the different phases: the default texts, the message and the sent reply drop
  // out when unset, while the batch, rule, groups and tools are part of the record in each phase.
  static const RecordDesc d("zcaHookPayload", {
                                                  field<&R::phase>("phase"),
                                                  object<&R::batch>("batch"),
                                                  object<&R::rule>("rule"),
                                                  list<&R::rule_groups>("rule_groups"),
                                                  object<&R::tools>("tools"),
                                                  field<&R::default_prompt>("default_prompt", kOmitEmpty),
                                                  field<&R::default_reply>("default_reply", kOmitEmpty),
                                                  object<&R::message>("message", kOmitEmpty),
                                                  object<&R::sent>("sent", kOmitEmpty),
                                              });
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

// Works on copies only, so the result stays valid after the messages and the rule are gone. An
// empty batch is allowed: the conversation fields, ids and texts then stay blank while the rule
// and tools are still filled.
ZcaHookPayload hookPayload(std::string_view phase, const std::vector<ZcaMessage>& messages, const ZcaRule& rule,
                           int port, std::string_view daemon_home) {
  ZcaHookPayload p;
  p.phase = std::string(phase);
  // Resolved once, before the rule copy, the group lookup and the addresses, so that all three
  // speak of the same slot.
  const std::string slot = rule.account_slot.empty() ? std::string(kDefaultZcaSlot) : rule.account_slot;
  // Filled by position, in the order ZcaHookRule declares its members. The first three are all
  // strings, so a swap would compile and go unnoticed.
  p.rule = {rule.id, slot, rule.session, rule.groups, rule.all_dm, rule.debounce_sec};
  p.rule_groups = lookupZcaGroupNamesFor(slot, rule.groups);

  // For a blank slot the path becomes /zalo/zca/accounts/default, to which /send or /groups is
  // added.
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/zalo/zca/accounts/" + slot;
  p.tools.send_url = base + "/send";
  // The empty check must come first, as front() on an empty vector is undefined. The time is
  // escaped because an offset such as +07:00 holds a plus sign, which a query string may read as a
  // space.
  if (!messages.empty() && !messages.front().received_at.isZero())
    p.tools.send_url += "?source_at=" + http::queryEscape(formatRFC3339Nano(messages.front().received_at));
  p.tools.groups_url = base + "/groups";
  // Only the path of the token file is handed over, so the token itself does not appear in the
  // payload.
  p.tools.token_file = (std::filesystem::path(daemon_home) / "token").string();

  if (!messages.empty()) {
    const ZcaMessage& first = messages.front();
    p.batch.thread_id = first.thread_id;
    p.batch.is_group = first.is_group;
    p.batch.group = first.group_name;
    p.batch.nick = first.d_name;
  }
  // A message without text still takes its place in the join: "a", "" and "b" give "a", an empty
  // line, then "b".
  std::vector<std::string> texts;
  for (const ZcaMessage& m : messages) {
    p.batch.msg_ids.push_back(m.msg_id);
    texts.push_back(m.text);
    p.batch.messages.push_back({m.msg_id, m.d_name, m.from_uid, m.text});
  }
  p.batch.text = joinStrings(texts, "\n");
  return p;
}

// Also filled by position, fourteen values in the declaration order of ZcaHookMsg2. The media kind
// passes through zcaMediaKind first, so the hook sees that function's result and not the raw
// field.
ZcaHookMsg2 zcaHookMessage(const ZcaMessage& m) {
  return {m.msg_id,    m.thread_id, m.is_group,   m.group_name, m.d_name,     m.from_uid,
          m.text,      m.media_url, std::string(zcaMediaKind(m.media_kind)), m.media_title,
          m.media_path, m.media_type, m.media_size, m.media_error};
}

}  // namespace tv::zalo
