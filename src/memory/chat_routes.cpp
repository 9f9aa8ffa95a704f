// One chat's memory switch and branch permission table.
#include "base/text.h"
#include "http/handler.h"
#include "memory/feature.h"
#include "store/mem_jobs.h"
#include "store/store.h"

namespace tv::memory {
namespace {

constexpr std::string_view kNoSid = "thiếu sid";

// The body's sid, else the query's, both trimmed.
std::string chatSid(std::string_view body_sid, const http::Exchange& ex) {
  std::string sid = trimmed(body_sid);
  return sid.empty() ? trimmed(ex.queryValue("sid")) : sid;
}

}  // namespace

// Builds the reply of both branch-table routes. A missing table and an empty one both read as
// "default", and perms is then left unset; a table with at least one row is "custom" and is copied
// out. The PUT route's choice of what to store relies on this rule.
MemChatPerms MemoryFeature::chatPermsReply(std::string_view sid, const store::MemPermTable& table,
                                          std::vector<store::MemChatBranch> branches) {
  MemChatPerms out;
  out.sid = std::string(sid);
  bool custom = table && !table->empty();
  out.mode = custom ? "custom" : "default";
  out.branches = std::move(branches);
  if (custom) out.perms = *table;
  return out;
}

Error MemoryFeature::handleMemChatGet(http::Exchange& ex) {
  std::string sid = trimmed(ex.queryValue("sid"));
  if (sid.empty()) return http::clientError(400, std::string(kNoSid));
  ex.writeJSON(200, ipc::toJSON(MemChatState{sid, memChatOff(sid)}));
  return Error();
}

// The sid may come in the body or the query, with the body winning. A store failure is logged and
// answered here with a 500, so the handler returns an empty Error; a returned clientError stands
// for a reply not yet written.
Error MemoryFeature::handleMemChatPut(http::Exchange& ex) {
  MemChatState body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  std::string sid = chatSid(body.sid, ex);
  if (sid.empty()) return http::clientError(400, std::string(kNoSid));
  if (Error e = store::MemJobs(st_).SetMemChatOff(sid, body.off); !e.ok()) {
    log_->error("lưu công tắc bộ nhớ của cuộc chat", {kv("sid", sid), kv("err", e.message())});
    ex.writeErr(500, "không lưu được công tắc");
    return Error();
  }
  log_->info("bộ nhớ: đổi công tắc của cuộc chat", {kv("sid", sid), kv("tat", body.off)});
  ex.writeJSON(200, ipc::toJSON(MemChatState{sid, body.off}));
  return Error();
}

Error MemoryFeature::handleMemChatBranchesGet(http::Exchange& ex) {
  std::string sid = trimmed(ex.queryValue("sid"));
  if (sid.empty()) return http::clientError(400, std::string(kNoSid));
  auto branches = store::memChatBranchList(memTopics(sessionProject(sid)));
  ex.writeJSON(200, ipc::toJSON(chatPermsReply(sid, memChatPerms(sid), std::move(branches))));
  return Error();
}

// Keeps the rows that name a branch of the chat's project and turns the rest of the request into a
// stored table or none. The branch list is read once, used for checking, then moved into the
// reply.
Error MemoryFeature::handleMemChatBranchesPut(http::Exchange& ex) {
  MemChatPerms body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  std::string sid = chatSid(body.sid, ex);
  if (sid.empty()) return http::clientError(400, std::string(kNoSid));
  auto branches = store::memChatBranchList(memTopics(sessionProject(sid)));
  if (!body.mode.empty() && body.mode != "default" && body.mode != "custom")
    return http::clientError(400, "mode must be default or custom");

  std::set<std::string> listed;
  for (const store::MemChatBranch& b : branches) listed.insert(b.id);
  store::MemBranchPerms table;
  size_t open = 0;
  for (const auto& [key, value] : body.perms) {
    std::string id = trimmed(key), perm = trimmed(value);
    // Rows for unknown branches or with another permission are dropped without an error. Keys that
    // trim to the same id collapse into one row, the last one read winning.
    if (!listed.contains(id) || (perm != "r" && perm != "rw")) continue;
    table[id] = perm;
  }
  // Counted from the finished table, so two keys that collapsed into one row count once.
  for (const auto& [id, perm] : table)
    if (perm == "rw") ++open;
  // Without a mode, full access means no table: with 3 branches, three "rw" rows store none, while
  // two "rw" rows store a table of two. An explicit "custom" keeps its table even when all rows
  // are "rw".
  bool no_table = body.mode == "default" ||
                  (body.mode.empty() && (branches.empty() || open == branches.size()));
  store::MemPermTable stored;
  // An empty table would read back as default, so a custom choice with no valid row is stored as
  // the deny-all table instead.
  if (!no_table) stored = table.empty() ? store::memPermsDenyAll() : table;

  if (Error e = store::MemJobs(st_).SetMemChatPerms(sid, stored.value_or(store::MemBranchPerms{})); !e.ok()) {
    log_->error("lưu bảng quyền nhánh", {kv("sid", sid), kv("err", e.message())});
    ex.writeErr(500, "không lưu được bảng quyền");
    return Error();
  }
  log_->info("bộ nhớ: đổi bảng quyền nhánh của cuộc chat",
             {kv("sid", sid), kv("so_nhanh_khai", static_cast<int64_t>(stored ? stored->size() : 0))});
  ex.writeJSON(200, ipc::toJSON(chatPermsReply(sid, stored, std::move(branches))));
  return Error();
}

}  // namespace tv::memory
