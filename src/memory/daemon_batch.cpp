// Write batches the daemon distils itself: the chat's new turns from the
// agent's own transcript, the brief, the configured writer, the answer filed
// under the batch, the watermark and counter moved, and a step log on the
// live session that the counter view shows.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "memory/config.h"
#include "memory/feature.h"
#include "memory/journal_text.h"
#include "session/live.h"
#include "store/mem_jobs.h"
#include "store/mem_proposals.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/store.h"

namespace tv::memory {

namespace {

// Limits what one "ask" branch can add to the brief: three such branches bring in at most 36
// stored records between them.
constexpr int kConflictContextRecords = 12;

// Turns a trigger code into the label shown with the step log. An unknown code comes back as the
// same view, so the result must not outlive the argument's storage.
std::string_view memStepReason(std::string_view why) {
  if (why == "close") return "đóng cuộc chat";
  if (why == "count") return "đủ lô";
  if (why == "manual") return "bạn tự bấm";
  if (why == "context") return "ngữ cảnh sắp tràn";
  if (why == "precompact") return "agent sắp nén ngữ cảnh";
  return why;
}

// An empty log becomes the literal null, not an empty array. ordered_json keeps the keys in
// insertion order: name, state, note.
std::string memStepsJSON(const std::vector<MemStep>& steps) {
  if (steps.empty()) return "null";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MemStep& s : steps) list.push_back({{"name", s.name}, {"state", s.state}, {"note", s.note}});
  return encodeJSON(list);
}

}  // namespace

// Measures bytes of turn text only; role names are not counted. With turns of 50, 40 and 30 bytes
// and a ceiling of 60, the total falls from 120 to 70 to 30, so two turns go and the newest stays.
// A single turn above the ceiling is kept whole, so the result can still exceed it.
size_t cutMemMaterial(WriterMaterial& m, size_t ceiling) {
  size_t total = 0;
  for (const WriterTurn& t : m.turns) total += t.text.size();
  // The loop only counts; the erase below then removes the whole prefix at once. drop stays below
  // the number of turns, so the subtraction cannot wrap.
  size_t drop = 0;
  while (total > ceiling && m.turns.size() - drop > 1) total -= m.turns[drop++].text.size();
  if (drop > 0) {
    m.turns.erase(m.turns.begin(), m.turns.begin() + static_cast<std::ptrdiff_t>(drop));
    m.cut = true;
  }
  return drop;
}

// The test and the set happen under one lock, so of two triggers arriving together exactly one
// gets true. That caller owes an endMemWrite, or the chat stays marked as writing.
bool MemoryFeature::beginMemWrite(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) {
    JournalSlot& slot = journalSlot(slots, live);
    if (slot.writing) return false;
    slot.writing = true;
    return true;
  });
}

// Clears the flag without checking who set it. A caller that was refused by beginMemWrite must not
// call this, since it would release the running batch's claim.
void MemoryFeature::endMemWrite(const std::shared_ptr<session::Live>& live) {
  journal_.withLock([&](auto& slots) { journalSlot(slots, live).writing = false; });
}

// Fills row.existing so that the writer can name the id of a record its new text contradicts. A
// failed read leaves that row without context and moves on to the next one; the batch is not
// stopped.
void MemoryFeature::addMemConflictContext(std::string_view project, std::vector<MemBranch>& rows) {
  for (MemBranch& row : rows) {
    if (row.conflict != "ask") continue;
    store::MemQuery q;
    q.project = std::string(project);
    q.topic = row.name;
    q.limit = kConflictContextRecords;
    auto recs = store::MemRecords(st_).List(q);
    if (!recs) {
      log_->warn("bộ nhớ: không đọc được bản ghi để dò mâu thuẫn",
                 {kv("du_an", std::string(project)), kv("nhanh", row.name), kv("err", recs.error().message())});
      continue;
    }
    for (const store::MemRecord& r : *recs) row.existing.push_back(MemExistingRecord{r.id, r.title, r.answer});
  }
}

// Records go first and conflicts second, because a conflict is filed against the id of a record
// saved in this same call. A bad item is logged and skipped, so one wrong branch code does not
// lose the rest of the answer.
int64_t MemoryFeature::applyMemWrite(const MemCodeMap& codes, const std::string& sid, std::string_view project,
                                     std::string_view batch, const MemWriteResult& result) {
  int64_t added = 0;
  std::map<std::string, int64_t> newest;  // branch name -> its newest record of this batch
  for (const MemWriteItem& item : result.records) {
    // The writer answers with the short codes of the branch table, not with branch names. The
    // table is the only way from a code to a name, so a code it lacks cannot create a branch.
    auto code = codes.find(trimmed(item.branch));
    if (code == codes.end()) {
      log_->warn("bộ nhớ: writer trả mã nhánh không có trong bảng",
                 {kv("sid", sid), kv("ma", item.branch), kv("batch", std::string(batch))});
      continue;
    }
    store::MemRecord rec;
    rec.topic = code->second;
    rec.title = item.title;
    rec.prompt = item.prompt;
    rec.answer = item.answer;
    rec.tags = joinStrings(item.tags, ", ");
    rec.sid = sid;
    rec.project = std::string(project);
    rec.batch = std::string(batch);
    // Needs rec.batch to be set already, and the batch's source to be stored before this method
    // runs, as fireJournalInDaemon does.
    memChatSource(rec, sid);
    auto saved = addMemRecord(std::move(rec));
    if (!saved) {
      log_->warn("bộ nhớ: không lưu được một bản ghi", {kv("sid", sid), kv("nhanh", code->second),
                                                         kv("batch", std::string(batch)),
                                                         kv("err", saved.error().message())});
      continue;
    }
    // A duplicate adds no id, so it neither counts nor becomes a branch's newest record. Three
    // items that yield 1, 0 and 2 ids make added 3.
    if (saved->ids && !saved->ids->empty()) {
      added += static_cast<int64_t>(saved->ids->size());
      // A later item on the same branch replaces the earlier id, so a conflict there is tied to
      // the last record saved.
      newest[code->second] = saved->ids->back();
    }
  }
  for (const MemConflictItem& item : result.conflicts) {
    auto code = codes.find(trimmed(item.branch));
    const std::string now = trimmed(item.new_text);
    auto fresh = code == codes.end() ? newest.end() : newest.find(code->second);
    // A conflict needs a known branch, a positive old id, a record newly saved on that branch in
    // this batch and a new text. An empty old_text or reason is let through.
    if (code == codes.end() || item.old_record <= 0 || fresh == newest.end() || now.empty()) {
      log_->warn("bộ nhớ: mâu thuẫn writer trả về thiếu dữ liệu", {kv("sid", sid), kv("ma", item.branch)});
      continue;
    }
    auto filed = store::MemProposals(st_).CreateMemConflict(project, code->second, item.old_record, fresh->second,
                                                            trimmed(item.old_text), now, trimmed(item.reason));
    if (!filed)
      log_->warn("bộ nhớ: không lưu được hàng chờ mâu thuẫn",
                 {kv("sid", sid), kv("nhanh", code->second), kv("err", filed.error().message())});
  }
  return added;
}

// Summaries are stored under the branch's id while the answer gives a code, so each item goes from
// code to name to id. Anything that stops one item adds to failed and leaves the others to
// proceed.
std::pair<int64_t, int64_t> MemoryFeature::applyMemSnap(const std::vector<store::MemTopic>& tree,
                                                        const MemCodeMap& codes, const std::string& sid,
                                                        std::string_view project, const MemWriteResult& result) {
  if (result.snaps.empty()) return {0, 0};
  std::map<std::string, std::string> ids;
  for (const store::MemTopic& t : tree) ids.emplace(t.name, t.id);
  int64_t written = 0, failed = 0;
  for (const MemSnapItem& item : result.snaps) {
    auto code = codes.find(trimmed(item.branch));
    if (code == codes.end()) {
      log_->warn("bộ nhớ: writer trả mã nhánh không có trong bảng khi ghi snap", {kv("sid", sid), kv("ma", item.branch)});
      ++failed;
      continue;
    }
    const std::string& name = code->second;
    const std::string body = trimmed(item.body);
    // Saving an empty body would replace the summary in use with nothing, so it counts as a
    // failure instead of a request to clear.
    if (body.empty()) {
      log_->warn("bộ nhớ: writer trả snap rỗng, bỏ qua để giữ đoạn đang dùng", {kv("sid", sid), kv("nhanh", name)});
      ++failed;
      continue;
    }
    auto id = ids.find(name);
    if (id == ids.end() || trimmed(id->second).empty()) {
      log_->warn("bộ nhớ: nhánh chưa có id, không ghi snap được", {kv("sid", sid), kv("nhanh", name)});
      ++failed;
      continue;
    }
    auto saved = store::MemSnapshots(st_).SaveMemSnap(project, id->second, name, body);
    if (!saved) {
      log_->warn("bộ nhớ: không ghi được snap",
                 {kv("sid", sid), kv("nhanh", name), kv("err", saved.error().message())});
      ++failed;
      continue;
    }
    ++written;
  }
  return {written, failed};
}

// Runs one batch from claim to close: branch table, transcript, brief, writer, parsing, filing,
// then the mark and the counter. The counter is reset only at the very end, so a declined batch
// leaves it standing. The mark also moves early in one case, when the transcript holds no new
// turn.
bool MemoryFeature::fireJournalInDaemon(const Ctx& ctx, std::string_view writer, const std::string& sid,
                                        const std::shared_ptr<session::Live>& live, int64_t /*count*/,
                                        const MemDaemonBatch& req) {
  // Must return before Close exists: its destructor would otherwise end the claim and close the
  // job of a batch this call does not own.
  if (!beginMemWrite(live)) return true;
  // Starts as failed so that any early return closes the job that way; the last steps switch it to
  // OK. Close holds a reference and therefore sees the final value.
  std::string state(store::kMemJobFail);
  // Closes the job and frees the chat on whichever path the function leaves. The steps are read
  // before endMemWrite, because once the chat is free another batch may reset the log. Its members
  // are references, so what they refer to must be declared before the guard.
  struct Close {
    MemoryFeature* self;
    const std::shared_ptr<session::Live>& live;
    const std::string& sid;
    const std::string& batch;
    const std::string& state;
    ~Close() {
      Error e = store::MemJobs(self->st_).CloseMemWriteJob(batch, state, memStepsJSON(self->memStepsNow(live).steps));
      if (!e.ok())
        self->log_->warn("đóng sổ đợt ghi", {kv("sid", sid), kv("batch", batch), kv("err", e.message())});
      self->endMemWrite(live);
    }
  } close{this, live, sid, req.batch, state};

  // Safe to empty the log only after the claim, since before it the steps could belong to a
  // running batch.
  memStepReset(live, memStepReason(req.why));
  const std::string writer_agent = writer == store::kMemWriterAgent ? writer_.memWriterAgentName() : "";
  store::MemWriteJob job;
  job.batch = req.batch;
  job.sid = sid;
  job.writer = std::string(writer);
  job.writer_agent = writer_agent;
  job.why = req.why;
  // A job row that cannot be opened is logged, and the batch goes on without it.
  if (Error e = store::MemJobs(st_).OpenMemWriteJob(job); !e.ok())
    log_->warn("mở sổ đợt ghi", {kv("sid", sid), kv("batch", req.batch), kv("err", e.message())});

  // Current summaries are optional input: when they cannot be read, the table is built from a null
  // pointer and the writer works without them.
  auto snaps = store::MemSnapshots(st_).MemSnaps(req.project);
  if (!snaps)
    log_->warn("đọc snap đang dùng", {kv("du_an", req.project), kv("err", snaps.error().message())});
  MemBranchTable table = memBranchTableWithSnaps(req.topics, snaps ? &*snaps : nullptr);
  // Has to precede memWriterBrief, which takes these rows as its input. Without a branch to write
  // to, the batch is declined before the transcript is read.
  addMemConflictContext(req.project, table.rows);
  if (table.rows.empty()) return false;

  auto mark = store::MemJobs(st_).MemSourceMark(sid);
  if (!mark) {
    log_->warn("đọc mốc nước bộ nhớ", {kv("sid", sid), kv("err", mark.error().message())});
    return false;
  }
  auto read_step = memStepBegin(live, "Bóc hội thoại chưa chắt");
  // An unset reader gives the same nullopt as an agent without one, so both end in the same
  // refusal below.
  std::optional<WriterMaterial> material =
      writer_material_ ? writer_material_(*live, *mark, req.session) : std::nullopt;
  // Two different cases share this exit. With no material the mark stays put; with material but no
  // turns it moves to material->to, so the next batch does not read the same stretch again. Both
  // hand the batch back by returning false.
  if (!material || material->turns.empty()) {
    if (!material) {
      read_step(store::kMemJobFail, "agent này chưa có bộ đọc nhật ký");
    } else {
      if (Error e = store::MemJobs(st_).SetMemSourceMark(sid, material->to); !e.ok())
        log_->warn("ghi mốc nước khi bóc ra 0 lượt", {kv("sid", sid), kv("err", e.message())});
      read_step("skip", "không có lượt nào mới");
    }
    log_->info("bộ nhớ: không bóc được hội thoại cho writer trong daemon, lùi về agent đang chat",
               {kv("sid", sid), kv("agent", live->Profile.Name)});
    return false;
  }
  read_step(store::kMemJobOK, fmt::format("{} lượt", material->turns.size()));

  // Cutting leaves material->to alone, so the mark set at the end passes the dropped turns too.
  // That loss is final, hence both a log line and a step of its own.
  const size_t dropped = cutMemMaterial(*material);
  if (dropped > 0) {
    log_->warn("bộ nhớ: hội thoại quá trần, đã bỏ phần cũ nhất và sẽ KHÔNG chắt lại",
               {kv("sid", sid), kv("so_luot_bo", static_cast<int64_t>(dropped)),
                kv("tran_byte", static_cast<int64_t>(kMemWriterCeiling))});
    // The finisher is called at once, so the step appears already failed. It marks the cut only;
    // the batch carries on and can still close as OK.
    memStepBegin(live, "Cắt bớt vì quá trần")(store::kMemJobFail,
                                              fmt::format("bỏ {} lượt cũ nhất, sẽ KHÔNG chắt lại", dropped));
  }

  std::string distill = memDistill(st_, *log_);
  if (!distill.empty()) distill = "CÁCH CHẮT LỌC — lời dặn của người trực, áp cho CẢ đợt này:\n" + distill;
  const std::string block = transcript_block_ ? transcript_block_(*material) : "";
  const std::string brief = memWriterBrief(table.rows, req.why, distill, block);
  if (brief.empty()) return false;

  const bool by_agent = writer == store::kMemWriterAgent;
  // Nothing has been filed yet at this point, so a writer that fails leaves the tree, the mark and
  // the counter as they were.
  auto write_step = memStepBegin(live, by_agent ? "Chắt lọc bằng agent khác" : "Chắt lọc bằng LLM");
  auto answer = by_agent ? askMemWriterAgent(ctx, brief) : askMemWriterLLM(ctx, brief);
  if (!answer) {
    write_step(store::kMemJobFail, oneLine(answer.error().message()));
    log_->warn("bộ nhớ: writer trong daemon hỏng, giữ nguyên bộ đếm để thử lại",
               {kv("sid", sid), kv("writer", std::string(writer)), kv("err", memStepNote(answer.error().message()))});
    return false;
  }
  write_step(store::kMemJobOK, "");

  auto parse_step = memStepBegin(live, "Đọc kết quả");
  // The whole answer is parsed before anything is filed, so an unreadable one leaves no
  // half-written batch in the tree.
  auto result = parseMemWriteResult(*answer);
  if (!result) {
    parse_step(store::kMemJobFail, oneLine(result.error().message()));
    log_->warn("bộ nhớ: không đọc được kết quả của writer, giữ nguyên bộ đếm",
               {kv("sid", sid), kv("writer", std::string(writer)), kv("err", memStepNote(result.error().message()))});
    return false;
  }
  parse_step(store::kMemJobOK, "");

  // The records trace back to the section this batch read, as those of a
  // batch the chatting agent writes do.
  store::MemChatBatch source{req.batch, sid, material->to.conv.empty() ? material->from.conv : material->to.conv,
                             req.session.cwd, material->from.off, material->to.off, ""};
  // Computed last because the digest takes the source itself as input, with its conversation,
  // folder and offsets already in place.
  source.source_digest = memJournalSourceDigest(source);
  // Goes before applyMemWrite, whose memChatSource call looks for this batch's source. A failure
  // here costs the records their provenance but does not stop them from being saved.
  if (Error e = store::MemJobs(st_).SetMemChatBatch(source.batch, sid, source.conv, source.cwd, source.first_off,
                                                    source.last_off, source.source_digest);
      !e.ok())
    log_->warn("bộ nhớ: không ghi được nguồn của đợt chắt trong daemon, bản ghi sẽ thiếu xuất xứ",
               {kv("sid", sid), kv("batch", req.batch), kv("err", e.message())});

  auto file_step = memStepBegin(live, "Ghi vào cây");
  const int64_t added = applyMemWrite(table.codes, sid, req.project, req.batch, *result);
  if (added > 0)
    file_step(store::kMemJobOK, fmt::format("{} bản ghi", added));
  else
    file_step("skip", "không có gì đáng nhớ");
  auto snap_step = memStepBegin(live, "Viết snap");
  // One failed branch marks the step as failed even when others succeeded: 3 written and 1 failed
  // shows both numbers under a failed state. The batch itself still counts as done.
  auto [written, failed] = applyMemSnap(req.topics, table.codes, sid, req.project, *result);
  if (failed > 0)
    snap_step(store::kMemJobFail, fmt::format("{} nhánh ghi được, {} nhánh hỏng", written, failed));
  else if (written < 1)
    snap_step("skip", "không nhánh nào cần đổi snap");
  else
    snap_step(store::kMemJobOK, fmt::format("{} nhánh", written));

  // Moved only after filing: were it moved first, an interruption in between would skip turns that
  // no record covers. Errors from here on are logged without undoing the records.
  if (Error e = store::MemJobs(st_).SetMemSourceMark(sid, material->to); !e.ok())
    log_->warn("ghi mốc nước bộ nhớ", {kv("sid", sid), kv("err", e.message())});
  if (Error e = store::MemJobs(st_).ResetMemCount(sid); !e.ok())
    log_->warn("đặt lại bộ đếm bộ nhớ", {kv("sid", sid), kv("err", e.message())});
  setLastMemBatch(live, req.batch);
  // Must come before the return, as Close writes this value to the job on the way out.
  state = std::string(store::kMemJobOK);
  log_->info("bộ nhớ: đợt chắt lọc chạy trong daemon đã xong",
             {kv("sid", sid), kv("writer", std::string(writer)), kv("writer_agent", writer_agent),
              kv("nhip", req.why), kv("batch", req.batch),
              kv("so_luot", static_cast<int64_t>(material->turns.size())), kv("so_ban_ghi", added),
              kv("so_snap", written), kv("cat_bot", material->cut)});
  return true;
}

}  // namespace tv::memory
