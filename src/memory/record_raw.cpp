// The raw trace of a record: the section of the agent's transcript its chat
// batch read, or the Zalo messages of its Zalo batch. Only reads; every
// problem with the source is an answer with a reason, not an error status.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_memory.h"

namespace tv::memory {

namespace {

// Writes ok every time and leaves out the other fields when they are empty or zero. A chat slice
// from offset 0 to 5120 therefore has last_event_id but no first_event_id, so a reader must take a
// missing offset as 0. The ordered type keeps the keys in the order written here.
nlohmann::ordered_json memRawJSON(const MemRawResponse& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  if (!r.kind.empty()) j["kind"] = r.kind;
  if (!r.conv.empty()) j["conv"] = r.conv;
  if (r.first_event_id != 0) j["first_event_id"] = r.first_event_id;
  if (r.last_event_id != 0) j["last_event_id"] = r.last_event_id;
  if (!r.text.empty()) j["text"] = r.text;
  if (!r.reason.empty()) j["reason"] = r.reason;
  return j;
}

// Sets no ok, which keeps its default. An empty kind stands for a source that could not be
// determined and is then left out of the JSON.
MemRawResponse memRawFailure(std::string_view kind, std::string reason) {
  MemRawResponse r;
  r.kind = std::string(kind);
  r.reason = std::move(reason);
  return r;
}

// A found text, its trailing newlines removed.
MemRawResponse memRawFound(std::string_view kind, std::string conv, int64_t first, int64_t last, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  MemRawResponse r;
  r.ok = true;
  r.kind = std::string(kind);
  r.conv = std::move(conv);
  // The two fields serve both sources: byte offsets into the transcript for a chat, event ids for
  // Zalo.
  r.first_event_id = first;
  r.last_event_id = last;
  r.text = std::move(text);
  return r;
}

}  // namespace

// Follows the record's source_kind back to the text its batch was made from. Each step that finds
// nothing ends with its own reason, so the operator can tell a batch gone from the store from a
// transcript that can no longer be read.
MemRawResponse MemoryFeature::memRecordRaw(const store::MemRecord& rec) {
  // Used only near the end, to tell a record with a batch but no source from one without either.
  const std::string batch = trimmed(rec.batch);
  if (rec.source_kind == "chat") {
    auto row = store::MemJobs(st_).MemChatBatch(rec.batch);
    if (!row) return memRawFailure("chat", "khúc nhật ký của đợt " + quote(rec.batch) + " không còn trong kho");
    // The transcript is located through the working directory, so without one there is no use in
    // trying the reader.
    if (trimmed(row->cwd).empty())
      return memRawFailure(
          "chat", "đợt này ghi trước khi kho lưu thư mục làm việc, nên không dựng được đường tới tệp nhật ký");
    // The batch names no agent; its session row does while it exists.
    std::string agent = "claude-code";
    // A missing session row, or one with another agent name, leaves the default in place; only
    // "codex" changes it.
    if (auto s = store::Sessions(st_).Session(row->sid); s && s->agent == "codex") agent = "codex";
    // An unset reader gives the same result as a failed read. That differs from an empty list,
    // which means the slice was read but held no turns and gets a reason of its own.
    std::optional<std::vector<WriterTurn>> turns =
        chat_slice_ ? chat_slice_(agent, row->cwd, row->conv, row->first_off, row->last_off) : std::nullopt;
    if (!turns)
      return memRawFailure("chat", "không đọc được nhật ký của cuộc trò chuyện " + quote(row->conv) +
                                       " — tệp có thể đã bị dọn");
    if (turns->empty()) return memRawFailure("chat", "khúc nhật ký của đợt này không còn lượt nào đọc được");
    std::string text;
    // Only the role "người" is labelled as the human; any other role becomes AGENT. The blank line
    // after the last turn is removed by memRawFound.
    for (const WriterTurn& t : *turns) text += (t.role == "người" ? "NGƯỜI: " : "AGENT: ") + t.text + "\n\n";
    return memRawFound("chat", row->conv, row->first_off, row->last_off, std::move(text));
  }
  if (rec.source_kind == "zalo") {
    auto job = store::ZaloMemory(st_).ZaloMemoryJob(rec.batch);
    if (!job) return memRawFailure("zalo", "đợt Zalo " + quote(rec.batch) + " không còn trong kho");
    std::string text;
    for (const store::ZaloMemoryEvent& ev : job->events)
      for (const store::ZaloMemoryLine& line : ev.lines) {
        std::string label = "BOT";
        if (line.role == "user") {
          label = "NGƯỜI DÙNG";
          // A user line whose who is "A" is labelled "NGƯỜI DÙNG (A)"; without a name the brackets
          // are dropped too.
          if (std::string who = trimmed(line.who); !who.empty()) label += " (" + who + ")";
        }
        text += label + ": " + line.text + "\n";
      }
    // Each line adds at least its label and a newline, so the text is empty only when the events
    // hold no lines at all.
    if (text.empty()) return memRawFailure("zalo", "đợt Zalo này không còn dòng nào");
    return memRawFound("zalo", job->thread_id, job->first_event_id, job->last_event_id, std::move(text));
  }
  // Reached only for kinds other than chat and zalo. The two answers after it need an empty kind,
  // so this test has to come first.
  if (!rec.source_kind.empty())
    return memRawFailure("", "chưa biết đọc nguyên văn của nguồn " + quote(rec.source_kind));
  if (!batch.empty())
    return memRawFailure(
        "", "bản ghi này ghi trước khi kho lưu xuất xứ — còn mã đợt nhưng không biết nó thuộc nguồn nào");
  return memRawFailure("", "bản ghi này không sinh từ một đợt chắt — người trực tự ghi thẳng, nên không có nguyên "
                           "văn nào để lần về");
}

// Error statuses are kept for a bad id and for a record that is missing or cannot be read. Once
// the record is loaded the reply is a 200, and a missing source shows in its reason.
Error MemoryFeature::handleMemRecordRaw(http::Exchange& ex) {
  auto id = decimalID(trimmed(ex.pathValue("id")));
  if (!id || *id <= 0) return http::clientError(400, "id bản ghi không hợp lệ");
  auto rec = store::MemRecords(st_).MemRecordByID(*id);
  if (!rec) {
    if (rec.error().is(store::ErrNotFound))
      return http::clientError(404, "không có bản ghi " + std::to_string(*id));
    log_->error("đọc bản ghi để lần về nguyên văn", {kv("id", *id), kv("err", rec.error().message())});
    ex.writeErr(500, "không đọc được bản ghi: " + rec.error().message());
    return Error();
  }
  ex.writeJSON(200, memRawJSON(memRecordRaw(*rec)));
  return Error();
}

}  // namespace tv::memory
