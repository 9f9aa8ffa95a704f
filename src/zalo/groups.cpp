/*
 * Asks a slot's runner for groups, members and people waiting, and turns each raw JSON reply into
 * typed lists or an error. A request takes one path: ask, decode the reply's head and body, turn
 * an error kind into a wrapped sentinel, then hand the entries on, for the people lists through a
 * normaliser. Apart from that, a process-wide map under one mutex remembers groups by slot and id.
 * The asking functions do not fill that map; a caller passes a fetched list to
 * rememberZcaGroupsFor before lookups can give names.
 */
#include "zalo/groups.h"

#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "zalo/accounts.h"

namespace tv::zalo {

// Failures below carry one of these as their cause, so a caller can tell a failed ask from an
// unusable answer without reading the text.
const Error errZcaMembersAsk = Error::sentinel("không hỏi được cầu nối danh sách thành viên");
const Error errZcaMembersUnusable = Error::sentinel("cầu nối trả lời nhưng danh sách thành viên không dùng được");
const Error errZcaPendingAsk = Error::sentinel("không hỏi được cầu nối danh sách người chờ duyệt");
const Error errZcaPendingUnusable =
    Error::sentinel("cầu nối trả lời nhưng danh sách người chờ duyệt không dùng được");
const Error errZcaReviewAsk = Error::sentinel("không hỏi được cầu nối duyệt người chờ");
const Error errZcaReviewUnusable = Error::sentinel("cầu nối trả lời duyệt người chờ không dùng được");
const Error errZcaGroupsUnusable = Error::sentinel("cầu nối trả về dữ liệu không đọc được");

namespace {

constexpr auto kZcaGroupAskWait = std::chrono::seconds(25);

// A reply's kind and error text.
struct ZcaReplyHead {
  std::string t;
  std::string msg;
};

// Reads only the kind and error text, apart from the body, so that an error reply can be told from
// a list. Gives nothing when the reply does not decode.
std::optional<ZcaReplyHead> replyHead(std::string_view raw) {
  auto ev = ipc::decode<ZcaEvent>(raw);
  if (!ev) return std::nullopt;
  return ZcaReplyHead{ev->t, ev->msg};
}

// "<sentinel>: <text>", wrapping the sentinel.
Error groupsWrap(const Error& sentinel, std::string_view text) {
  return Error::withCause(sentinel.message() + ": " + std::string(text), sentinel);
}

// "<sentinel>: <the ask's failure>".
Error askFailure(const Error& sentinel, const Error& cause) { return groupsWrap(sentinel, cause.message()); }

}  // namespace

std::vector<ZcaMember> zcaMembersFrom(const std::vector<ZcaMemberEntry>& members,
                                      const std::map<std::string, std::string>& names) {
  std::vector<ZcaMember> out;
  std::set<std::string> taken;
  for (const ZcaMemberEntry& m : members) {
    std::string id = trimmed(m.id);
    // Only looks the id up; it is taken further down, once a name is found. With no Zalo name
    // known, entries ("7", "") and ("7", "An") therefore still give one member, 7 named An.
    if (id.empty() || taken.contains(id)) continue;
    std::string name = trimmed(m.d_name);
    // The map is searched by trimmed id, so its keys must be trimmed too.
    if (name.empty())
      if (auto it = names.find(id); it != names.end()) name = trimmed(it->second);
    if (name.empty()) continue;
    taken.insert(id);
    out.push_back({id, name, trimmed(m.avatar)});
  }
  return out;
}

std::vector<ZaloPendingMember> normalizeZcaPendingMembers(const std::vector<ZaloPendingMember>& members) {
  std::vector<ZaloPendingMember> out;
  std::set<std::string> seen;
  for (const ZaloPendingMember& m : members) {
    std::string uid = trimmed(m.uid);
    // insert reports false for a uid already seen, so one call both tests and records it. Unlike
    // group members, a person without a name is kept.
    if (uid.empty() || !seen.insert(uid).second) continue;
    out.push_back({uid, trimmed(m.name), trimmed(m.avatar)});
  }
  return out;
}

Result<std::vector<std::string>> normalizeZcaPendingReviewMembers(const std::vector<std::string>& ids) {
  if (ids.empty()) return fail(Error("cần ít nhất một member"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = trimmed(raw);
    // One blank id refuses the whole list instead of being skipped, so no review goes out for part
    // of what was asked.
    if (id.empty()) return fail(Error("member không được rỗng"));
    // Repeats are judged after trimming: " 5", "5", "6" gives "5", "6".
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

Result<std::vector<ZaloZcaGroup>> zcaGroupsVia(ZcaRunner& runner) {
  auto raw = runner.ask("groups", nlohmann::json(), kZcaGroupAskWait);
  // The runner's error passes through unwrapped; the other three requests put their own sentinel
  // around it.
  if (!raw) return fail(raw.error());
  auto head = replyHead(*raw);
  auto body = ipc::decode<ZcaGroupsReply>(*raw);
  // Both views must decode before the kind is looked at, for error replies as well.
  if (!head || !body) return fail(errZcaGroupsUnusable);
  if (head->t == "groups_error")
    return fail(Error::withCause("Zalo không trả về danh sách nhóm: " + head->msg, errZcaGroupsUnusable));
  std::vector<ZaloZcaGroup> out;
  for (ZcaGroupEntry& g : body->groups) out.push_back({std::move(g.id), std::move(g.name), g.total, std::move(g.avatar)});
  return out;
}

Result<std::vector<ZcaMember>> zcaGroupMembersVia(ZcaRunner& runner, std::string_view group) {
  auto raw = runner.ask("members", nlohmann::json{{"group_id", std::string(group)}}, kZcaGroupAskWait);
  // Only the text of the runner's error is kept; the cause becomes errZcaMembersAsk.
  if (!raw) return fail(askFailure(errZcaMembersAsk, raw.error()));
  auto head = replyHead(*raw);
  auto body = ipc::decode<ZcaMembersReply>(*raw);
  if (!head || !body) return fail(groupsWrap(errZcaMembersUnusable, "dữ liệu không đọc được"));
  if (head->t == "members_error")
    return fail(groupsWrap(errZcaMembersUnusable, "Zalo không trả về thành viên: " + head->msg));
  // Zalo names keyed by trimmed id, as zcaMembersFrom looks them up. emplace keeps the first
  // non-empty name of a repeated id; the name itself is trimmed later.
  std::map<std::string, std::string> names;
  for (const ZcaMemberEntry& m : body->members)
    if (!m.zalo_name.empty()) names.emplace(trimmed(m.id), m.zalo_name);
  return zcaMembersFrom(body->members, names);
}

Result<std::vector<ZaloPendingMember>> zcaPendingMembersVia(ZcaRunner& runner, std::string_view group) {
  auto raw = runner.ask("pending_members", nlohmann::json{{"group_id", std::string(group)}}, kZcaGroupAskWait);
  if (!raw) return fail(askFailure(errZcaPendingAsk, raw.error()));
  auto head = replyHead(*raw);
  auto body = ipc::decode<ZcaPendingMembersReply>(*raw);
  if (!head || !body) return fail(groupsWrap(errZcaPendingUnusable, "dữ liệu không đọc được"));
  if (head->t == "pending_members_error")
    return fail(groupsWrap(errZcaPendingUnusable, "Zalo không trả về danh sách người chờ duyệt: " + head->msg));
  // Just the exact kind counts as an answer. dump puts the kind in quotes and escapes it, so a
  // reply of kind x reads as "x" in the error.
  if (head->t != "pending_members")
    return fail(groupsWrap(errZcaPendingUnusable, "loại trả lời " + nlohmann::json(head->t).dump()));
  return normalizeZcaPendingMembers(body->members);
}

// The ids are sent and later looked up exactly as given, so pass them through
// normalizeZcaPendingReviewMembers first.
Result<ipc::CountMap> zcaReviewPendingMembersVia(ZcaRunner& runner, std::string_view group,
                                                 const std::vector<std::string>& ids, bool approve) {
  nlohmann::json fields{{"group_id", std::string(group)}, {"members", ids}, {"approve", approve}};
  auto raw = runner.ask("review_pending_members", fields, kZcaGroupAskWait);
  if (!raw) return fail(askFailure(errZcaReviewAsk, raw.error()));
  auto head = replyHead(*raw);
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // catches.
  nlohmann::json doc = nlohmann::json::parse(*raw, nullptr, false);
  if (!head || doc.is_discarded() || !doc.is_object())
    return fail(groupsWrap(errZcaReviewUnusable, "dữ liệu không đọc được"));
  if (head->t == "review_pending_members_error")
    return fail(groupsWrap(errZcaReviewUnusable, "Zalo không duyệt người chờ: " + head->msg));
  if (head->t != "review_pending_members")
    return fail(groupsWrap(errZcaReviewUnusable, "loại trả lời " + nlohmann::json(head->t).dump()));
  // Tested on the raw document so that absent or null results get their own error. contains must
  // come first, since indexing a missing key would insert it.
  if (!doc.contains("results") || doc["results"].is_null())
    return fail(groupsWrap(errZcaReviewUnusable, "Zalo không trả trạng thái từng người"));
  auto body = ipc::decode<ZcaReviewReply>(*raw);
  if (!body) return fail(groupsWrap(errZcaReviewUnusable, "dữ liệu không đọc được"));
  // Each id asked about needs a status, or the whole answer is refused: asking for 5 and 6 and
  // getting only 5 fails, naming 6. Additional ids in the answer are left in.
  for (const std::string& id : ids)
    if (!body->results.contains(id)) return fail(groupsWrap(errZcaReviewUnusable, "thiếu trạng thái của " + id));
  return std::move(body->results);
}

namespace {

struct ZcaGroupNameCache {
  std::mutex mu;  // guards groups
  std::map<std::string, ZaloZcaGroup> groups;  // slot, NUL, group id
};

// Built on first use, and the language makes that safe when several threads arrive at once.
ZcaGroupNameCache& groupNameCache() {
  static ZcaGroupNameCache c;
  return c;
}

// Storing and looking up both go through here, so "" and the default slot share their entries.
std::string groupCacheSlot(std::string_view slot) { return slot.empty() ? std::string(kDefaultZcaSlot) : std::string(slot); }

std::string groupCacheKey(const std::string& slot, std::string_view id) {
  std::string k = slot;
  // The NUL keeps slot and id apart: without it, slot "a" with id "b1" and slot "ab" with id "1"
  // would share a key.
  k.push_back('\0');
  k.append(id);
  return k;
}

}  // namespace

void rememberZcaGroupsFor(std::string_view slot, const std::vector<ZaloZcaGroup>& groups) {
  std::string s = groupCacheSlot(slot);
  if (!validZcaSlot(s)) return;
  ZcaGroupNameCache& c = groupNameCache();
  std::lock_guard<std::mutex> g(c.mu);
  // The id is used untrimmed, so a lookup must spell it exactly as the fetched list did.
  for (const ZaloZcaGroup& grp : groups) c.groups[groupCacheKey(s, grp.id)] = grp;
}

std::vector<ZaloZcaGroup> lookupZcaGroupNamesFor(std::string_view slot, const std::vector<std::string>& ids) {
  // An invalid slot needs no refusal here: nothing is remembered under one, so its ids come back
  // bare.
  std::string s = groupCacheSlot(slot);
  ZcaGroupNameCache& c = groupNameCache();
  std::lock_guard<std::mutex> g(c.mu);
  std::vector<ZaloZcaGroup> out;
  for (const std::string& id : ids) {
    auto it = c.groups.find(groupCacheKey(s, id));
    if (it != c.groups.end()) {
      // Copied while the lock is held, so the caller's list does not depend on later changes to
      // the map.
      out.push_back(it->second);
    } else {
      ZaloZcaGroup only;
      only.id = id;
      out.push_back(std::move(only));
    }
  }
  return out;
}

}  // namespace tv::zalo
