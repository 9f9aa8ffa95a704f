/*
 * Serves the Zalo inbox over HTTP from the store: a list of recent messages, a list of
 * conversations, and an event stream that tells clients when something changed. New messages enter
 * through publishWorkbenchZaloInboxEvent, and the hub copies each event into one bounded queue per
 * open stream. The stream frames carry no content, so a client must read a list again to learn
 * what is new. Stored text passes through the line helpers first, which take out marker lines and
 * fall back to a media label when nothing readable is left. A conversation head is built from an
 * inbox row, then updated from the history, then tied to a session, in that order.
 */
#include "zalo/workbench.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/text.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_contacts.h"
#include "store/zalo_history.h"
#include "zalo/inbox_request.h"
#include "zalo/media_cache.h"

namespace tv::ipc {

// The record lives in tv::zalo, but a specialisation has to be written in a namespace that
// encloses the primary template, hence the separate tv::ipc block.
template <>
const RecordDesc& describe<zalo::WorkbenchZaloInboxSendRequest>() {
  using R = zalo::WorkbenchZaloInboxSendRequest;
  static const RecordDesc d("workbenchZaloInboxSendRequest",
                            {field<&R::account_id>("account_id"), field<&R::thread_id>("thread_id"),
                             field<&R::is_group>("is_group"), field<&R::message>("message")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

// The range in this message is also written out in workbenchLimit; change both together.
constexpr std::string_view kWorkbenchBadLimit = "limit phải từ 1 đến 50";
// The blank line ends a server-sent event. The `data: {}` line is needed although it says nothing,
// because a browser does not dispatch an event without data.
constexpr std::string_view kWorkbenchReady = "event: ready\ndata: {}\n\n";
constexpr std::string_view kWorkbenchChange = "event: inbox\ndata: {}\n\n";

// The `limit` query value: blank gives `fallback`, else a decimal integer
// (an optional sign) from 1 to 50.
std::optional<int64_t> workbenchLimit(http::Exchange& ex, int64_t fallback) {
  // `v` is a view into `raw`, so the string has to stay alive until parsing is done.
  const std::string raw = ex.queryValue("limit");
  std::string_view v = trimSpace(raw);
  if (v.empty()) return fallback;
  // std::from_chars accepts a minus sign but no plus, so one plus is removed by hand: "+5" gives
  // 5. A lone "+" leaves `v` empty and is refused below, not replaced by the fallback.
  if (v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Comparing `end` refuses trailing characters such as "20x", and `ec` catches numbers too large
  // for int64_t. "-3" parses but fails the range test.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 50) return std::nullopt;
  return n;
}

// Converting to UTC first gives all times in the replies the same offset.
std::string workbenchTime(const Time& t) { return formatRFC3339Nano(t.utc()); }

// The NUL between the parts keeps pairs apart: without it account "1" with thread "23" and account
// "12" with thread "3" would both become "123".
std::string conversationKey(std::string_view account, std::string_view thread) {
  std::string k(account);
  k.push_back('\0');
  k.append(thread);
  return k;
}

// The comparison is case-sensitive, so callers pass `s` in lower case already.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// ---- The hub.

WorkbenchZaloInboxHub::Subscription WorkbenchZaloInboxHub::subscribe() {
  // The queue is shared between the hub's map and the subscriber, so it stays valid for a reader
  // after the hub has dropped its entry.
  auto q = std::make_shared<Queue<WorkbenchZaloInboxEvent>>(kWorkbenchZaloInboxQueue);
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Ids count upwards and are not reused after an unsubscribe, so an old unsubscribe function
    // cannot remove a newer subscriber.
    id = ++next_;
    subs_[id] = q;
  }
  // The function captures `this`, so the hub must outlive the subscription. Calling it twice does
  // no harm: the second erase finds nothing.
  return {q, [this, id] {
            std::lock_guard lock(mu_);
            subs_.erase(id);
          }};
}

// Holds the lock for the whole loop so that no subscriber joins or leaves meanwhile. The result of
// tryPush is ignored: an event that a queue does not accept is dropped for that subscriber and not
// retried, so one slow stream does not hold up the others.
void WorkbenchZaloInboxHub::publish(std::string_view account_id, std::string_view thread_id, bool is_group) {
  std::lock_guard lock(mu_);
  for (auto& [id, q] : subs_) (void)q->tryPush({std::string(account_id), std::string(thread_id), is_group});
}

// The count can be out of date as soon as the lock is released, so use it as information and not
// as a guard.
std::size_t WorkbenchZaloInboxHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

// Messages with a blank account or thread id are skipped, because no conversation could be matched
// to them. The ids are passed on as they stand, without trimming.
void publishWorkbenchZaloInboxEvent(WorkbenchZaloInboxHub& hub, const store::ZaloInboxMessage& m) {
  if (trimSpace(m.account_id).empty() || trimSpace(m.thread_id).empty()) return;
  hub.publish(m.account_id, m.thread_id, m.is_group);
}

// ---- Stored history text.

std::vector<std::string> workbenchZaloTextLines(std::string_view text) {
  // Turns "\r\n" and a lone "\r" into "\n" before splitting, so "a\r\nb\rc" gives the three lines
  // a, b and c. The result is never longer than the input, so the one reserve is enough.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s.push_back('\n');
      // Skips the line feed of a pair, which would otherwise add an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  // The parts are copied into strings since `s` ends with this function.
  std::vector<std::string> out;
  for (std::string_view part : split(s, "\n")) out.emplace_back(part);
  return out;
}

// Returns the path from a line made of the cache marker, a path and a closing bracket. Case and
// outer spaces do not matter, but the path must be absolute and have a name the media cache
// recognises as its own. A line that fails any test is ordinary text and stays visible.
std::optional<std::string> workbenchZaloHistoryCacheMarkerPath(std::string_view raw) {
  const std::string_view line = trimSpace(raw);
  const size_t n = kWorkbenchZaloCacheMarker.size();
  // Besides the n bytes of the marker and the bracket, at least one byte must be left for the
  // path; this also keeps the substr lengths below from underflowing.
  if (line.size() <= n + 1 || line.back() != ']') return std::nullopt;
  if (!equalFoldUnicode(line.substr(0, n), kWorkbenchZaloCacheMarker)) return std::nullopt;
  std::string path = trimmed(line.substr(n, line.size() - n - 1));
  if (path.empty() || !std::filesystem::path(path).is_absolute() || !zcaMediaOwnedName(path)) return std::nullopt;
  return path;
}

// A marker line is emptied, not removed, so the other lines keep their positions: "a", marker, "b"
// becomes "a", "", "b".
std::string workbenchZaloVisibleText(std::string_view text) {
  std::vector<std::string> lines = workbenchZaloTextLines(text);
  for (std::string& l : lines)
    if (workbenchZaloHistoryCacheMarkerPath(l)) l.clear();
  return joinStrings(lines, "\n");
}

bool workbenchZaloConversationTransportMarker(std::string_view raw) {
  static constexpr std::string_view kSent = "khách đã gửi";
  const std::string_view line = trimSpace(raw);
  // The phrase takes 17 bytes in UTF-8, so with its two brackets the shortest marker has 19 bytes,
  // the first length that passes.
  if (line.size() <= 18 || line.front() != '[' || line.back() != ']') return false;
  const std::string_view inner = trimSpace(line.substr(1, line.size() - 2));
  // The bare phrase must match exactly as written. The longer form is compared in lower case and
  // needs a space after the phrase, so "[Khách đã gửi ảnh]" counts as a marker, while a bracketed
  // line that merely starts with other words does not.
  if (inner == kSent) return true;
  const std::string lower = toLowerUnicode(inner);
  return lower.size() > kSent.size() && lower.starts_with(std::string(kSent) + " ");
}

// Gives the text a person wrote: cache markers are blanked first, then transport marker lines are
// dropped, then the whole is trimmed. Blank lines between text lines remain. A message of nothing
// but markers gives "", which callers take as the sign to use a media label.
std::string workbenchZaloConversationText(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string& l : workbenchZaloTextLines(workbenchZaloVisibleText(text)))
    if (!workbenchZaloConversationTransportMarker(l)) kept.push_back(std::move(l));
  return trimmed(joinStrings(kept, "\n"));
}

// The order of the tests matters. GIF comes before the general image test because "image/gif" also
// starts with "image/", and a sticker stored as "image/png" has to be caught before it becomes a
// picture.
std::string workbenchZaloConversationMediaLabel(const store::ZaloInboxMessage& m) {
  // zcaMediaKind turns the plain text type into "", without which every text message would reach
  // the attachment label below.
  const std::string kind = toLowerUnicode(trimSpace(zcaMediaKind(m.media_kind)));
  const std::string type = toLowerUnicode(trimSpace(m.media_type));
  if (containsAny(kind, {"gif"}) || type == "image/gif") return "Ảnh GIF";
  if (containsAny(kind, {"sticker"})) return "Nhãn dán";
  if (containsAny(kind, {"photo", "image"}) || type.starts_with("image/")) return "Hình ảnh";
  if (containsAny(kind, {"video"}) || type.starts_with("video/")) return "Video";
  if (containsAny(kind, {"voice", "audio"}) || type.starts_with("audio/")) return "Tin nhắn thoại";
  if (containsAny(kind, {"location"})) return "Vị trí";
  if (containsAny(kind, {"recommended", "link"})) return "Liên kết";
  // Any remaining sign of media gets the general attachment label; a message with none gives "".
  if (!kind.empty() || !type.empty() || !trimSpace(m.media_url).empty() || !trimSpace(m.media_path).empty() ||
      !trimSpace(m.media_title).empty())
    return "Tệp đính kèm";
  return "";
}

// The result is never empty: readable text wins, then the media label, then a fixed phrase.
std::string workbenchZaloConversationPreview(const store::ZaloInboxMessage& m) {
  if (std::string text = workbenchZaloConversationText(m.text); !text.empty()) return text;
  if (std::string label = workbenchZaloConversationMediaLabel(m); !label.empty()) return label;
  return "Tin nhắn mới";
}

// Takes the first marker and ignores later ones. It needs the stored text as it is, since
// workbenchZaloVisibleText blanks the very lines this looks for.
std::string workbenchZaloHistoryMediaPath(std::string_view text) {
  for (const std::string& l : workbenchZaloTextLines(text))
    if (auto p = workbenchZaloHistoryCacheMarkerPath(l)) return *p;
  return "";
}

// ---- Records.

nlohmann::ordered_json workbenchZaloConversationJSON(const WorkbenchZaloConversation& c) {
  nlohmann::ordered_json j;
  j["account_id"] = c.account_id;
  j["thread_id"] = c.thread_id;
  j["title"] = c.title;
  if (!c.avatar.empty()) j["avatar"] = c.avatar;
  if (!c.member_avatars.empty()) j["member_avatars"] = c.member_avatars;
  if (c.member_count != 0) j["member_count"] = c.member_count;
  j["is_group"] = c.is_group;
  j["last_text"] = c.last_text;
  j["state"] = c.state;
  j["created_at"] = workbenchTime(c.created_at);
  if (!c.session_id.empty()) j["session_id"] = c.session_id;
  if (!c.session_name.empty()) j["session_name"] = c.session_name;
  if (!c.session_agent.empty()) j["session_agent"] = c.session_agent;
  if (!c.session_status.empty()) j["session_status"] = c.session_status;
  return j;
}

nlohmann::ordered_json workbenchZaloConversationMessageJSON(const WorkbenchZaloConversationMessage& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  if (!m.who.empty()) j["who"] = m.who;
  if (!m.avatar.empty()) j["avatar"] = m.avatar;
  j["text"] = m.text;
  j["created_at"] = workbenchTime(m.created_at);
  if (m.media) {
    nlohmann::ordered_json media;
    media["url"] = m.media->url;
    media["kind"] = m.media->kind;
    if (!m.media->title.empty()) media["title"] = m.media->title;
    if (!m.media->type.empty()) media["type"] = m.media->type;
    if (m.media->size != 0) media["size"] = m.media->size;
    j["media"] = std::move(media);
  }
  if (!m.transport_markers.empty()) {
    nlohmann::ordered_json markers = nlohmann::ordered_json::array();
    // The double braces make each element an object such as {"line": 3}, not a two-element array.
    for (int line : m.transport_markers) markers.push_back({{"line", line}});
    j["transport_markers"] = std::move(markers);
  }
  return j;
}

// ---- Heads.

ZaloWorkbench::ZaloWorkbench(ZaloWorkbenchDeps deps)
    : store_(*deps.store),
      log_(deps.log ? deps.log : Logger::discard()),
      live_(std::move(deps.live)),
      send_(std::move(deps.send)) {}

// Builds a head from one inbox row. A failed store read ends the build with an error, while a
// contact that is not found merely leads to the next title: the message's own name, then a fixed
// phrase. The session comes from the batch that took in this message, if there is one.
Result<WorkbenchZaloConversation> ZaloWorkbench::workbenchZaloConversationFor(const store::ZaloInboxMessage& m) {
  WorkbenchZaloConversation c;
  c.account_id = m.account_id;
  c.thread_id = m.thread_id;
  c.is_group = m.is_group;
  c.last_text = workbenchZaloConversationPreview(m);
  c.state = m.state;
  c.created_at = m.created_at;
  store::ZaloContacts contacts(store_);
  if (m.is_group) {
    auto g = contacts.ZaloContactGroup(m.account_id, m.thread_id);
    if (!g) return fail(g.error());
    if (*g) {
      c.title = (*g)->name;
      c.avatar = (*g)->avatar;
      c.member_avatars = (*g)->member_avatars;
      c.member_count = (*g)->member_count;
    }
    if (c.title.empty()) c.title = m.group_name;
    if (c.title.empty()) c.title = "Nhóm Zalo";
  } else {
    // A one-to-one chat is looked up by the sender's id, and the display name is preferred to the
    // Zalo name.
    auto u = contacts.ZaloContactUser(m.account_id, m.from_uid);
    if (!u) return fail(u.error());
    if (*u) {
      c.title = (*u)->display_name.empty() ? (*u)->zalo_name : (*u)->display_name;
      c.avatar = (*u)->avatar;
    }
    if (c.title.empty()) c.title = m.d_name;
    if (c.title.empty()) c.title = "Liên hệ Zalo";
  }
  auto batch = store::ZaloBatches(store_).ZaloBatchForInboxMessage(m.account_id, m.thread_id, m.msg_id);
  if (!batch) return fail(batch.error());
  if (*batch) {
    if (std::string sid = trimmed((*batch)->sid); !sid.empty()) {
      c.session_id = sid;
      // If the session cannot be read, its id is kept and the name, agent and status stay empty,
      // so the JSON leaves them out.
      if (auto s = store::Sessions(store_).Session(sid)) {
        c.session_name = s->name;
        c.session_agent = s->agent;
        c.session_status = s->status;
      }
    }
  }
  return c;
}

// Replaces the head's preview and time when the last history line is newer than the inbox row, for
// example after a reply. State and session are left as they were.
Error ZaloWorkbench::workbenchZaloConversationUseLastMessage(WorkbenchZaloConversation& head,
                                                             const store::ZaloInboxMessage& m) {
  auto lines = store::ZaloHistories(store_).ZaloHistoryFor(m.account_id, m.thread_id, 1);
  if (!lines) return lines.error();
  if (lines->empty()) return Error();
  const store::ZaloHistory& line = lines->back();
  // Strictly newer: at equal times the inbox row's own preview stays.
  if (!(line.created_at > m.created_at)) return Error();
  std::string text = workbenchZaloConversationText(line.text);
  if (text.empty()) {
    if (std::string src = trimmed(line.source_msg_id); !src.empty()) {
      // The line often comes from the row already at hand, which saves a store read; otherwise its
      // source message is fetched for the label.
      if (line.source_msg_id == m.msg_id) {
        text = workbenchZaloConversationMediaLabel(m);
      } else {
        auto found = store::ZaloInbox(store_).ZaloInboxMessageFor(m.account_id, m.thread_id, line.source_msg_id);
        if (!found) return found.error();
        if (*found) text = workbenchZaloConversationMediaLabel(**found);
      }
    }
  }
  if (text.empty()) text = "Tin nhắn mới";
  // The prefix is added last, so it also covers a media label or the fixed phrase.
  if (line.role == "bot") text = "Bạn: " + text;
  head.last_text = std::move(text);
  // The time moves together with the text; handleZaloInboxConversations sorts its entries by this
  // same rule.
  head.created_at = line.created_at;
  return Error();
}

void ZaloWorkbench::bindWorkbenchZaloConversationToScope(WorkbenchZaloConversation& head,
                                                         const WorkbenchZaloInboxScope& scope) {
  // A session found through the message's batch takes precedence; the scope's session just fills
  // the gap.
  if (!trimSpace(head.session_id).empty()) return;
  const std::string sid = trimmed(scope.sessionID);
  if (sid.empty()) return;
  head.session_id = sid;
  if (auto s = store::Sessions(store_).Session(sid)) {
    head.session_name = s->name;
    head.session_agent = s->agent;
    head.session_status = s->status;
  }
}

// ---- The list routes.

Error ZaloWorkbench::handleZaloInboxList(http::Exchange& ex) {
  auto limit = workbenchLimit(ex, 20);
  if (!limit) return http::clientError(400, std::string(kWorkbenchBadLimit));
  auto rows = store::ZaloInbox(store_).RecentZaloInboxMessages(*limit);
  // The cause goes to the log and the client gets a general message. An empty Error is returned
  // because the response has already been written.
  if (!rows) {
    log_->error("list recent Zalo inbox", {kv("err", rows.error())});
    ex.writeErr(500, "failed to list Zalo inbox");
    return Error();
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const store::ZaloInboxMessage& m : *rows) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["account_id"] = m.account_id;
    j["thread_id"] = m.thread_id;
    j["message_id"] = m.msg_id;
    j["from_name"] = m.d_name;
    j["group_name"] = m.group_name;
    j["is_group"] = m.is_group;
    // Cache marker lines hold absolute paths on this machine, so they are blanked before the text
    // leaves.
    j["text"] = workbenchZaloVisibleText(m.text);
    j["state"] = m.state;
    j["created_at"] = workbenchTime(m.created_at);
    out.push_back(std::move(j));
  }
  ex.writeJSON(200, out);
  return Error();
}

Error ZaloWorkbench::handleZaloInboxConversations(http::Exchange& ex) {
  auto limit = workbenchLimit(ex, 50);
  if (!limit) return http::clientError(400, std::string(kWorkbenchBadLimit));
  auto scoped = workbenchZaloInboxScopeFromRequest(ex, store_, *log_, live_);
  if (!scoped) return Error();  // answered 409
  const bool is_scoped = scoped->second;
  std::vector<WorkbenchZaloInboxScope> scopes;
  // A scoped request works with exactly one scope, an unscoped one with all configured scopes.
  if (is_scoped)
    scopes.push_back(std::move(scoped->first));
  else
    scopes = workbenchZaloInboxConfiguredScopes(store_, *log_, live_);
  auto fail500 = [&](std::string_view msg, const Error& e, std::string_view reply) {
    log_->error(msg, {kv("err", e)});
    ex.writeErr(500, reply);
    return Error();
  };

  // The page is picked before any head is built. An entry is a thread's
  // newest inbox row forwarded by a scope, or a configured group without
  // one; its time is the row's, raised by a newer last history line as
  // workbenchZaloConversationUseLastMessage does, so that the entries sort
  // exactly as the finished heads would. Only the entries of the page are
  // then built, each with its few store reads.
  struct Entry {
    // Points into `scopes`, so that vector must not grow or shrink once entries exist.
    const WorkbenchZaloInboxScope* scope = nullptr;
    std::optional<store::ZaloInboxThreadHead> head;  // else `group`
    store::ZaloGroup group;
    Time at;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  std::set<std::string> fetched;
  for (const WorkbenchZaloInboxScope& s : scopes) {
    // Several scopes can share an account; its thread heads are read once, for the first of them.
    if (!is_scoped && !fetched.insert(s.accountID).second) continue;
    auto heads = store::ZaloInbox(store_).ZaloInboxThreadHeadsForAccount(s.accountID);
    if (!heads) return fail500("list Inbox conversations", heads.error(), "không đọc được Inbox Zalo");
    const std::string account = trimmed(s.accountID);
    for (store::ZaloInboxThreadHead& h : *heads) {
      store::ZaloInboxMessage key;
      key.account_id = account;
      key.thread_id = h.thread_id;
      key.is_group = h.is_group;
      // All scopes are asked, not just `s`: as the account is read once, a thread may be forwarded
      // by another scope of the same account.
      const bool forwarded = std::any_of(scopes.begin(), scopes.end(), [&](const WorkbenchZaloInboxScope& sc) {
        return sc.matchesForwardingSource(key);
      });
      if (!forwarded) continue;
      if (!seen.insert(conversationKey(account, h.thread_id)).second) continue;
      // Taken before `h` is moved into the entry on the next line.
      const Time at = h.history_at > h.created_at ? h.history_at : h.created_at;
      entries.push_back({&s, std::move(h), {}, at});
    }
  }
  // Runs after the thread heads so that `seen` already holds each thread with messages; a
  // configured group is added here just when it has none. Its default time sorts it behind dated
  // threads.
  for (const WorkbenchZaloInboxScope& s : scopes) {
    if (trimSpace(s.accountID).empty()) continue;
    auto groups = store::ZaloContacts(store_).ZaloContactGroups(s.accountID);
    if (!groups) return fail500("list Inbox contact groups", groups.error(), "không đọc được danh bạ nhóm Zalo");
    for (store::ZaloGroup& g : *groups) {
      if (!s.matchesConfiguredGroup(g.group_id)) continue;
      if (!seen.insert(conversationKey(s.accountID, g.group_id)).second) continue;
      entries.push_back({&s, std::nullopt, std::move(g), Time()});
    }
  }
  // A stable sort keeps groups without messages, whose times are equal, in the order they were
  // read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at > b.at; });
  if (entries.size() > static_cast<size_t>(*limit)) entries.resize(static_cast<size_t>(*limit));

  std::vector<WorkbenchZaloConversation> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    // No message means no preview and no state; the head is filled from the stored contact group
    // alone.
    if (!e.head) {
      WorkbenchZaloConversation c;
      c.account_id = e.scope->accountID;
      c.thread_id = e.group.group_id;
      c.title = e.group.name;
      c.avatar = e.group.avatar;
      c.member_avatars = e.group.member_avatars;
      c.member_count = e.group.member_count;
      c.is_group = true;
      if (is_scoped) bindWorkbenchZaloConversationToScope(c, *e.scope);
      out.push_back(std::move(c));
      continue;
    }
    auto row = store::ZaloInbox(store_).ZaloInboxMessageFor(e.scope->accountID, e.head->thread_id, e.head->msg_id);
    if (!row) return fail500("list Inbox conversations", row.error(), "không đọc được Inbox Zalo");
    if (!*row) continue;  // deleted since the heads were read
    const store::ZaloInboxMessage& m = **row;
    auto head = workbenchZaloConversationFor(m);
    if (!head) return fail500("build Inbox conversation", head.error(), "không đọc được danh bạ Zalo");
    if (Error err = workbenchZaloConversationUseLastMessage(*head, m); !err.ok())
      return fail500("read Inbox conversation last message", err, "không đọc được lịch sử hội thoại Zalo");
    // Bound last, so that a session found by workbenchZaloConversationFor is kept. A scoped
    // request has one scope, hence front().
    if (is_scoped) bindWorkbenchZaloConversationToScope(*head, scopes.front());
    out.push_back(std::move(*head));
  }
  // Starting from an explicit array makes an empty page "[]" and not "null".
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const WorkbenchZaloConversation& c : out) body.push_back(workbenchZaloConversationJSON(c));
  ex.writeJSON(200, body);
  return Error();
}

// ---- The stream.

Error ZaloWorkbench::handleZaloInboxEvents(http::Exchange& ex) {
  auto scoped = workbenchZaloInboxScopeFromRequest(ex, store_, *log_, live_);
  if (!scoped) return Error();  // answered 409
  // Subscribes before the ready frame is sent, so a change that happens just after the client sees
  // "ready" is already queued.
  WorkbenchZaloInboxHub::Subscription sub = hub_.subscribe();
  // Unsubscribes on every way out of the function. It is declared after `sub`, so it is destroyed
  // first, while the function it refers to still exists.
  struct Leave {
    std::function<void()>& f;
    ~Leave() { f(); }
  } leave{sub.unsubscribe};
  ex.setHeader("Connection", "keep-alive");
  // Tells an nginx proxy not to buffer the response, which would hold the small frames back.
  ex.setHeader("X-Accel-Buffering", "no");
  ex.beginStream("text/event-stream; charset=utf-8");
  if (!ex.write(kWorkbenchReady).ok() || !ex.flush().ok()) return Error();
  for (;;) {
    // Waits for the next event or for the request's context to end.
    std::optional<WorkbenchZaloInboxEvent> ev = sub.events->pop(ex.ctx());
    if (!ev) return Error();  // the client went away or the daemon stops
    // An unscoped stream passes on every event. A scoped one rebuilds the three fields the hub
    // carries into a message, so the same matching rule as in the conversation list decides.
    if (scoped->second) {
      store::ZaloInboxMessage m;
      m.account_id = ev->accountID;
      m.thread_id = ev->threadID;
      m.is_group = ev->isGroup;
      if (!scoped->first.matchesForwardingSource(m)) continue;
    }
    if (!ex.write(kWorkbenchChange).ok() || !ex.flush().ok()) return Error();
  }
}

}  // namespace tv::zalo
