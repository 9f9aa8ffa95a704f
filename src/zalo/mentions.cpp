/*
 * Checks the mentions of an outgoing group sentence and settles the name each one carries. For an
 * agent's reply, a uid is looked up among the batch's senders first and then in the member list,
 * which is fetched at most once per call. A direct send gets a check for completeness and
 * duplicates only, without looking at senders or members. The same substring test serves to pick
 * the name already written in the text and to find mentions the text lacks.
 */
#include "zalo/mentions.h"

#include <map>
#include <set>

#include "base/text.h"
#include "zalo/turn_book.h"

namespace tv::zalo {
namespace {

// Compares bytes, so case and accents must match exactly. An empty name would match a bare at
// sign, which is why both callers rule it out first.
bool writtenAfterAt(std::string_view text, std::string_view name) {
  return text.find("@" + std::string(name)) != std::string_view::npos;
}

}  // namespace

// The order of the candidates decides, not their position in the text.
std::optional<std::string> zcaMentionNameInText(std::string_view text, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (!c.empty() && writtenAfterAt(text, c)) return c;
  return std::nullopt;
}

std::vector<ZcaReplyMention> zcaMentionsMissingInText(std::string_view text,
                                                      const std::vector<ZcaReplyMention>& mentions) {
  std::vector<ZcaReplyMention> out;
  for (const ZcaReplyMention& m : mentions)
    if (m.name.empty() || !writtenAfterAt(text, m.name)) out.push_back(m);
  return out;
}

Result<std::vector<ZcaReplyMention>> zcaMentionsForTurn(const ZcaTurn& turn,
                                                        const std::vector<ZcaReplyMention>& mentions,
                                                        std::string_view text, const ZcaMemberLookup& lookup) {
  std::vector<ZcaReplyMention> out;
  // Comes before the group test, so a private chat reply without mentions passes.
  if (mentions.empty()) return out;
  if (!turn.is_group) return fail(Error("mentions chỉ dùng được trong nhóm, hội thoại này là chat 1-1"));

  // try_emplace keeps the name from a sender's first message in the batch; later messages do not
  // replace it.
  std::map<std::string, std::string> senders;
  for (const ZcaMessage& m : turn.msgs)
    if (!m.from_uid.empty()) senders.try_emplace(m.from_uid, trimmed(m.d_name));

  // Unset means not fetched yet, which differs from a fetched list that is empty.
  std::optional<std::map<std::string, std::string>> members;
  std::set<std::string> taken;
  for (const ZcaReplyMention& want : mentions) {
    std::string uid = trimmed(want.uid);
    if (uid.empty()) return fail(Error("mentions có phần tử thiếu uid"));
    std::string batchName, memberName;
    if (auto it = senders.find(uid); it != senders.end()) {
      batchName = it->second;
    } else {
      if (!members) {
        // An empty lookup is turned into an error result, so it takes the same refusal path as a
        // lookup that failed.
        Result<std::vector<ZcaMember>> got =
            lookup ? lookup() : Result<std::vector<ZcaMember>>(fail(Error("không có đường tra danh sách thành viên nhóm")));
        if (!got)
          return fail(wrap(got.error(), "uid {} không có trong lô này, và không tra được danh sách thành viên nhóm để kiểm",
                           uid));
        members.emplace();
        for (const ZcaMember& m : *got) members->try_emplace(m.uid, m.name);
      }
      auto member = members->find(uid);
      if (member == members->end())
        return fail(errorf("uid {} không có trong lô này và cũng không phải thành viên nhóm, không tag được", uid));
      memberName = member->second;
    }
    // The first entry of a uid wins, along with the name it asked for.
    if (taken.contains(uid)) continue;
    std::vector<std::string> candidates;
    // The requested name comes first; of the other two at most one is filled, depending on where
    // the uid was found.
    for (std::string c : {trimmed(want.name), batchName, memberName})
      if (!c.empty()) candidates.push_back(std::move(c));
    if (candidates.empty()) return fail(errorf("uid {} chưa có tên hiển thị, gửi kèm name để tag", uid));
    // With requested name "Lan", sender name "Hoa" and text "chào @Hoa", "Hoa" is chosen. If
    // neither is written in the text, the first candidate, "Lan", is kept.
    std::string name = zcaMentionNameInText(text, candidates).value_or(candidates.front());
    taken.insert(uid);
    out.push_back({uid, std::move(name)});
  }
  return out;
}

// The name is checked before the duplicate test, so a repeated uid with a blank name still refuses
// the whole list.
Result<std::vector<ZcaReplyMention>> zcaMentionsForSend(const std::vector<ZcaReplyMention>& mentions) {
  std::vector<ZcaReplyMention> out;
  std::set<std::string> taken;
  for (const ZcaReplyMention& m : mentions) {
    std::string uid = trimmed(m.uid);
    if (uid.empty()) return fail(Error("mentions có phần tử thiếu uid"));
    std::string name = trimmed(m.name);
    if (name.empty()) return fail(errorf("mentions của uid {} thiếu name", uid));
    if (taken.contains(uid)) continue;
    taken.insert(uid);
    out.push_back({uid, name});
  }
  return out;
}

}  // namespace tv::zalo
