#include "projects/feature.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kb/seed.h"
#include "projects/brain.h"
#include "projects/names.h"
#include "store/project_notes.h"
#include "store/store.h"

namespace tv::ipc {
template <>
const RecordDesc& describe<projects::ProjectNoteRequest>() {
  using R = projects::ProjectNoteRequest;
  static const RecordDesc d("projectNoteRequest", {field<&R::body>("body")});
  return d;
}
}  // namespace tv::ipc

namespace tv::projects {

namespace {

constexpr int kOK = 200, kCreated = 201, kNoContent = 204, kBadRequest = 400, kNotFound = 404, kConflict = 409,
              kInternal = 500;

// The brain a folder gets when a body names none.
ipc::BrainConfig defaultFolderBrain(const std::string& path) {
  ipc::BrainConfig b;
  b.brain_root = path;
  b.published_dirs = std::vector<std::string>{"."};
  return b;
}

// A decimal 64-bit id above zero, else nullopt.
std::optional<int64_t> positiveID(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

ProjectsFeature::ProjectsFeature(store::Store& store, std::string home, std::shared_ptr<Logger> log,
                                 LiveInProject live)
    : store_(store), home_(std::move(home)), log_(log ? std::move(log) : Logger::discard()), live_(std::move(live)) {}

const std::vector<ProjectsFeature::Route>& ProjectsFeature::routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/projects", &ProjectsFeature::handleProjectAdd},
      {"GET", "/projects", &ProjectsFeature::handleProjectList},
      {"PATCH", "/projects/{name}", &ProjectsFeature::handleProjectUpdate},
      {"DELETE", "/projects/{name}", &ProjectsFeature::handleProjectRemove},
      {"GET", "/kb/company", &ProjectsFeature::handleCompanyBrainGet},
      {"PUT", "/kb/company", &ProjectsFeature::handleCompanyBrainPut},
      {"GET", "/projects/{name}/notes", &ProjectsFeature::handleProjectNotesGet},
      {"POST", "/projects/{name}/notes", &ProjectsFeature::handleProjectNotesCreate},
      {"PATCH", "/projects/{name}/notes/{id}", &ProjectsFeature::handleProjectNotesUpdate},
      {"DELETE", "/projects/{name}/notes/{id}", &ProjectsFeature::handleProjectNotesDelete},
  };
  return kRoutes;
}

// ---- Projects

std::optional<ProjectsFeature::ProjectRequest> ProjectsFeature::readProjectRequest(http::Exchange& ex) {
  ProjectRequest req;
  req.body.tuning.smart_remind = true;  // a body without the key keeps it on
  if (Error e = ex.read(req.body)) {
    ex.writeErr(kBadRequest, e.message());
    return std::nullopt;
  }
  auto name = cleanProjectName(req.body.name);
  if (!name) {
    ex.writeErr(kBadRequest, name.error().message());
    return std::nullopt;
  }
  req.name = std::move(*name);
  Error why;
  if (Error e = checkProjectPath(req.body.path, &why)) {
    if (why) log_->warn("stat project path", {kv("name", req.name), kv("path", req.body.path), kv("err", why)});
    ex.writeErr(kBadRequest, e.message());
    return std::nullopt;
  }
  return req;
}

void ProjectsFeature::handleProjectAdd(http::Exchange& ex) {
  auto req = readProjectRequest(ex);
  if (!req) return;
  const ipc::Project& body = req->body;
  // A failed lookup lets registration go on: the insert refuses a taken name.
  if (store_.Project(req->name))
    return ex.writeErr(kConflict, fmt::format("project {} already exists", quote(req->name)));

  ipc::BrainConfig brain = brainConfigEmpty(body.brain) ? defaultFolderBrain(body.path) : body.brain;
  auto prepared = prepareNewProjectBrain(brain);
  if (!prepared) return ex.writeErr(kBadRequest, prepared.error().message());

  ipc::Project p;
  p.name = req->name;
  p.path = body.path;
  p.created_at = Time::now().utc();
  p.brain = std::move(*prepared);
  p.tuning = cleanPromptTuning(body.tuning);
  if (Error e = store_.AddProject(p)) {
    log_->error("add project", {kv("name", p.name), kv("err", e)});
    return ex.writeErr(kInternal, "failed to save project");
  }
  // The store drew the id; the reply carries the row as stored.
  auto stored = store_.Project(p.name);
  if (!stored) {
    log_->error("load project", {kv("name", p.name), kv("err", stored.error())});
    return ex.writeErr(kInternal, "failed to read project");
  }
  ex.writeJSON(kCreated, ipc::toJSON(*stored));
}

void ProjectsFeature::handleProjectUpdate(http::Exchange& ex) {
  const std::string current = ex.pathValue("name");
  auto req = readProjectRequest(ex);
  if (!req) return;
  const ipc::Project& body = req->body;
  auto stored = store_.Project(current);
  if (!stored) {
    if (stored.error().is(store::ErrNotFound))
      return ex.writeErr(kNotFound, fmt::format("project {} not found", quote(current)));
    log_->error("load project", {kv("name", current), kv("err", stored.error())});
    return ex.writeErr(kInternal, "failed to read project");
  }
  // A folder change alone leaves a live session running where it was; a
  // rename would strand it under a name no row carries.
  if (req->name != current) {
    if (auto sid = liveSession(current))
      return ex.writeErr(kConflict,
                         fmt::format("project {} has live session {} — stop it first", quote(current), *sid));
    if (store_.Project(req->name))
      return ex.writeErr(kConflict, fmt::format("project {} already exists", quote(req->name)));
  }

  ipc::Project p;
  p.id = stored->id;
  p.created_at = stored->created_at;
  p.name = req->name;
  p.path = body.path;
  p.tuning = cleanPromptTuning(body.tuning);
  if (brainConfigEmpty(body.brain) && body.path == stored->path) {
    p.brain = stored->brain;
  } else {
    auto prepared = prepareNewProjectBrain(brainConfigEmpty(body.brain) ? defaultFolderBrain(body.path) : body.brain);
    if (!prepared) return ex.writeErr(kBadRequest, prepared.error().message());
    p.brain = std::move(*prepared);
  }
  if (Error e = store_.UpdateProject(current, p)) {
    if (e.is(store::ErrNotFound)) return ex.writeErr(kNotFound, fmt::format("project {} not found", quote(current)));
    if (e.is(store::ErrProjectHasMemory))
      return ex.writeErr(kConflict, fmt::format("tên dự án {} còn bộ nhớ mồ côi — chọn tên khác", quote(p.name)));
    log_->error("update project", {kv("name", current), kv("err", e)});
    return ex.writeErr(kInternal, "failed to save project");
  }
  ex.writeJSON(kOK, ipc::toJSON(p));
}

void ProjectsFeature::handleProjectRemove(http::Exchange& ex) {
  // Not looked up first: a name never registered passes the counts (all
  // zero) and ends in the store's not-found.
  const std::string name = ex.pathValue("name");
  if (auto sid = liveSession(name))
    return ex.writeErr(kConflict, fmt::format("project {} has live session {} — stop it first", quote(name), *sid));

  // What still names the project, in the order the refusals are checked;
  // `refusal` takes the name and the count.
  struct Guard {
    std::function<Result<int64_t>()> count;
    const char* log;
    const char* failure;
    fmt::format_string<std::string, int64_t> refusal;
  };
  const Guard guards[] = {
      {[&] { return store_.CountSessionsInProject(name); }, "count sessions in project",
       "failed to check project sessions", "dự án {} còn {} cuộc chat — xoá chúng trước, nếu không chúng thành mồ côi"},
      {[&] { return store_.CountProjectMemory(name); }, "count memory in project", "failed to check project memory",
       "dự án {} còn {} bản ghi bộ nhớ hoặc đề xuất — xoá chúng trước"},
      {[&] { return store::CountProjectNotes(store_, name); }, "count quick notes in project",
       "failed to check project quick notes", "dự án {} còn {} ghi chú nhanh — xoá chúng trước"},
  };
  for (const Guard& g : guards) {
    auto n = g.count();
    if (!n) {
      log_->error(g.log, {kv("name", name), kv("err", n.error())});
      return ex.writeErr(kInternal, g.failure);
    }
    if (*n > 0) return ex.writeErr(kConflict, fmt::format(g.refusal, quote(name), int64_t{*n}));
  }

  if (Error e = store_.RemoveProject(name)) {
    // Sessions or memory that arrived after the counts above.
    if (e.is(store::ErrProjectHasSessions) || e.is(store::ErrProjectHasMemory))
      return ex.writeErr(kConflict, "dự án vừa có thêm dữ liệu — tải lại rồi thử lại");
    if (e.is(store::ErrNotFound)) return ex.writeErr(kNotFound, fmt::format("project {} not found", quote(name)));
    log_->error("remove project", {kv("name", name), kv("err", e)});
    return ex.writeErr(kInternal, "failed to remove project");
  }
  ex.writeEmpty(kNoContent);
}

std::optional<std::string> ProjectsFeature::liveSession(std::string_view project) const {
  if (!live_) return std::nullopt;  // no session registry: nothing is live
  return live_(project);
}

void ProjectsFeature::handleProjectList(http::Exchange& ex) {
  auto all = store_.Projects();
  if (!all) {
    log_->error("list projects", {kv("err", all.error())});
    return ex.writeErr(kInternal, "failed to list projects");
  }
  ex.writeJSON(kOK, ipc::toJSON(*all));
}

Result<ipc::Project> ProjectsFeature::projectByRef(std::string_view ref) {
  if (auto p = store_.Project(ref)) return p;
  auto all = store_.Projects();
  if (!all) return fail(all.error());
  for (const ipc::Project& p : *all)
    if (p.id == ref) return p;
  return fail(store::ErrNotFound);
}

Result<ipc::Project> ProjectsFeature::selectedProject(std::string_view ref) {
  auto all = store_.Projects();
  if (!all) return fail(all.error());
  if (!ref.empty()) {
    for (const ipc::Project& p : *all)
      if (p.id == ref) return p;
    for (const ipc::Project& p : *all)
      if (p.name == ref) return p;
  }
  return fail(Error("Chọn dự án đã đăng ký"));
}

// ---- Brains

kb::KBVault ProjectsFeature::kbVaultForProject(const ipc::Project& p) {
  kb::KBVault v = resolveProjectKBVault(home_, p);
  if (p.brain.brain_mode != kBrainManaged) return v;
  // The Company Brain is seeded beside whatever its folder holds; a project
  // brain only while its folder is empty.
  auto seeded = p.id == kCompanyProjectID ? kb::seedKBVault(v) : seedManagedProjectBrain(v);
  if (!seeded)
    log_->warn("kb: không dựng được Brain của dự án",
               {kv("project", p.name), kv("root", v.root), kv("err", seeded.error())});
  return resolveProjectKBVault(home_, p);
}

Result<ipc::BrainConfig> ProjectsFeature::companyBrainConfig() {
  auto text = store_.Setting(kCompanyBrainKey, "");
  if (!text) return fail(text.error());
  if (trimSpace(*text).empty()) return defaultCompanyBrain(home_);
  auto decoded = ipc::decode<ipc::BrainConfig>(*text);
  if (!decoded) return fail(wrapf(decoded.error(), "decode company brain: {}", decoded.error()));
  auto cleaned = cleanBrainConfig(*decoded);
  if (!cleaned) return fail(wrapf(cleaned.error(), "invalid company brain: {}", cleaned.error()));
  if (cleaned->brain_root.empty()) return fail(Error("invalid company brain: empty configuration"));
  return cleaned;
}

Result<kb::KBVault> ProjectsFeature::kbVaultForCompany() {
  auto cfg = companyBrainConfig();
  if (!cfg) return fail(cfg.error());
  return kbVaultForProject(companyProject(*cfg));
}

std::optional<kb::KBVault> ProjectsFeature::kbVaultForRequest(http::Exchange& ex) {
  if (ex.queryValue("company") == "1") {
    auto v = kbVaultForCompany();
    if (v) return *v;
    log_->error("kb: đọc Company Brain", {kv("err", v.error())});
    ex.writeErr(kInternal, "company brain unavailable");
    return std::nullopt;
  }
  std::string ref(trimSpace(ex.queryValue("project")));
  if (ref.empty()) return kb::kbVaultNow(home_, *log_);
  auto p = projectByRef(ref);
  if (p) return kbVaultForProject(*p);
  if (p.error().is(store::ErrNotFound)) {
    ex.writeErr(kNotFound, "project not found");
  } else {
    log_->error("kb: đọc project", {kv("project", ref), kv("err", p.error())});
    ex.writeErr(kInternal, "failed to read project");
  }
  return std::nullopt;
}

void ProjectsFeature::handleCompanyBrainGet(http::Exchange& ex) {
  auto cfg = companyBrainConfig();
  if (!cfg) {
    log_->error("kb: đọc cấu hình Company Brain", {kv("err", cfg.error())});
    return ex.writeErr(kInternal, "company brain unavailable");
  }
  ex.writeJSON(kOK, ipc::toJSON(*cfg));
}

void ProjectsFeature::handleCompanyBrainPut(http::Exchange& ex) {
  ipc::BrainConfig body;
  if (Error e = ex.read(body)) return ex.writeErr(kBadRequest, e.message());
  // The mode is never decided from the folder here: an empty one is refused.
  auto cleaned = cleanBrainConfig(body);
  if (!cleaned) return ex.writeErr(kBadRequest, cleaned.error().message());
  std::string value;
  if (!cleaned->brain_root.empty()) {
    try {
      value = ipc::encode(*cleaned);
    } catch (const std::exception& e) {
      log_->error("kb: mã hoá cấu hình Company Brain", {kv("err", e.what())});
      return ex.writeErr(kInternal, "failed to encode company brain");
    }
  }
  if (Error e = store_.SetSetting(kCompanyBrainKey, value)) {
    log_->error("kb: lưu cấu hình Company Brain", {kv("err", e)});
    return ex.writeErr(kInternal, "failed to save company brain");
  }
  ipc::BrainConfig effective = *cleaned;
  if (value.empty()) {
    auto def = companyBrainConfig();
    if (!def) {
      log_->error("kb: đọc cấu hình Company Brain", {kv("err", def.error())});
      return ex.writeErr(kInternal, "company brain unavailable");
    }
    effective = *def;
  }
  if (effective.brain_mode == kBrainManaged) (void)kbVaultForCompany();
  ex.writeJSON(kOK, ipc::toJSON(effective));
}

// ---- Prompt tuning

PromptInjection ProjectsFeature::injectionForSession(std::string_view sid, std::string_view project) {
  std::optional<ipc::Session> session;
  if (std::string id(trimSpace(sid)); !id.empty())
    if (auto s = store_.Session(id)) session = std::move(*s);
  std::optional<ipc::Project> proj;
  if (!trimSpace(project).empty())
    if (auto p = store_.Project(project)) proj = std::move(*p);
  return chooseInjection(session, proj);
}

// ---- Quick notes

std::optional<std::string> ProjectsFeature::projectNotesProject(http::Exchange& ex) {
  std::string name(trimSpace(ex.pathValue("name")));
  if (name.empty()) {
    ex.writeErr(kBadRequest, "tên dự án không hợp lệ");
    return std::nullopt;
  }
  auto p = store_.Project(name);
  if (p) return name;
  if (p.error().is(store::ErrNotFound)) {
    ex.writeErr(kNotFound, fmt::format("project {} not found", quote(name)));
  } else {
    log_->error("load project notes project", {kv("project", name), kv("err", p.error())});
    ex.writeErr(kInternal, "failed to read project");
  }
  return std::nullopt;
}

void ProjectsFeature::handleProjectNotesGet(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return;
  auto notes = store::ProjectNotes(store_, *project, store::kMaxProjectNotesListed);
  if (!notes) {
    log_->error("list project notes", {kv("project", *project), kv("err", notes.error())});
    return ex.writeErr(kInternal, "failed to list project notes");
  }
  ex.writeJSON(kOK, ipc::toJSON(*notes));
}

void ProjectsFeature::handleProjectNotesCreate(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return;
  ProjectNoteRequest req;
  if (Error e = ex.read(req)) return ex.writeErr(kBadRequest, e.message());
  auto note = store::CreateProjectNote(store_, *project, req.body, Time::now());
  if (!note) return ex.writeErr(kBadRequest, note.error().message());
  ex.writeJSON(kCreated, ipc::toJSON(*note));
}

void ProjectsFeature::handleProjectNotesUpdate(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return;
  auto id = positiveID(ex.pathValue("id"));
  if (!id) return ex.writeErr(kBadRequest, "id ghi chú không hợp lệ");
  ProjectNoteRequest req;
  if (Error e = ex.read(req)) return ex.writeErr(kBadRequest, e.message());
  auto note = store::UpdateProjectNote(store_, *project, *id, req.body, Time::now());
  if (!note) {
    if (note.error().is(store::ErrNotFound)) return ex.writeErr(kNotFound, "không thấy ghi chú nhanh");
    return ex.writeErr(kBadRequest, note.error().message());
  }
  ex.writeJSON(kOK, ipc::toJSON(*note));
}

void ProjectsFeature::handleProjectNotesDelete(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return;
  auto id = positiveID(ex.pathValue("id"));
  if (!id) return ex.writeErr(kBadRequest, "id ghi chú không hợp lệ");
  if (Error e = store::DeleteProjectNote(store_, *project, *id)) {
    if (e.is(store::ErrNotFound)) return ex.writeErr(kNotFound, "không thấy ghi chú nhanh");
    log_->error("delete project note", {kv("project", *project), kv("id", *id), kv("err", e)});
    return ex.writeErr(kInternal, "failed to delete project note");
  }
  ex.writeEmpty(kNoContent);
}

}  // namespace tv::projects
