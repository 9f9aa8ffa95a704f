// A slot's groups, a group's members and the people waiting to join it, all
// asked of the slot's bridge ("groups", "members", "pending_members",
// "review_pending_members"), with the normalisers of what it answers; and the
// daemon-wide cache of group names that fetched lists fill.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"
#include "zalo/runner.h"
#include "zalo/wire.h"

namespace tv::zalo {

// The bridge did not answer (503), or answered something unusable (502).
extern const Error errZcaMembersAsk;      // "không hỏi được cầu nối danh sách thành viên"
extern const Error errZcaMembersUnusable;  // "cầu nối trả lời nhưng danh sách thành viên không dùng được"
extern const Error errZcaPendingAsk;       // "không hỏi được cầu nối danh sách người chờ duyệt"
extern const Error errZcaPendingUnusable;  // "cầu nối trả lời nhưng danh sách người chờ duyệt không dùng được"
extern const Error errZcaReviewAsk;        // "không hỏi được cầu nối duyệt người chờ"
extern const Error errZcaReviewUnusable;   // "cầu nối trả lời duyệt người chờ không dùng được"

// In input order: ids trimmed, empty and repeated ids dropped; the name is
// the trimmed display name, else the trimmed Zalo name of `names`; a member
// still without a name is dropped without taking its id.
std::vector<ZcaMember> zcaMembersFrom(const std::vector<ZcaMemberEntry>& members,
                                      const std::map<std::string, std::string>& names);
// In input order: uids trimmed, empty and repeated ones dropped (the first
// wins); names and avatars trimmed.
std::vector<ZaloPendingMember> normalizeZcaPendingMembers(const std::vector<ZaloPendingMember>& members);
// Trimmed, repeats dropped: "cần ít nhất một member" for none, "member
// không được rỗng" for a blank one.
Result<std::vector<std::string>> normalizeZcaPendingReviewMembers(const std::vector<std::string>& ids);

// The groups of a slot's bridge; an ask failure as the ask gives it. The
// errors of the answer: "cầu nối trả về dữ liệu không đọc được" and "Zalo
// không trả về danh sách nhóm: <msg>", both wrapping errZcaGroupsUnusable.
extern const Error errZcaGroupsUnusable;
Result<std::vector<ZaloZcaGroup>> zcaGroupsVia(ZcaRunner& runner);
Result<std::vector<ZcaMember>> zcaGroupMembersVia(ZcaRunner& runner, std::string_view group);
Result<std::vector<ZaloPendingMember>> zcaPendingMembersVia(ZcaRunner& runner, std::string_view group);
Result<ipc::CountMap> zcaReviewPendingMembersVia(ZcaRunner& runner, std::string_view group,
                                                 const std::vector<std::string>& ids, bool approve);

// The group-name cache: every group of a fetched list under its slot ("" is
// "default"; an invalid slot is ignored), replacing what was there; groups
// missing from a later list stay.
void rememberZcaGroupsFor(std::string_view slot, const std::vector<ZaloZcaGroup>& groups);
// One group per id, in order: the remembered one, else one with the id alone.
std::vector<ZaloZcaGroup> lookupZcaGroupNamesFor(std::string_view slot, const std::vector<std::string>& ids);

}  // namespace tv::zalo
