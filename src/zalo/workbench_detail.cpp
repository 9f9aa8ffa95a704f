// One conversation of the workbench: the transcript merged from the thread
// history and the durable inbox, the takeover record, and the operator's
// send.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/text.h"
#include "http/handler.h"
#include "store/store.h"
#include "store/zalo_contacts.h"
#include "store/zalo_control.h"
#include "store/zalo_history.h"
#include "zalo/inbox_request.h"
#include "zalo/media_cache.h"
#include "zalo/prompt_text.h"
#include "zalo/takeover.h"
#include "zalo/workbench.h"

namespace tv::zalo {

namespace {

// The cap is passed to the history read and to the inbox read separately, so a merged transcript
// can exceed it: with 200 lines from each and no pairs, it holds 400 rows.
constexpr int64_t kWorkbenchTranscriptRows = 200;
constexpr std::string_view kWorkbenchNoConversation = "không thấy hội thoại Zalo";
constexpr std::string_view kWorkbenchConversationUnreadable = "không đọc được hội thoại Zalo";

// The empty test must come first, because front() on an empty view is undefined.
bool workbenchOwnedCachePath(std::string_view path) {
  return !path.empty() && path.front() == '/' && zcaMediaOwnedName(path);
}

}  // namespace

// Pairs a history line that has no source id with an inbox row by sender and text. The NUL keeps
// the two parts apart: "ab" + "c" and "a" + "bc" would otherwise give the same key. An empty key
// means the pair cannot be matched, and both callers skip it.
std::string workbenchZaloLegacyUserKey(std::string_view who, std::string_view text) {
  const std::string_view w = trimSpace(who), t = trimSpace(text);
  if (w.empty() || t.empty()) return "";
  std::string key(w);
  key.push_back('\0');
  key.append(t);
  return key;
}

// Rebuilds the marker line from the stored path so that a history line can be compared with it:
// "/c/x.jpg" becomes "[media Zalo đã lưu: /c/x.jpg]". The result is empty when the path is not an
// acceptable cache path.
std::string workbenchZaloCachedMediaMarker(const store::ZaloInboxMessage& m) {
  const std::string path = trimmed(m.media_path);
  if (!workbenchOwnedCachePath(path)) return "";
  return std::string(kWorkbenchZaloCacheMarker) + path + "]";
}

// A message with media but no usable label still gets a marker, "[khách đã gửi media]". The
// projection compares this text byte for byte, so the wording here must stay equal to what the
// stored history lines hold.
std::string workbenchZaloIncomingMediaMarker(const store::ZaloInboxMessage& m) {
  if (!zcaCarriesMedia(m)) return "";
  std::string text = zcaMediaLabel(m.media_kind, m.media_title, 160);
  if (text.empty()) text = "media";
  return "[khách đã gửi " + text + "]";
}

// Marker lines are emptied, not removed, so the numbers in markers remain valid line indexes into
// the returned text. For a linked row, the lines cache marker, incoming marker, "hi" give an empty
// line, the incoming marker and "hi", with markers 0 and 1.
WorkbenchZaloProjection workbenchZaloHistoryProjection(const store::ZaloInboxMessage* linked,
                                                       const store::ZaloHistory& line) {
  const std::vector<std::string> unchanged = workbenchZaloTextLines(line.text);
  std::vector<std::string> lines = unchanged;
  for (std::string& l : lines)
    if (workbenchZaloHistoryCacheMarkerPath(l)) l.clear();
  WorkbenchZaloProjection out;
  // Transport lines are flagged only when the inbox row with the same message id backs them up.
  // Text that merely looks like a marker in an unlinked line, or in one of another role, gets no
  // index.
  if (linked != nullptr && line.role == "user" && !line.source_msg_id.empty() &&
      line.source_msg_id == linked->msg_id) {
    std::size_t next = 0;
    const std::string cache = workbenchZaloCachedMediaMarker(*linked);
    if (!cache.empty() && !unchanged.empty() && equalFoldUnicode(unchanged[0], cache)) {
      out.markers.push_back(0);
      next = 1;
    }
    const std::string incoming = workbenchZaloIncomingMediaMarker(*linked);
    if (!incoming.empty() && next < unchanged.size() && unchanged[next] == incoming)
      out.markers.push_back(static_cast<int>(next));
  }
  out.text = joinStrings(lines, "\n");
  return out;
}

// History lines go in first, then each inbox row is attached to one of them by message id, failing
// that by sender and text, and is appended as its own row if neither matches. Any failed read
// fails the whole transcript.
Result<std::vector<WorkbenchZaloConversationMessage>> ZaloWorkbench::workbenchZaloConversationMessages(
    std::string_view account_id, std::string_view thread_id, const WorkbenchZaloConversation& head) {
  auto history = store::ZaloHistories(store_).ZaloHistoryFor(account_id, thread_id, kWorkbenchTranscriptRows);
  if (!history) return fail(history.error());
  auto rows = store::ZaloInbox(store_).ZaloInboxConversationMessages(account_id, thread_id, kWorkbenchTranscriptRows);
  if (!rows) return fail(rows.error());
  std::vector<std::string> uids;
  for (const store::ZaloInboxMessage& m : *rows)
    if (!trimSpace(m.from_uid).empty()) uids.push_back(m.from_uid);
  auto contacts = store::ZaloContacts(store_).ZaloContactUsers(account_id, uids);
  if (!contacts) return fail(contacts.error());

  // The pointers refer to elements of rows, which must not be changed while this map is in use.
  // With a repeated message id the later row wins.
  std::unordered_map<std::string, const store::ZaloInboxMessage*> by_id;
  for (const store::ZaloInboxMessage& m : *rows)
    if (!m.msg_id.empty()) by_id[m.msg_id] = &m;

  std::vector<WorkbenchZaloConversationMessage> out;
  std::unordered_map<std::string, std::size_t> by_source;
  // Identical lines from one sender are used up in order. With positions 3 and 7, the first
  // matching inbox row takes 3, the second takes 7, and a third finds claimed equal to the size
  // and becomes a new row.
  struct Legacy {
    std::vector<std::size_t> positions;
    std::size_t claimed = 0;
  };
  std::unordered_map<std::string, Legacy> legacy;
  for (const store::ZaloHistory& line : *history) {
    const store::ZaloInboxMessage* linked = nullptr;
    if (!line.source_msg_id.empty())
      if (auto it = by_id.find(line.source_msg_id); it != by_id.end()) linked = it->second;
    WorkbenchZaloProjection p = workbenchZaloHistoryProjection(linked, line);
    WorkbenchZaloConversationMessage row;
    row.role = line.role;
    row.who = line.who;
    row.text = std::move(p.text);
    row.created_at = line.created_at;
    row.transport_markers = std::move(p.markers);
    row.source_message_id = line.source_msg_id;
    out.push_back(std::move(row));
    // A line with a source id is matched by that id alone and never enters the legacy map, so a
    // different message with the same words cannot claim it.
    if (!line.source_msg_id.empty()) {
      by_source[line.source_msg_id] = out.size() - 1;
    } else if (line.role == "user") {
      // The key uses the projected text, with cache markers already blanked, because the inbox
      // side is keyed on its visible text. It reads out.back() since p.text has been moved away.
      if (std::string key = workbenchZaloLegacyUserKey(line.who, out.back().text); !key.empty())
        legacy[key].positions.push_back(out.size() - 1);
    }
  }

  for (const store::ZaloInboxMessage& m : *rows) {
    std::optional<WorkbenchZaloConversationMedia> media = workbenchZaloMediaForInboxMessage(m, head);
    std::string avatar;
    if (auto c = contacts->find(m.from_uid); c != contacts->end()) avatar = trimmed(c->second.avatar);
    // Adds only what the inbox row has; the history line keeps its own text, role and time.
    auto give = [&](WorkbenchZaloConversationMessage& row) {
      if (media) row.media = media;
      if (!avatar.empty()) row.avatar = avatar;
    };
    // Empty ids are never stored in by_source, so an inbox row without an id falls through to the
    // text match.
    if (auto it = by_source.find(m.msg_id); it != by_source.end()) {
      give(out[it->second]);
      continue;
    }
    std::string visible = workbenchZaloVisibleText(m.text);
    std::string key = workbenchZaloLegacyUserKey(m.d_name, visible);
    if (!key.empty()) {
      if (auto it = legacy.find(key); it != legacy.end() && it->second.claimed < it->second.positions.size()) {
        WorkbenchZaloConversationMessage& row = out[it->second.positions[it->second.claimed++]];
        row.source_message_id = m.msg_id;
        give(row);
        continue;
      }
    }
    WorkbenchZaloConversationMessage row;
    row.role = "user";
    row.who = m.d_name;
    row.avatar = avatar;
    row.text = std::move(visible);
    row.created_at = m.created_at;
    row.media = std::move(media);
    row.source_message_id = m.msg_id;
    out.push_back(std::move(row));
  }
  // Sorting moves the rows, so it must follow all lookups through the stored positions. Being
  // stable, it leaves a history line ahead of an appended inbox row with the same time.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkbenchZaloConversationMessage& a, const WorkbenchZaloConversationMessage& b) {
                     return a.created_at < b.created_at;
                   });
  return out;
}

Error ZaloWorkbench::handleZaloInboxConversation(http::Exchange& ex) {
  const std::string account = trimmed(ex.queryValue("account_id")), thread = trimmed(ex.queryValue("thread_id"));
  if (account.empty() || thread.empty()) return http::clientError(400, "cần account_id và thread_id");
  auto scoped = workbenchZaloInboxScopeFromRequest(ex, store_, *log_, live_);
  // The scope helper has already written the response here, so an empty Error is returned to avoid
  // a second answer.
  if (!scoped) return Error();  // answered 409
  auto latest = store::ZaloInbox(store_).LatestZaloInboxMessage(account, thread);
  if (!latest) {
    log_->error("read Inbox conversation", {kv("err", latest.error())});
    ex.writeErr(500, kWorkbenchConversationUnreadable);
    return Error();
  }
  // Two levels: a failed read was handled above, while an empty optional means that the thread has
  // no inbox message.
  if (!*latest) return http::clientError(404, std::string(kWorkbenchNoConversation));
  const store::ZaloInboxMessage& m = **latest;
  // A conversation outside the scope gets the same 404 as an unknown one, so the answer does not
  // reveal that it exists.
  if (scoped->second && !scoped->first.matchesForwardingSource(m))
    return http::clientError(404, std::string(kWorkbenchNoConversation));
  auto head = workbenchZaloConversationFor(m);
  if (!head) {
    log_->error("build Inbox conversation detail", {kv("err", head.error())});
    ex.writeErr(500, "không đọc được danh bạ Zalo");
    return Error();
  }
  // Must run before the transcript is built, because the media lookup and its URLs take the
  // session from the head.
  if (scoped->second) bindWorkbenchZaloConversationToScope(*head, scoped->first);
  auto messages = workbenchZaloConversationMessages(account, thread, *head);
  if (!messages) {
    log_->error("read Inbox transcript", {kv("err", messages.error())});
    ex.writeErr(500, "không đọc được lịch sử Zalo");
    return Error();
  }
  auto control = store::ZaloControls(store_).ZaloControl(account, thread);
  if (!control) {
    ex.writeErr(500, kZaloControlUnreadable);
    return Error();
  }
  nlohmann::ordered_json body;
  body["control"] = ipc::toJSON(*control);
  body["conversation"] = workbenchZaloConversationJSON(*head);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WorkbenchZaloConversationMessage& row : *messages) list.push_back(workbenchZaloConversationMessageJSON(row));
  body["messages"] = std::move(list);
  ex.writeJSON(200, body);
  return Error();
}

// The request only selects the conversation. The account, thread and group flag used for sending
// come from its latest stored inbox row, so a thread without an inbox row cannot be written to.
Error ZaloWorkbench::handleZaloInboxSend(http::Exchange& ex) {
  WorkbenchZaloInboxSendRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string account = trimmed(req.account_id), thread = trimmed(req.thread_id);
  if (account.empty() || thread.empty() || trimSpace(req.message).empty())
    return http::clientError(400, "cần account_id, thread_id và message");
  auto latest = store::ZaloInbox(store_).LatestZaloInboxMessage(account, thread);
  if (!latest) {
    log_->error("read Inbox send conversation", {kv("err", latest.error())});
    ex.writeErr(500, kWorkbenchConversationUnreadable);
    return Error();
  }
  if (!*latest) return http::clientError(404, std::string(kWorkbenchNoConversation));
  const store::ZaloInboxMessage& m = **latest;
  // The caller's flag has to agree with the stored row, or nothing is sent.
  if (m.is_group != req.is_group) return http::clientError(400, "is_group không khớp hội thoại Zalo");
  auto scoped = workbenchZaloInboxScopeFromRequest(ex, store_, *log_, live_);
  if (!scoped) return Error();  // answered 409
  if (scoped->second && !scoped->first.matchesForwardingSource(m))
    return http::clientError(404, std::string(kWorkbenchNoConversation));
  const std::string slot = zcaSlotForAccountID(store_, live_, m.account_id);
  if (slot.empty()) return http::clientError(404, "không tìm thấy tài khoản Zalo");
  // Calling an empty std::function would throw, so an unset sender is answered with 409 first.
  if (!send_) return http::clientError(409, "chưa đăng nhập Zalo — không gửi được");
  // The message goes out as received; trimming was used only to reject a blank one. An
  // http::Status inside the error supplies the response code, and any other error becomes 500.
  if (Error e = send_(slot, m.account_id, m.thread_id, req.message, m.is_group); !e.ok()) {
    const http::Status* s = e.as<http::Status>();
    ex.writeErr(s ? s->code : 500, e.message());
    return Error();
  }
  ex.writeJSON(200, nlohmann::ordered_json{{"sent", true}});
  return Error();
}

}  // namespace tv::zalo
