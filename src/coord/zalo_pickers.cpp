// The operator's pickers for a coordinator's Zalo chat: the conversations
// the account has received, from the durable inbox, and the account's live
// friends, groups and group members, from its bridge. Both only read.
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "coord/feature.h"
#include "coord/zalo.h"
#include "http/handler.h"
#include "store/store.h"
#include "store/zalo_inbox.h"

namespace tv::coord {

namespace {

// Together the two limits bound one answer to 50 chats of 100 messages, so at most 5000 messages
// are scanned for senders.
constexpr size_t kPickerChatsMax = 50;
constexpr int64_t kPickerMessagesMax = 100;
constexpr auto kDirectoryWait = std::chrono::seconds(25);
constexpr std::string_view kNoSlot = "Không tìm thấy nick Zalo";

std::string firstValue(const http::Exchange& ex, std::string_view key) {
  std::vector<std::string> v = ex.queryValues(key);
  return v.empty() ? std::string() : v.front();
}

// A missing key and a value that is not a string both give "", so a malformed entry from the
// bridge does not throw.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Checks the slot, settles on an account, then builds the chat list from stored messages, so it
// can answer while the bridge is offline. The lookup has three outcomes to keep apart: an error, a
// slot that is not registered, and a registered slot whose account id may still be empty.
Error CoordinatorFeature::handleCoordinatorZaloSources(http::Exchange& ex) {
  const std::string slot = firstValue(ex, "zalo_slot");
  // The presence of the parameter picks the directory, not its value; an unknown kind is refused
  // there.
  if (!ex.queryValues("directory").empty()) return handleCoordinatorZaloDirectory(ex, slot);
  if (!deps_.zalo_slots.expected_account) return http::clientError(404, std::string(kNoSlot));
  auto registered = deps_.zalo_slots.expected_account(slot);
  if (!registered) return http::internalError("Không đọc được nick Zalo", registered.error());
  if (!*registered) return http::clientError(404, std::string(kNoSlot));
  // The live account comes first, because the slot may now be logged in as another account than
  // the one recorded.
  std::string account = coordinatorZaloLiveAccount(deps_.zalo, slot);
  if (account.empty()) account = **registered;
  if (account.empty()) return http::clientError(409, "Đăng nhập nick Zalo trước");

  store::ZaloInbox inbox(st_);
  auto heads = inbox.ZaloInboxConversationHeadsForAccount(account);
  if (!heads) return http::internalError("Không đọc được các cuộc chat đã nhận", heads.error());
  nlohmann::json conversations = nlohmann::json::array();
  for (size_t i = 0; i < heads->size() && i < kPickerChatsMax; ++i) {
    const store::ZaloInboxMessage& head = (*heads)[i];
    auto msgs = inbox.ZaloInboxConversationMessages(account, head.thread_id, kPickerMessagesMax);
    if (!msgs) return http::internalError("Không đọc được người gửi trong cuộc chat", msgs.error());
    nlohmann::json senders = nlohmann::json::array();
    std::set<std::string> kept;
    for (const store::ZaloInboxMessage& m : *msgs) {
      // Drops messages whose group flag differs from the chat's head, senders whose id is not 1 to
      // 64 digits, and the account's own messages, so the operator is not offered the bot itself
      // as a sender.
      if (m.is_group != head.is_group || !isZaloID(m.from_uid) || m.from_uid == account) continue;
      // The first message found for a uid supplies its name; later ones are skipped even if the
      // name differs.
      if (!kept.insert(m.from_uid).second) continue;
      senders.push_back({{"uid", m.from_uid}, {"name", m.d_name}});
    }
    conversations.push_back({{"thread_id", head.thread_id},
                             {"is_group", head.is_group},
                             {"title", head.is_group ? head.group_name : head.d_name},
                             {"senders", std::move(senders)}});
  }
  ex.setHeader("Cache-Control", "no-store");
  ex.writeJSON(200, nlohmann::json{{"account_id", account}, {"conversations", std::move(conversations)}});
  return Error();
}

// The account is checked on both sides of the bridge call: it must be the one the operator's page
// asked about, and it must still be the same once the reply is in. Otherwise one account's
// contacts could be shown under another.
Error CoordinatorFeature::handleCoordinatorZaloDirectory(http::Exchange& ex, const std::string& slot) {
  if (!deps_.zalo_slots.expected_account) return http::clientError(404, std::string(kNoSlot));
  auto registered = deps_.zalo_slots.expected_account(slot);
  if (!registered) return http::internalError("Không đọc được nick Zalo", registered.error());
  if (!*registered) return http::clientError(404, std::string(kNoSlot));
  const CoordinatorZaloDoors& zalo = deps_.zalo;
  std::optional<CoordinatorZaloBridge> before = zalo.bridge ? zalo.bridge(slot) : std::nullopt;
  if (!before || !zalo.ask) return http::clientError(409, "Đăng nhập nick Zalo trước khi đọc danh bạ");
  const std::string asked_account = firstValue(ex, "account_id");
  // The empty test matters because a request without account_id would otherwise equal a bridge
  // that is not logged in.
  if (!before->connected || before->account_id.empty() || before->account_id != asked_account)
    return http::clientError(409, "Nick chưa kết nối hoặc đã đổi danh tính. Đọc lại cấu hình trước.");
  const std::string kind = firstValue(ex, "directory");
  // Stays null for friends and groups, which need no argument; members needs the group's id.
  nlohmann::json fields = nullptr;
  if (kind == "members") {
    // Trimmed before the digit check, so " 123 " is accepted as "123" and sent to the bridge in
    // that form.
    const std::string group = trimmed(firstValue(ex, "thread_id"));
    if (!isZaloID(group)) return http::clientError(400, "Cần ID nhóm hợp lệ");
    fields = {{"group_id", group}};
  } else if (kind != "friends" && kind != "groups") {
    return http::clientError(400, "Danh bạ không hợp lệ");
  }
  auto raw = zalo.ask(slot, kind, fields, kDirectoryWait);
  if (!raw) {
    deps_.log->warn("coordinator zalo directory", {kv("slot", slot), kv("kind", kind), kv("err", raw.error())});
    return http::statusError(503, "Chưa đọc được danh bạ Zalo; thử lại khi nick đã kết nối");
  }
  // The wait can last up to 25 seconds, long enough for the slot to log in as someone else. The
  // bridge function is known to be set, since `before` came from it.
  std::optional<CoordinatorZaloBridge> after = zalo.bridge(slot);
  if (!after || !after->connected || after->account_id != before->account_id)
    return http::clientError(409, "Nick Zalo đã đổi trong lúc đọc danh bạ");
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so ends in
  // the 502 below. The "t" check refuses a reply to some other command.
  nlohmann::json reply = nlohmann::json::parse(*raw, nullptr, false);
  if (!reply.is_object() || textOf(reply, "t") != kind)
    return http::statusError(502, "Zalo chưa trả được danh bạ yêu cầu; thử lại sau");

  const std::string& account = before->account_id;
  nlohmann::json entries = nlohmann::json::array();
  std::set<std::string> kept;
  // Has a side effect: an accepted id is remembered, so a second call with it returns false. Call
  // it once per entry, and keep the insert last so refused ids are not stored.
  auto keep = [&](const std::string& id) { return isZaloID(id) && id != account && kept.insert(id).second; };
  // Returns a copy, or an empty array when the key is missing or not an array, so the three loops
  // below can run for any kind.
  auto list = [&reply](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_array() ? *it : nlohmann::json::array();
  };
  // Friends and members share this with different key names; zalo_name stands in when the given
  // name key is empty.
  auto person = [&](const nlohmann::json& p, const char* id_key, const char* name_key) {
    if (!p.is_object()) return;
    const std::string id = textOf(p, id_key);
    if (!keep(id)) return;
    std::string name = textOf(p, name_key);
    if (name.empty()) name = textOf(p, "zalo_name");
    entries.push_back({{"id", id}, {"name", name}, {"avatar", textOf(p, "avatar")}});
  };
  for (const nlohmann::json& f : list("friends")) person(f, "uid", "display_name");
  for (const nlohmann::json& g : list("groups")) {
    if (!g.is_object()) continue;
    const std::string id = textOf(g, "id");
    if (!keep(id)) continue;
    nlohmann::json e = {{"id", id}, {"name", textOf(g, "name")}, {"avatar", textOf(g, "avatar")}};
    auto total = g.find("total");
    // A missing, non-integer or zero total leaves "count" out of the entry, so the page is not
    // told a group has 0 members.
    const int64_t count = total != g.end() && total->is_number_integer() ? total->get<int64_t>() : 0;
    if (count != 0) e["count"] = count;
    entries.push_back(std::move(e));
  }
  for (const nlohmann::json& m : list("members")) person(m, "id", "d_name");
  ex.setHeader("Cache-Control", "no-store");
  ex.writeJSON(200, nlohmann::json{{"account_id", account}, {"kind", kind}, {"entries", std::move(entries)}});
  return Error();
}

}  // namespace tv::coord
