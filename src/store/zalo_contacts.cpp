/*
 * Keeps one snapshot of users and groups per account, and describes the contact records for
 * tv::ipc. A new snapshot replaces the old one inside a single write transaction. Ids are trimmed
 * on writing and again on lookup, so both sides use the same key. Group avatar lists are stored as
 * JSON text and pass through zaloGroupMemberAvatars both before storing and after reading.
 */
#include "store/zalo_contacts.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::ZaloUser>() {
  using R = store::ZaloUser;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The two descriptions below work the same way.
  static const RecordDesc d("ZaloUser", {field<&R::uid>("uid"), field<&R::display_name>("display_name"),
                                         field<&R::zalo_name>("zalo_name"), field<&R::avatar>("avatar")});
  return d;
}

template <>
const RecordDesc& describe<store::ZaloGroup>() {
  using R = store::ZaloGroup;
  static const RecordDesc d("ZaloGroup", {field<&R::group_id>("group_id"), field<&R::name>("name"),
                                          field<&R::avatar>("avatar"),
                                          field<&R::member_avatars>("member_avatars", kOmitEmpty),
                                          field<&R::member_count>("member_count", kOmitEmpty),
                                          field<&R::group_type>("group_type", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<store::ZaloContactsRequest>() {
  using R = store::ZaloContactsRequest;
  static const RecordDesc d("ZaloContactsRequest", {list<&R::users>("users"), list<&R::groups>("groups")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// Both limits count code points, not bytes, because trimCut applies them: a name of 400 letters
// keeps its first 300.
constexpr size_t kNameLimit = 300;
constexpr size_t kURLLimit = 4000;

// Parsing runs with exceptions off, so malformed JSON yields a discarded value that is not an
// array and gives an empty list. A damaged column therefore costs the group its avatars, not the
// whole row.
std::vector<std::string> decodeMemberAvatars(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (!v.is_string()) return {};  // not a list of texts: counts as empty
    out.push_back(v.get<std::string>());
  }
  // The stored list is cleaned again, so the limit of three and the removal of repeats hold
  // whatever the column contains.
  return zaloGroupMemberAvatars(out);
}

// The order must match the scan in scanGroup; both group queries select these columns.
constexpr std::string_view kGroupColumns = "group_id, name, avatar, member_avatars, member_count, group_type";

// A scan error goes back without a phrase of its own; the callers add theirs.
Result<ZaloGroup> scanGroup(const Row& row) {
  ZaloGroup g;
  std::string avatars;
  if (auto err = row.scan(g.group_id, g.name, g.avatar, avatars, g.member_count, g.group_type); !err.ok()) return fail(err);
  g.member_avatars = decodeMemberAvatars(avatars);
  return g;
}

}  // namespace

// Keeps the first three distinct, non-blank addresses in input order: " a", "a", "", "b", "c", "d"
// gives a, b, c.
std::vector<std::string> zaloGroupMemberAvatars(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    if (out.size() == 3) break;
    std::string url = trimCut(raw, kURLLimit);
    // The comparison uses the trimmed and cut text, so two addresses that differ only beyond the
    // limit count as one.
    if (url.empty() || std::find(out.begin(), out.end(), url) != out.end()) continue;
    out.push_back(std::move(url));
  }
  return out;
}

// Takes the complete contact list of the account, not a change to it: whatever is missing from the
// arguments is gone after the commit, and two empty lists clear the account. Other accounts' rows
// are untouched.
Error ZaloContacts::ReplaceZaloContacts(std::string_view account_id, const std::vector<ZaloUser>& users,
                                 const std::vector<ZaloGroup>& groups) {
  std::string account = trimmed(account_id);
  if (account.empty()) return Error("replace Zalo contacts: account id rỗng");
  auto c = st_.lock();
  // The deletes and inserts take effect together at commit. Each error return below comes before
  // that point, so the new snapshot is not committed in part.
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin replace Zalo contacts");
  if (auto r = tx->exec("DELETE FROM zalo_contact_user WHERE account_id = ?", account); !r) {
    return wrap(r.error(), "clear Zalo users");
  }
  if (auto r = tx->exec("DELETE FROM zalo_contact_group WHERE account_id = ?", account); !r) {
    return wrap(r.error(), "clear Zalo groups");
  }
  // Taken once, so all rows of a snapshot carry the same updated_at.
  std::string now = tsShort(Time::now());
  // Friends and group members often repeat a uid: the first entry wins, so
  // one repeat never blocks the whole snapshot.
  std::set<std::string, std::less<>> seen;
  for (const auto& u : users) {
    std::string uid = trimmed(u.uid);
    // Repeats are found after trimming: "7" and " 7 " are one uid, and the second is skipped.
    // Entries with a blank uid are dropped without an error.
    if (uid.empty() || !seen.insert(uid).second) continue;
    auto r = tx->exec(
        "INSERT INTO zalo_contact_user(account_id, uid, display_name, zalo_name, avatar, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?)",
        account, uid, trimCut(u.display_name, kNameLimit), trimCut(u.zalo_name, kNameLimit),
        trimCut(u.avatar, kURLLimit), now);
    if (!r) return wrap(r.error(), "save Zalo user {}", uid);
  }
  // Users and groups have separate tables, so a group whose id equals some uid must not be taken
  // for a repeat.
  seen.clear();
  for (const auto& g : groups) {
    std::string id = trimmed(g.group_id);
    if (id.empty() || !seen.insert(id).second) continue;
    std::string avatars;
    // dump() throws on invalid UTF-8, and trimCut leaves such bytes in text within the limit. The
    // exception is turned into an ordinary error here.
    try {
      avatars = nlohmann::json(zaloGroupMemberAvatars(g.member_avatars)).dump();
    } catch (const nlohmann::json::exception& e) {
      return errorf("encode Zalo group member avatars: {}", e.what());
    }
    auto r = tx->exec(
        "INSERT INTO zalo_contact_group(account_id, group_id, name, avatar, member_avatars, member_count, group_type, "
        "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        account, id, trimCut(g.name, kNameLimit), trimCut(g.avatar, kURLLimit), avatars, g.member_count,
        g.group_type, now);
    if (!r) return wrap(r.error(), "save Zalo group {}", id);
  }
  if (auto err = tx->commit(); !err.ok()) return wrap(err, "commit Zalo contacts");
  return {};
}

// An unknown user is a success with an empty optional; only a failed read gives an error.
Result<std::optional<ZaloUser>> ZaloContacts::ZaloContactUser(std::string_view account_id, std::string_view uid) {
  auto c = st_.lock();
  auto st = c.queryRow("SELECT uid, display_name, zalo_name, avatar FROM zalo_contact_user WHERE account_id = ? AND "
                       "uid = ?",
                       trimmed(account_id), trimmed(uid));
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::optional<ZaloUser>();
    return fail(wrap(st.error(), "read Zalo user"));
  }
  ZaloUser u;
  if (auto err = st->scan(u.uid, u.display_name, u.zalo_name, u.avatar); !err.ok()) {
    return fail(wrap(err, "read Zalo user"));
  }
  return std::optional<ZaloUser>(std::move(u));
}

// The result is keyed by stored uid, and a uid without a row is simply absent, so callers must
// look up rather than assume an entry for each one asked for.
Result<std::map<std::string, ZaloUser>> ZaloContacts::ZaloContactUsers(std::string_view account_id,
                                                                const std::vector<std::string>& uids) {
  std::map<std::string, ZaloUser> out;
  std::string account = trimmed(account_id);
  std::vector<std::string> wanted;
  for (const auto& raw : uids) {
    std::string uid = trimmed(raw);
    if (!uid.empty() && std::find(wanted.begin(), wanted.end(), uid) == wanted.end()) wanted.push_back(uid);
  }
  // Nothing to look up: returns the empty map before taking the connection.
  if (account.empty() || wanted.empty()) return out;
  // One query whatever the number of uids: the list travels as one JSON array.
  std::string list = nlohmann::json(wanted).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto c = st_.lock();
  auto st = c.query(
      "SELECT uid, display_name, zalo_name, avatar FROM zalo_contact_user WHERE account_id = ? AND uid IN "
      "(SELECT value FROM json_each(?))",
      account, list);
  // collectRows also takes a failed query and wraps its error, which is why `st` is not checked
  // before.
  auto rows = collectRows<ZaloUser>(std::move(st), "read Zalo users", "iterate Zalo users",
                                   [](const Row& row) -> Result<ZaloUser> {
                                     ZaloUser u;
                                     if (auto e = row.scan(u.uid, u.display_name, u.zalo_name, u.avatar); !e.ok()) {
                                       return fail(wrap(e, "scan Zalo user"));
                                     }
                                     return u;
                                   });
  if (!rows) return fail(rows.error());
  for (auto& u : *rows) {
    // The key is copied out first, because `u` itself is moved into the map by the same call.
    std::string key = u.uid;
    out.emplace(std::move(key), std::move(u));
  }
  return out;
}

// As with a single user, a missing group is an empty optional and not an error.
Result<std::optional<ZaloGroup>> ZaloContacts::ZaloContactGroup(std::string_view account_id, std::string_view group_id) {
  auto c = st_.lock();
  auto st = c.queryRow(fmt::format("SELECT {} FROM zalo_contact_group WHERE account_id = ? AND group_id = ?",
                                   kGroupColumns),
                       trimmed(account_id), trimmed(group_id));
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::optional<ZaloGroup>();
    return fail(wrap(st.error(), "read Zalo group"));
  }
  // Reads through the same scanner as the group list, so both return avatars cleaned in the same
  // way.
  auto g = scanGroup(st->row());
  if (!g) return fail(wrap(g.error(), "read Zalo group"));
  return std::optional<ZaloGroup>(std::move(*g));
}

// A blank account gives an empty list without a query.
Result<std::vector<ZaloGroup>> ZaloContacts::ZaloContactGroups(std::string_view account_id) {
  std::string account = trimmed(account_id);
  if (account.empty()) return std::vector<ZaloGroup>();
  auto c = st_.lock();
  // SQLite's built-in lower() folds ASCII letters only, so accented capitals sort apart from their
  // small forms. group_id fixes the order of groups with equal names.
  auto st = c.query(fmt::format("SELECT {} FROM zalo_contact_group WHERE account_id = ? ORDER BY lower(name), "
                                "group_id",
                                kGroupColumns),
                    account);
  return collectRows<ZaloGroup>(std::move(st), "list Zalo groups", "iterate Zalo groups",
                                [](const Row& row) -> Result<ZaloGroup> {
                                  auto g = scanGroup(row);
                                  if (!g) return fail(wrap(g.error(), "scan Zalo group"));
                                  return g;
                                });
}

}  // namespace tv::store
