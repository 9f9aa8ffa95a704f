// Memory records: the shared save step, the agents' record door and the
// operator's create, list, delete and restore.
#include <set>

#include "base/text.h"
#include "http/handler.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "session/hook_auth.h"
#include "store/mem_jobs.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/zalo_memory.h"

namespace tv::memory {
namespace {

// Batch ids with this prefix are refused at the agents' door, which leaves them to the operator's
// own step of saving hot memory.
constexpr std::string_view kHotBatchPrefix = "hot-memory:";

// Clears the five source fields together, so a record never keeps a thread or offsets from one
// source under the kind of another. The batch id is left alone.
void clearProvenance(store::MemRecord& rec) {
  rec.source_kind.clear();
  rec.source_account_id.clear();
  rec.source_thread_id.clear();
  rec.source_first_event_id = 0;
  rec.source_last_event_id = 0;
}

// Tells errors the writer can correct, answered with a 400 and the store's message, from storage
// failures, which are logged and answered with a 500.
bool isRuleRefusal(const Error& e) { return e.is(store::ErrInvalidMemRecord) || e.is(store::ErrTopicNotInTree); }

// For the log: ids 3 and 7 give "[3 7]", no ids give "[]".
std::string idsText(const std::vector<int64_t>& ids) {
  std::vector<std::string> parts;
  for (int64_t id : ids) parts.push_back(std::to_string(id));
  return fmt::format("[{}]", joinStrings(parts, " "));
}

}  // namespace

// The save step shared by the agents' door and the operator's create. The record is taken by
// value, so the resets below do not reach the caller's copy.
Result<MemRecordResponse> MemoryFeature::addMemRecord(store::MemRecord rec) {
  // The id, the group and the time are not the sender's to choose; values decoded from a request
  // body are dropped here for both callers.
  rec.id = 0;
  rec.group_id = 0;
  rec.created_at = Time();
  auto ids = store::MemRecords(st_).AddProjectMemRecord(rec);
  if (!ids) return fail(ids.error());
  MemRecordResponse out;
  out.ok = true;
  // An empty id list is a success in which nothing new was stored, because the record was already
  // there. Callers must test duplicate before treating the reply as a new record.
  out.duplicate = ids->empty();
  out.ids = std::move(*ids);
  return out;
}

// Fills the source fields from the chat batch named in the record. It reports no error: with an
// unknown batch the fields stay as they were, so the caller has to clear them first.
void MemoryFeature::memChatSource(store::MemRecord& rec, std::string_view sid) {
  auto batch = store::MemJobs(st_).MemChatBatch(trimmed(rec.batch));
  if (!batch) return;
  // A batch of another session would point the record at a conversation it did not come from. The
  // record is still saved, only without a source.
  if (batch->sid != sid) {
    log_->warn("bộ nhớ: mã đợt không thuộc phiên đang ghi — bỏ trống xuất xứ",
               {kv("sid", std::string(sid)), kv("batch", rec.batch), kv("dot_cua_phien", batch->sid)});
    return;
  }
  rec.source_kind = "chat";
  rec.source_thread_id = batch->conv;
  rec.source_first_event_id = batch->first_off;
  rec.source_last_event_id = batch->last_off;
}

// Builds the reminder to rewrite the snaps of the branches just written to. The result is "" when
// the topic does not split, names nothing or touches no branch with snaps on.
std::string MemoryFeature::snapNudge(std::string_view project, std::string_view topic) {
  auto names = store::splitTopics(topic);
  if (!names || names->empty()) return "";
  std::set<std::string> snap_on;
  for (const store::MemTopic& t : memTopics(project))
    if (t.snap_on) snap_on.insert(trimmed(t.name));
  std::vector<std::string> kept;
  // Keeps the order of the topic: for a record on A and B where only B has snaps on, the reminder
  // names B alone.
  for (const std::string& name : *names)
    if (snap_on.contains(name)) kept.push_back(quote(name));
  if (kept.empty()) return "";
  return "Ghi xong. " + joinStrings(kept, ", ") +
         " có bật SNAP — giờ viết lại snap của từng nhánh đó: đọc đoạn đang có ở khối SNAP cuối câu trả lời của cửa "
         "entries, trộn điều mới vào, rồi PUT cả đoạn trọn vẹn lên cửa snap. MỖI NHÁNH MỘT LỜI GỌI.";
}

// Saves a record sent by an agent. The checks of batch, branch permission and source all come
// before the save, so a refusal leaves nothing stored.
Error MemoryFeature::handleMemRecordHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem record");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  store::MemRecord rec;
  if (Error e = ex.read(rec); !e.ok()) return http::clientError(400, e.message());
  // Compared after trimming, since the batch is trimmed for the lookups below as well; blanks in
  // front must not get around the reserved prefix.
  if (trimSpace(rec.batch).starts_with(kHotBatchPrefix))
    return http::clientError(400, "batch hot-memory dành riêng cho bước người vận hành lưu ghi nhớ nóng");
  // The session decides both fields, whatever the body held; the permission check and the source
  // lookup below rely on them.
  rec.sid = sid;
  rec.project = caller->live->Project;

  const std::vector<store::MemTopic> tree = memTopics(rec.project);
  // When no writable set is returned, there is no branch check at this point. A topic that does
  // not split is likewise left to the save step.
  if (auto writable = store::memChatWritable(tree, memChatPerms(sid))) {
    if (auto names = store::splitTopics(rec.topic)) {
      std::set<std::string> branches;
      for (const store::MemTopic& t : tree) branches.insert(t.name);
      for (const std::string& name : *names) {
        // A name outside the tree is not a question of permission. It is passed over here so that
        // the save can answer with its own error for it.
        if (!branches.contains(name) || writable->contains(name)) continue;
        log_->warn("bộ nhớ: cuộc chat không có quyền ghi vào nhánh",
                   {kv("sid", sid), kv("nhanh", name), kv("topic", oneLine(rec.topic))});
        // One forbidden branch refuses the whole record, the permitted branches included, so the
        // agent has to send it again without that name.
        return http::clientError(400, "cuộc chat này không được ghi vào nhánh " + quote(name) +
                                          " — bỏ nhánh đó ra khỏi topic rồi GỬI LẠI bản ghi này; các nhánh còn lại "
                                          "vẫn ghi được");
      }
    }
  }

  // Has to come before the lookups: they fill the fields only when they find a batch, and source
  // values from the body would otherwise survive.
  clearProvenance(rec);
  if (std::string batch = trimmed(rec.batch); !batch.empty()) {
    // The batch id does not say which kind it is. Zalo jobs are tried first, and an id not found
    // there is looked up among the chat batches.
    if (auto job = store::ZaloMemory(st_).ZaloMemoryJob(batch)) {
      // Stricter than for a chat batch, where a mismatch merely leaves the source blank: a job of
      // another project refuses the record.
      if (job->project != rec.project) return http::clientError(400, "đợt Memory không thuộc project của session");
      rec.source_kind = "zalo";
      rec.source_account_id = job->account_id;
      rec.source_thread_id = job->thread_id;
      rec.source_first_event_id = job->first_event_id;
      rec.source_last_event_id = job->last_event_id;
    } else {
      memChatSource(rec, sid);
    }
  }

  auto saved = addMemRecord(rec);
  if (!saved) {
    const Error& e = saved.error();
    if (isRuleRefusal(e)) {
      log_->warn("bản ghi bộ nhớ không hợp lệ", {kv("sid", sid), kv("err", e.message())});
      return http::clientError(400, e.message());
    }
    log_->error("không lưu được bản ghi bộ nhớ", {kv("sid", sid), kv("err", e.message())});
    ex.writeErr(500, "không lưu được bản ghi: " + e.message());
    return Error();
  }
  // Sending a record again is answered with a 200, so an agent may repeat a call whose reply it
  // lost. There is no snap reminder, as nothing new was added.
  if (saved->duplicate) {
    log_->info("bộ nhớ: bản ghi đã có, bỏ qua lần ghi lại",
               {kv("sid", sid), kv("batch", rec.batch), kv("topic", oneLine(rec.topic))});
  } else {
    saved->next = snapNudge(rec.project, rec.topic);
    log_->info("bộ nhớ: ghi bản ghi", {kv("sid", sid), kv("ids", idsText(*saved->ids)), kv("topic", oneLine(rec.topic)),
                                       kv("batch", rec.batch), kv("du_an", rec.project)});
  }
  ex.writeJSON(200, ipc::toJSON(*saved));
  return Error();
}

// Saves a record written by the operator, who names the project in the body instead of having it
// taken from a session.
Error MemoryFeature::handleMemRecordCreate(http::Exchange& ex) {
  store::MemRecord rec;
  if (Error e = ex.read(rec); !e.ok()) return http::clientError(400, e.message());
  std::string project = trimmed(rec.project);
  if (project.empty()) return http::clientError(400, "project must not be empty");
  const std::string missing = fmt::format("project {} not found", quote(project));
  // Looked up first, so that an unknown project gets a clear 404 and a failed lookup is not
  // mistaken for one.
  if (auto p = store::Projects(st_).Project(project); !p) {
    if (p.error().is(store::ErrNotFound)) return http::clientError(404, missing);
    log_->error("đọc project trước khi ghi bộ nhớ", {kv("project", project), kv("err", p.error().message())});
    ex.writeErr(500, "không đọc được project");
    return Error();
  }
  rec.project = project;
  // An operator's record belongs to no session and no batch. With these and the source fields
  // empty, memRecordRaw answers that it was written directly.
  rec.sid.clear();
  rec.batch.clear();
  clearProvenance(rec);
  auto saved = addMemRecord(rec);
  if (!saved) {
    const Error& e = saved.error();
    // The project may disappear between the lookup above and the save; the answer is then the same
    // 404.
    if (e.is(store::ErrNotFound)) return http::clientError(404, missing);
    if (isRuleRefusal(e)) return http::clientError(400, e.message());
    log_->error("MCP không lưu được bản ghi bộ nhớ", {kv("project", project), kv("err", e.message())});
    ex.writeErr(500, "không lưu được bản ghi: " + e.message());
    return Error();
  }
  log_->info("bộ nhớ: operator ghi bản ghi", {kv("project", project), kv("ids", idsText(*saved->ids)),
                                               kv("topic", oneLine(rec.topic)), kv("duplicate", saved->duplicate)});
  ex.writeJSON(200, ipc::toJSON(*saved));
  return Error();
}

// Lists records together with the figures shown beside them. Only a failed list ends in an error;
// a failure in the counts or the seen mark is logged, and the records are still sent.
Error MemoryFeature::handleMemRecordsGet(http::Exchange& ex) {
  store::MemQuery q = memQueryFromURL(ex);
  q.project = trimmed(ex.queryValue("project"));
  // Without a project the query covers all of them instead of matching an empty name.
  q.all_projects = q.project.empty();
  q.deleted = trimmed(ex.queryValue("deleted")) == "1";
  store::MemRecords recs(st_);
  auto records = recs.List(q);
  if (!records) {
    log_->error("đọc bản ghi bộ nhớ", {kv("err", records.error().message())});
    ex.writeErr(500, "không đọc được bản ghi");
    return Error();
  }
  MemRecordList out;
  std::map<std::string, int64_t> counts;
  if (Error e = recs.MemRecordCounts(q, counts); !e.ok()) {
    log_->warn("đếm bản ghi bộ nhớ", {kv("err", e.message())});
    counts.clear();
  }
  // With counts of 3 for A and 4 for B, the total is 7 without a topic, 3 for topic A and 0 for a
  // topic that has no count.
  if (!q.topic.empty()) {
    auto it = counts.find(q.topic);
    out.total = it == counts.end() ? 0 : it->second;
  } else {
    for (const auto& [name, n] : counts) out.total += n;
  }
  // Here 0 means that no record has been looked at yet. Ids 9, 7 and 12 give 7; an empty list
  // leaves 0, which is passed on as it is.
  int64_t smallest = 0;
  for (const store::MemRecord& r : *records)
    if (smallest == 0 || r.id < smallest) smallest = r.id;
  // The mark is set before the unread records are counted, so the figures sent already take
  // account of this viewing.
  if (Error e = recs.MarkMemSeen(smallest, q); !e.ok())
    log_->warn("đánh dấu đã xem bản ghi", {kv("project", q.project), kv("topic", q.topic), kv("err", e.message())});
  if (Error e = recs.MemUnreadCounts(q, out.unread); !e.ok()) {
    log_->warn("đếm bản ghi chưa đọc", {kv("err", e.message())});
    out.unread.clear();
  }
  // Same filters with only the deleted flag changed, so the trash figure fits the list being
  // viewed.
  store::MemQuery trash = q;
  trash.deleted = true;
  std::map<std::string, int64_t> trash_counts;
  if (Error e = recs.MemRecordCounts(trash, trash_counts); !e.ok()) {
    log_->warn("đếm bản ghi trong thùng rác", {kv("err", e.message())});
  } else {
    for (const auto& [name, n] : trash_counts) out.trash += n;
  }
  // Moved only now, because the smallest id and the total above are worked out from these
  // containers.
  out.records = std::move(*records);
  out.counts = std::move(counts);
  out.topics = memTopics(q.project);
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

// Deletes by id and replies 204 with no body; the restore handler below undoes it.
Error MemoryFeature::handleMemRecordDelete(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id không hợp lệ");
  if (Error e = store::MemRecords(st_).DeleteMemRecord(*id); !e.ok()) {
    log_->error("xoá bản ghi bộ nhớ", {kv("id", *id), kv("err", e.message())});
    ex.writeErr(500, "không xoá được bản ghi");
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

Error MemoryFeature::handleMemRecordRestore(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id không hợp lệ");
  if (Error e = store::MemRecords(st_).RestoreMemRecord(*id); !e.ok()) {
    log_->error("khôi phục bản ghi bộ nhớ", {kv("id", *id), kv("err", e.message())});
    ex.writeErr(500, "không khôi phục được bản ghi");
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

}  // namespace tv::memory
