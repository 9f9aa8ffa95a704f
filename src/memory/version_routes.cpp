// The "memcfg" and "tree" versions: lists, one version, restores, and the
// built-in templates.
#include <charconv>
#include <mutex>

#include "base/text.h"
#include "http/handler.h"
#include "memory/config.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "memory/templates.h"
#include "store/mem_snapshots.h"
#include "store/store.h"

namespace tv::memory {
namespace {

// Answers a missing configuration version, which is looked up without a project; the tree text
// below mentions the project because that lookup is bound to one.
constexpr std::string_view kNoSuchVersion = "không có bản lưu đó";
constexpr std::string_view kNoSuchTreeVersion = "không có bản lưu đó trong dự án này";
constexpr std::string_view kBrokenTreeVersion = "bản lưu hỏng, không đọc ra cây được";

}  // namespace

// Loads and decodes one stored configuration. Project and topic are empty because these versions
// cover the whole machine. A missing row passes on the store's error, so callers can test for
// ErrNotFound; an undecodable body gives a different error, which they answer with 500.
Result<MemConfigBundle> MemoryFeature::memConfigVersion(int64_t id) {
  auto body = store::MemSnapshots(st_).MemVersionBody(id, store::kMemVersionConfig, "", "");
  if (!body) return fail(body.error());
  auto bundle = ipc::decode<MemConfigBundle>(*body);
  if (!bundle) return fail(Error("bản lưu hỏng, không đọc ra cấu hình được"));
  return std::move(*bundle);
}

Error MemoryFeature::handleMemConfigVersions(http::Exchange& ex) {
  store::MemSnapshots snaps(st_);
  auto versions = snaps.MemVersions(store::kMemVersionConfig, "", "");
  if (!versions) {
    log_->error("đọc lịch sử cấu hình bộ nhớ", {kv("err", versions.error().message())});
    ex.writeErr(500, "không đọc được lịch sử cấu hình");
    return Error();
  }
  std::vector<MemCfgVersion> out;
  for (const store::MemVersion& v : *versions) {
    MemCfgVersion row{v.id, v.at, ""};
    // Each row's body is loaded and decoded just to build its summary. A version that cannot be
    // read keeps an empty summary instead of failing the list, so the operator still sees its id
    // and time.
    if (auto bundle = memConfigVersion(v.id)) row.sum = memConfigSummary(*bundle);
    out.push_back(std::move(row));
  }
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

Error MemoryFeature::handleMemConfigVersion(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id bản lưu không hợp lệ");
  auto bundle = memConfigVersion(*id);
  if (!bundle) {
    if (bundle.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSuchVersion));
    log_->error("đọc một gói cấu hình", {kv("id", *id), kv("err", bundle.error().message())});
    ex.writeErr(500, bundle.error().message());
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*bundle));
  return Error();
}

// Puts a stored configuration back in force. A restore that would cost the saved API key first
// needs explicit consent through drop_llm_key; without it the handler answers 409 and changes
// nothing.
Error MemoryFeature::handleMemConfigRestore(http::Exchange& ex) {
  MemCfgRestoreRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  auto bundle = memConfigVersion(body.id);
  if (!bundle) {
    if (bundle.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSuchVersion));
    log_->error("đọc gói cấu hình để khôi phục", {kv("id", body.id), kv("err", bundle.error().message())});
    ex.writeErr(500, bundle.error().message());
    return Error();
  }
  // Worked out before the save, while the address in use is still the one being replaced. With no
  // key stored there is nothing to lose, so a different address alone does not ask for
  // confirmation.
  bool key_goes = writer_.memLLMBaseURLChanged(bundle->llm_base_url) && !writer_.memLLMKey().empty();
  if (key_goes && !body.drop_llm_key)
    return http::clientError(
        409,
        "bản lưu này ghi địa chỉ LLM khác địa chỉ đang dùng, nên khôi phục nó sẽ XOÁ khoá API đang lưu — daemon không "
        "giữ khoá của nhà này để gửi cho nhà khác. Khoá không lấy lại được, phải nhập tay lần nữa. Xác nhận nếu vẫn "
        "muốn khôi phục.");
  const MemConfigBundle& b = *bundle;
  // The first argument is built before the call begins, so it captures the settings as they stand
  // before the lambda overwrites them. The lambda does its writes on the transaction it is handed
  // and reports failure through its returned Error.
  Error saved = store::MemSnapshots(st_).SaveMemConfigBundle(memConfigBundleBlob(st_, *log_), [&](store::Tx& tx) {
    return writeMemConfigTx(tx, b.threshold, b.on_context_full, b.on_close, b.distill, b.writer, b.writer_agent,
                            b.llm_base_url, b.llm_model);
  });
  if (!saved.ok()) {
    log_->error("khôi phục gói cấu hình", {kv("id", body.id), kv("err", saved.message())});
    ex.writeErr(500, saved.message());
    return Error();
  }
  // The key is cleared after a successful save, so a failed save leaves it in place. This keeps a
  // key entered for one address from being sent to another.
  if (key_goes) {
    if (Error e = writer_.setMemLLMKey(""); !e.ok())
      log_->error("xoá khoá API sau khi khôi phục cấu hình", {kv("err", e.message())});
    log_->info("bộ nhớ: khôi phục cấu hình đổi endpoint LLM, đã xoá khoá API cũ");
  }
  log_->info("bộ nhớ: khôi phục cấu hình cả máy", {kv("id", body.id)});
  // Replies with the configuration as it now stands, not the bundle, which has no fields for
  // things such as whether a key is set.
  ex.writeJSON(200, ipc::toJSON(memConfigNow()));
  return Error();
}

Error MemoryFeature::handleMemTreeVersions(http::Exchange& ex) {
  std::string project = trimmed(ex.queryValue("project"));
  // The topic is empty because a tree version covers the project's whole tree, not one branch.
  auto versions = store::MemSnapshots(st_).MemVersions(store::kMemVersionTree, project, "");
  if (!versions) {
    log_->error("đọc lịch sử cây", {kv("du_an", project), kv("err", versions.error().message())});
    ex.writeErr(500, "không đọc được lịch sử cây tri thức");
    return Error();
  }
  std::vector<MemTreeVersion> out;
  // The third value is the stored item count, sent under the key "topics"; the trees themselves
  // are not loaded for the list.
  for (const store::MemVersion& v : *versions) out.push_back({v.id, v.at, v.items});
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

Error MemoryFeature::handleMemTreeVersion(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id bản lưu không hợp lệ");
  std::string project = trimmed(ex.queryValue("project"));
  auto body = store::MemSnapshots(st_).MemVersionBody(*id, store::kMemVersionTree, project, "");
  if (!body) {
    if (body.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSuchTreeVersion));
    log_->error("đọc một bản cây", {kv("id", *id), kv("err", body.error().message())});
    ex.writeErr(500, "không đọc được bản lưu");
    return Error();
  }
  // A version body is the serialized topic list itself, so a body that does not decode is a
  // damaged version, not an empty tree.
  auto tree = ipc::decodeList<store::MemTopic>(*body);
  if (!tree) {
    ex.writeErr(500, kBrokenTreeVersion);
    return Error();
  }
  // Reuses the configuration reply for a preview: project and topics are filled, the settings keep
  // their defaults and say nothing about the machine.
  MemConfig reply;
  reply.project = project;
  reply.topics = std::move(*tree);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

// Finds names that have records but no branch in the given tree, with their record counts. If "A"
// has 3 records, "B" has 2, and the tree holds only "B", the result is {"A": 3}.
Result<std::map<std::string, int64_t>> MemoryFeature::orphanedTopics(std::string_view project,
                                                                     const std::vector<store::MemTopic>& tree) {
  auto in_use = store::MemSnapshots(st_).MemTopicsInUse(project);
  if (!in_use) return fail(in_use.error());
  // The quick-note name counts as present even when the tree lacks it, so its records do not block
  // a restore.
  std::set<std::string> keep{store::kQuickNoteName};
  // Names are compared trimmed but not folded, so two spellings that differ in case count as
  // different branches here, unlike at the snap door.
  for (const store::MemTopic& t : tree) keep.insert(trimmed(t.name));
  std::map<std::string, int64_t> orphans;
  for (const auto& [name, count] : *in_use)
    if (!keep.contains(trimmed(name))) orphans[name] = count;
  return orphans;
}

// Replaces a project's tree with a stored one, provided no branch that holds records would
// disappear. The request has no override: the operator must first add the branch to the current
// tree or choose another version. The lock is taken after the request is read, so a slow client
// does not hold it, and it stays held until the reply is built.
Error MemoryFeature::handleMemTreeRestore(http::Exchange& ex) {
  MemTreeRestoreRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  std::string project = trimmed(body.project);

  // The orphan check and the write see the same stored tree.
  std::lock_guard tree_lock(tree_mu_);
  auto text = store::MemSnapshots(st_).MemVersionBody(body.id, store::kMemVersionTree, project, "");
  if (!text) {
    if (text.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSuchTreeVersion));
    log_->error("đọc bản cây để khôi phục", {kv("id", body.id), kv("err", text.error().message())});
    ex.writeErr(500, "không đọc được bản lưu");
    return Error();
  }
  // Decoding proves the body readable before anything is written, and feeds the orphan check and
  // the logged branch count.
  auto tree = ipc::decodeList<store::MemTopic>(*text);
  if (!tree) {
    ex.writeErr(500, kBrokenTreeVersion);
    return Error();
  }
  // A failed check stops the restore; treating it as "no orphans" could hide records.
  auto orphans = orphanedTopics(project, *tree);
  if (!orphans) {
    log_->error("đối chiếu nhánh trước khi khôi phục", {kv("du_an", project), kv("err", orphans.error().message())});
    ex.writeErr(500, "không đối chiếu được nhánh đang có bản ghi");
    return Error();
  }
  if (!orphans->empty())
    return http::clientError(409, "khôi phục bản này sẽ bỏ rơi " + orphanSummary(*orphans) +
                                      ". Bản ghi không mất, nhưng chúng sẽ không còn nhánh nào để hiện ra. "
                                      "Thêm lại nhánh đó vào cây hiện tại trước, hoặc chọn một bản lưu khác.");
  // Writes the stored text as it is, not a re-encoding of the decoded tree.
  if (Error e = store::MemSnapshots(st_).SaveMemTopics(project, *text); !e.ok()) {
    log_->error("khôi phục cây", {kv("du_an", project), kv("id", body.id), kv("err", e.message())});
    ex.writeErr(500, "không ghi được cây đã khôi phục");
    return Error();
  }
  log_->info("bộ nhớ: khôi phục cây",
             {kv("du_an", project), kv("id", body.id), kv("so_nhanh", static_cast<int64_t>(tree->size()))});
  MemConfig reply;
  reply.project = project;
  // Topics and revision are read back after the write, still under the lock, so the reply shows
  // what the store now holds.
  reply.topics = memTopics(project);
  reply.rev = store::memTopicsRev(st_, project);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

Error MemoryFeature::handleMemTemplatesGet(http::Exchange& ex) {
  ex.writeJSON(200, ipc::toJSON(memTemplates()));
  return Error();
}

}  // namespace tv::memory
