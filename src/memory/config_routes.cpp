// GET and PUT /memory-config, the distillation guidance and the writer's key.
#include <mutex>

#include "base/text.h"
#include "http/handler.h"
#include "platform/protect.h"
#include "memory/config.h"
#include "memory/feature.h"
#include "memory/templates.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/store.h"

namespace tv::memory {

// Fills the fields that don't come from the request, for GET and PUT replies alike; the writer
// adds its own part last.
void MemoryFeature::fillMemConfigLimits(MemConfig& cfg) {
  cfg.context_agents = {"claude-code", "codex"};
  cfg.max_topics = store::kMaxMemTopics;
  cfg.max_threshold = kMemThresholdMax;
  writer_.memWriterConfig(cfg);
}

MemConfig MemoryFeature::memConfigNow() {
  MemConfig cfg;
  cfg.threshold = memThreshold(st_);
  cfg.on_context_full = memFlag(st_, "mem.on_context_full", *log_);
  cfg.on_close = memFlag(st_, "mem.on_close", *log_);
  cfg.distill = memDistill(st_, *log_);
  fillMemConfigLimits(cfg);
  return cfg;
}

// The revision sent here is what a later PUT must send back for its tree to be accepted. A failed
// reach measurement is logged and leaves that field at its default, without failing the request.
Error MemoryFeature::handleMemConfigGet(http::Exchange& ex) {
  MemConfig cfg = memConfigNow();
  cfg.project = trimmed(ex.queryValue("project"));
  cfg.topics = memTopics(cfg.project);
  cfg.rev = store::memTopicsRev(st_, cfg.project);
  if (auto reach = store::MemRecords(st_).MemReach(); reach) cfg.reach = *reach;
  else log_->warn("đo tầm với của nhịp đếm lượt", {kv("err", reach.error().message())});
  ex.writeJSON(200, ipc::toJSON(cfg));
  return Error();
}

// All checks on the input come before the first write, so a 400 or 409 leaves settings and tree
// untouched. The settings are saved first, then the topic tree.
Error MemoryFeature::handleMemConfigPut(http::Exchange& ex) {
  MemConfig body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  if (body.threshold < 0 || body.threshold > kMemThresholdMax)
    return http::clientError(400, fmt::format("ngưỡng phải trong khoảng 0..{}", kMemThresholdMax));
  std::string project = trimmed(ex.queryValue("project"));

  // From the read of the current tree to the tree's write: a save that
  // passed the revision test writes before another save tests it.
  std::lock_guard tree_lock(tree_mu_);
  std::vector<store::MemTopic> current = memTopics(project);
  // Topics take over ids from the current tree before cleaning, which is why the tree is read
  // first. A body without topics counts as an empty tree.
  auto cleaned = store::cleanMemTopics(store::adoptMemTopicIDs(body.topics.value_or(std::vector<store::MemTopic>{}), current));
  if (!cleaned) return http::clientError(400, cleaned.error().message());
  if (Error e = writer_.validateMemWriter(body); !e.ok()) return http::clientError(400, e.message());
  std::string tree_text = ipc::encode(*cleaned);
  if (tree_text.empty()) {
    ex.writeErr(500, "đóng gói cây chủ đề hỏng");
    return Error();
  }
  // An empty current revision lets the save through whatever the body holds; otherwise the two
  // must match exactly, or the save would overwrite a change the page has not seen.
  if (std::string rev = store::memTopicsRev(st_, project); !rev.empty() && rev != body.rev)
    return http::clientError(409,
                             "cây tri thức đã đổi từ lúc trang này mở (có thể một nhánh mới vừa được duyệt). Tải lại "
                             "trang rồi sửa lại — lưu đè bây giờ sẽ xoá mất thay đổi kia.");

  // Taken before the save, while the store still holds the old settings that are to be filed as a
  // version.
  std::string previous = memConfigBundleBlob(st_, *log_);
  // Decided before the save too, since afterwards the stored address would already be the new one
  // and no change would show. The stored key belongs to the old endpoint.
  bool drop_key = writer_.memLLMBaseURLChanged(body.llm_base_url) && !writer_.memLLMKey().empty();
  Error saved = store::MemSnapshots(st_).SaveMemConfigBundle(previous, [&](store::Tx& tx) {
    return writeMemConfigTx(tx, body.threshold, body.on_context_full, body.on_close, body.distill, body.writer,
                            body.writer_agent, body.llm_base_url, body.llm_model);
  });
  if (!saved.ok()) {
    log_->error("lưu gói cấu hình bộ nhớ", {kv("err", saved.message())});
    ex.writeErr(500, saved.message());
    return Error();
  }
  if (drop_key) {
    if (Error e = writer_.setMemLLMKey(""); !e.ok())
      log_->error("xoá khoá API cũ sau khi đổi endpoint", {kv("err", e.message())});
    log_->info("bộ nhớ: endpoint LLM đổi, đã xoá khoá API cũ — nhập lại khoá của nhà mới",
               {kv("host_moi", llmHost(body.llm_base_url))});
  }
  if (Error e = store::MemSnapshots(st_).SaveMemTopics(project, tree_text); !e.ok()) {
    log_->error("lưu cây chủ đề", {kv("du_an", project), kv("err", e.message())});
    ex.writeErr(500, "không lưu được cây chủ đề");
    return Error();
  }

  // The threshold can be echoed from the body because the range check already passed. The guidance
  // is read back instead, since writing trims it and cuts it to 4000 characters.
  MemConfig reply;
  reply.project = project;
  reply.threshold = body.threshold;
  reply.on_context_full = body.on_context_full;
  reply.on_close = body.on_close;
  // Moving the tree out is fine here: its text was encoded earlier and that copy is what was
  // saved.
  reply.topics = std::move(*cleaned);
  // Read after the tree is saved, so the page can save again with this revision without a
  // conflict.
  reply.rev = store::memTopicsRev(st_, project);
  reply.distill = memDistill(st_, *log_);
  fillMemConfigLimits(reply);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

Error MemoryFeature::handleMemDistillDefaultGet(http::Exchange& ex) {
  ex.writeJSON(200, ipc::toJSON(MemDistillDefault{memDistillDefaultText()}));
  return Error();
}

// A lost install key is answered with 409 and its reason, other failures with a logged 500 and a
// general message. The log and the reply tell whether a key is set, not the key itself.
Error MemoryFeature::handleMemLLMKeyPut(http::Exchange& ex) {
  MemLLMKeyRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  if (Error e = writer_.setMemLLMKey(body.key); !e.ok()) {
    if (e.is(platform::ErrInstallKeyLost)) return http::clientError(409, "không lưu được khoá API: " + e.message());
    log_->error("lưu khoá API cho bộ nhớ", {kv("err", e.message())});
    ex.writeErr(500, "không lưu được khoá API");
    return Error();
  }
  // A key of blanks alone is reported as not set.
  bool set = !trimSpace(body.key).empty();
  log_->info("bộ nhớ: cập nhật khoá API", {kv("da_dat", set)});
  ex.writeJSON(200, ipc::toJSON(MemLLMKeyState{set}));
  return Error();
}

}  // namespace tv::memory
