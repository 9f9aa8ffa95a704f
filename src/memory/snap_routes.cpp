// Branch summaries (SNAP): the agents' snap door and the operator's list,
// versions and restore.
#include "base/text.h"
#include "http/handler.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "session/hook_auth.h"
#include "store/mem_snapshots.h"
#include "store/store.h"

namespace tv::memory {
namespace {

// The limit is inclusive, since the check uses a strict greater-than: a text counted at 20000
// passes and one at 20001 is refused. It is measured with runeCount on the trimmed text, at the
// agents' door.
constexpr int64_t kSnapDoorMax = 20000;
// Shared by the single-version read and the restore, so an id that does not belong to the given
// project and branch gets the same 404 text from both.
constexpr std::string_view kNoSnapVersion = "không có bản lưu đó cho nhánh này";

}  // namespace

// Takes one summary from an agent and stores it for one leaf branch. Refusals the agent can act on
// are returned as clientError with a message saying what to change. Store failures are logged and
// answered with writeErr, and the handler then returns an empty Error because the reply is already
// written.
Error MemoryFeature::handleMemSnapHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem snap");
  if (!caller) return caller.error();
  // These are references reached through caller, not copies, so caller has to stay in scope for as
  // long as they are used.
  const std::string& sid = caller->sid;
  const std::string& project = caller->live->Project;
  // The wire form also has sid and project, but they are not consulted here: both come from the
  // authenticated session, so a body cannot steer the write to another project.
  MemSnap body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  // A failed split, no name, or several names all end in the same refusal, which is what makes
  // front() valid below.
  auto names = store::splitTopics(body.topic);
  if (!names || names->size() != 1)
    return http::clientError(
        400, "snap ghi cho MỘT nhánh mỗi lời gọi — gửi từng nhánh một, đừng gộp nhiều tên vào topic");
  const std::string name = names->front();

  // The error-reporting read matters here: a failed read answers 500, rather than looking like an
  // empty tree and telling the agent that its branch does not exist.
  auto tree = store::memTopicsErr(st_, project, *log_);
  if (!tree) {
    log_->error("đọc cây trụ cột cho cửa snap", {kv("sid", sid), kv("err", tree.error().message())});
    ex.writeErr(500, "không đọc được cây trụ cột");
    return Error();
  }
  const std::string folded = foldText(name);
  // The tree size serves as the "not found" value, since no valid index can equal it. The match
  // ignores whatever foldText folds and the blanks around the stored name; if two branches fold
  // alike, the first one wins.
  size_t at = tree->size();
  for (size_t i = 0; i < tree->size(); ++i) {
    if (foldText(trimSpace((*tree)[i].name)) == folded) {
      at = i;
      break;
    }
  }
  if (at == tree->size())
    return http::clientError(400,
                             fmt::format("nhánh {} không có trong cây — lấy lại cây rồi GỬI LẠI snap này", quote(name)));
  const store::MemTopic& branch = (*tree)[at];
  if (store::isQuickNoteName(name))
    return http::clientError(
        400, "nhánh ghi chú nhanh là lời người dùng tự gõ, không tóm tắt lại — nhánh này không có snap");
  // Needs the index as well as the tree, because whether a branch is a leaf depends on its place
  // in the list.
  if (!store::isMemTopicLeaf(*tree, at))
    return http::clientError(
        400, fmt::format("nhánh {} là nhánh cha — snap thuộc về nhánh con cụ thể nhất, gửi lại cho nhánh đó",
                         quote(name)));
  if (!branch.snap_on)
    return http::clientError(
        400, fmt::format("nhánh {} chưa bật snap — bật trong màn cấu hình bộ nhớ rồi mới gửi được", quote(name)));
  // The writable set holds the names as the tree spells them; the name is
  // looked up as the agent sent it.
  if (auto writable = store::memChatWritable(*tree, memChatPerms(sid)); writable && !writable->contains(name))
    return http::clientError(400, fmt::format("cuộc chat này không được ghi vào nhánh {}", quote(name)));
  // Trimming comes before the empty check, the length check and the save, so a body of blanks
  // counts as empty and surrounding blanks do not use up the limit.
  std::string text = trimmed(body.body);
  if (text.empty())
    return http::clientError(400,
                             "snap rỗng sẽ xoá trắng đoạn đang có — muốn bỏ snap thì tắt snap của nhánh trong màn cấu "
                             "hình, đừng gửi thân rỗng");
  if (int64_t chars = static_cast<int64_t>(runeCount(text)); chars > kSnapDoorMax)
    return http::clientError(
        400, fmt::format("snap dài {} ký tự, trần {} — viết gọn lại rồi gửi lại", chars, kSnapDoorMax));
  // Summaries are stored under the branch id, so a branch without one has no key to save to. This
  // is a 500 rather than a 400 because resending cannot help; the operator has to save the
  // configuration first.
  if (branch.id.empty()) {
    ex.writeErr(500, "nhánh chưa có danh tính bền — mở màn cấu hình bộ nhớ rồi bấm Lưu một lần");
    return Error();
  }
  // Saves under the tree's spelling of the name, not the agent's. The result is a flag telling
  // whether the stored text changed.
  auto changed = store::MemSnapshots(st_).SaveMemSnap(project, branch.id, branch.name, text);
  if (!changed) {
    log_->error("ghi snap từ agent", {kv("sid", sid), kv("nhanh", branch.name), kv("err", changed.error().message())});
    ex.writeErr(500, "không lưu được snap: " + changed.error().message());
    return Error();
  }
  log_->info("bộ nhớ: agent ghi snap", {kv("sid", sid), kv("du_an", project), kv("nhanh", branch.name),
                                        kv("ky_tu", static_cast<int64_t>(runeCount(text))), kv("doi", *changed)});
  // The flag is inverted for the reply: a save that changed nothing gives unchanged = true. The
  // topic is echoed as the agent spelled it.
  ex.writeJSON(200, ipc::toJSON(MemSnapResponse{true, name, !*changed}));
  return Error();
}

Error MemoryFeature::handleMemSnapList(http::Exchange& ex) {
  std::string project = trimmed(ex.queryValue("project"));
  auto snaps = store::MemSnapshots(st_).MemSnaps(project);
  if (!snaps) {
    log_->error("đọc snap", {kv("du_an", project), kv("err", snaps.error().message())});
    ex.writeErr(500, "không đọc được snap");
    return Error();
  }
  std::vector<MemSnapView> out;
  // Walking the tree, not the map, gives the rows in tree order and with current names. A stored
  // summary whose branch id is no longer in the tree is therefore not listed.
  for (const store::MemTopic& t : memTopics(project)) {
    auto it = snaps->find(t.id);
    if (it == snaps->end() || trimSpace(it->second.body).empty()) continue;
    // The switch state travels with the row, so a summary whose branch has been switched off still
    // shows up.
    out.push_back(MemSnapView{t.id, t.name, it->second.body, it->second.at, t.snap_on});
  }
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

Error MemoryFeature::handleMemSnapVersions(http::Exchange& ex) {
  std::string project = trimmed(ex.queryValue("project"));
  std::string topic_id = trimmed(ex.queryValue("topic_id"));
  if (topic_id.empty()) return http::clientError(400, "thiếu id nhánh");
  auto versions = store::MemSnapshots(st_).MemVersions(store::kMemVersionSnap, project, topic_id);
  if (!versions) {
    log_->error("đọc lịch sử snap",
                {kv("du_an", project), kv("nhanh", topic_id), kv("err", versions.error().message())});
    ex.writeErr(500, "không đọc được lịch sử snap");
    return Error();
  }
  std::vector<MemSnapVersion> out;
  for (const store::MemVersion& v : *versions) out.push_back(MemSnapVersion{v.id, v.at, v.chars});
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

Error MemoryFeature::handleMemSnapVersion(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id bản lưu không hợp lệ");
  std::string project = trimmed(ex.queryValue("project"));
  std::string topic_id = trimmed(ex.queryValue("topic_id"));
  // The id alone is not enough: kind, project and branch must match too, so an id from another
  // project or branch ends as not found.
  auto body = store::MemSnapshots(st_).MemVersionBody(*id, store::kMemVersionSnap, project, topic_id);
  if (!body) {
    if (body.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSnapVersion));
    log_->error("đọc một bản snap", {kv("id", *id), kv("err", body.error().message())});
    ex.writeErr(500, "không đọc được bản lưu");
    return Error();
  }
  MemSnapView view;
  view.topic_id = topic_id;
  view.body = std::move(*body);
  ex.writeJSON(200, ipc::toJSON(view));
  return Error();
}

// Restoring saves the old text through the same SaveMemSnap call as a fresh one, without the
// door's checks on leaf, switch and length.
Error MemoryFeature::handleMemSnapRestore(http::Exchange& ex) {
  MemSnapRestoreRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  std::string project = trimmed(req.project);
  std::string topic_id = trimmed(req.topic_id);
  if (topic_id.empty()) return http::clientError(400, "thiếu id nhánh");
  store::MemSnapshots snaps(st_);
  auto body = snaps.MemVersionBody(req.id, store::kMemVersionSnap, project, topic_id);
  if (!body) {
    if (body.error().is(store::ErrNotFound)) return http::clientError(404, std::string(kNoSnapVersion));
    log_->error("đọc bản snap để khôi phục", {kv("id", req.id), kv("err", body.error().message())});
    ex.writeErr(500, "không đọc được bản lưu");
    return Error();
  }
  // The name falls back to the id, so a branch that has left the tree can still be restored and
  // logged.
  std::string name = topic_id;
  for (const store::MemTopic& t : memTopics(project)) {
    if (t.id == topic_id) {
      name = t.name;
      break;
    }
  }
  // Only failure matters here; restoring a text equal to the current one is still a success. The
  // body is moved into the reply afterwards because this call still needs it.
  if (auto saved = snaps.SaveMemSnap(project, topic_id, name, *body); !saved) {
    log_->error("khôi phục snap", {kv("du_an", project), kv("nhanh", name), kv("err", saved.error().message())});
    ex.writeErr(500, "không ghi được snap đã khôi phục");
    return Error();
  }
  log_->info("bộ nhớ: khôi phục snap", {kv("du_an", project), kv("nhanh", name), kv("id", req.id)});
  MemSnapView view;
  view.topic_id = topic_id;
  view.topic = name;
  view.body = std::move(*body);
  ex.writeJSON(200, ipc::toJSON(view));
  return Error();
}

}  // namespace tv::memory
