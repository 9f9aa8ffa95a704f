/*
 * Answers the HTTP requests on projects, the Company Brain and quick notes, and picks the
 * knowledge vault for a request. A handler checks its input, calls the store and writes a reply
 * only on success; refusals and failures are returned as errors. Registration and update share
 * `readProjectRequest`, and the note handlers first go through `projectNotesProject`. Vaults of
 * projects and of the company meet in `kbVaultForProject`, which seeds managed brains. Checks made
 * before a write can be outdated by the time it runs, so refusals from the store itself are mapped
 * to replies as well.
 */
#include "projects/feature.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "kb/seed.h"
#include "projects/brain.h"
#include "projects/names.h"
#include "projects/tuning.h"
#include "session/claude_hooks.h"
#include "store/project_notes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/shortid.h"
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

constexpr int kOK = 200, kCreated = 201, kNoContent = 204, kBadRequest = 400, kNotFound = 404, kConflict = 409;

// The brain a folder gets when a body names none.
store::BrainConfig defaultFolderBrain(const std::string& path) {
  store::BrainConfig b;
  // The brain is the project folder itself, with "." as its one published folder; the other
  // settings keep their defaults.
  b.brain_root = path;
  b.published_dirs = std::vector<std::string>{"."};
  return b;
}

// A decimal 64-bit id above zero, else nullopt.
std::optional<int64_t> positiveID(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  // `std::from_chars` does not accept a plus sign, so one is dropped first: "+7" gives 7 and "++7"
  // is refused. "7a" fails because parsing stops early, an overflowing number through `ec`, and
  // "-3" or "0" through the sign test.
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

Error ProjectsFeature::routes(http::Routes& routes) {
  // The names in braces are the keys the handlers hand to `pathValue`, so a change to one has to
  // be made in both places.
  static const http::Routes::Method<ProjectsFeature> kRoutes[] = {
      {"POST /projects", "handleProjectAdd", &ProjectsFeature::handleProjectAdd},
      {"GET /projects", "handleProjectList", &ProjectsFeature::handleProjectList},
      {"PATCH /projects/{name}", "handleProjectUpdate", &ProjectsFeature::handleProjectUpdate},
      {"DELETE /projects/{name}", "handleProjectRemove", &ProjectsFeature::handleProjectRemove},
      {"GET /kb/company", "handleCompanyBrainGet", &ProjectsFeature::handleCompanyBrainGet},
      {"PUT /kb/company", "handleCompanyBrainPut", &ProjectsFeature::handleCompanyBrainPut},
      {"GET /projects/{name}/notes", "handleProjectNotesGet", &ProjectsFeature::handleProjectNotesGet},
      {"POST /projects/{name}/notes", "handleProjectNotesCreate", &ProjectsFeature::handleProjectNotesCreate},
      {"PATCH /projects/{name}/notes/{id}", "handleProjectNotesUpdate", &ProjectsFeature::handleProjectNotesUpdate},
      {"DELETE /projects/{name}/notes/{id}", "handleProjectNotesDelete", &ProjectsFeature::handleProjectNotesDelete},
  };
  return routes.add(this, kRoutes);
}

// ---- Projects

Result<ProjectsFeature::ProjectRequest> ProjectsFeature::readProjectRequest(http::Exchange& ex) {
  ProjectRequest req;
  req.body.tuning.smart_remind = true;  // a body without the key keeps it on
  if (Error e = ex.read(req.body); !e.ok()) return fail(http::clientError(kBadRequest, e.message()));
  auto name = cleanProjectName(req.body.name);
  if (!name) return fail(http::clientError(kBadRequest, name.error().message()));
  // Callers must use this cleaned name for lookups and saving; `body.name` keeps the text as sent.
  req.name = std::move(*name);
  // Two errors come back from the path check: the returned one is worded for the client, while
  // `why` holds the underlying cause and goes only to the log.
  Error why;
  if (Error e = checkProjectPath(req.body.path, &why); !e.ok()) {
    if (!why.ok()) log_->warn("stat project path", {kv("name", req.name), kv("path", req.body.path), kv("err", why)});
    return fail(http::clientError(kBadRequest, e.message()));
  }
  return req;
}

Error ProjectsFeature::handleProjectAdd(http::Exchange& ex) {
  auto req = readProjectRequest(ex);
  if (!req) return req.error();
  const store::Project& body = req->body;
  // A failed lookup lets registration go on: the insert refuses a taken name.
  if (store::Projects(store_).Project(req->name))
    return http::clientError(kConflict, fmt::format("project {} already exists", quote(req->name)));

  // The cleaned tuning is both what is checked and what is saved, so the stored rules are the ones
  // that passed.
  const store::PromptTuning tuning = cleanPromptTuning(body.tuning);
  // Any Claude Code session of the project may follow its rules.
  if (Error e = session::checkClaudeRulesFit(injectionOf(tuning)); !e.ok()) return e;

  store::BrainConfig brain = brainConfigEmpty(body.brain) ? defaultFolderBrain(body.path) : body.brain;
  // Comes after the name and rule checks, so a request they refuse never reaches the brain
  // preparation.
  auto prepared = prepareNewProjectBrain(brain);
  if (!prepared) return http::clientError(kBadRequest, prepared.error().message());

  // Built field by field from checked values, so an id or creation time sent in the body has no
  // effect.
  store::Project p;
  p.name = req->name;
  p.path = body.path;
  p.created_at = Time::now().utc();
  p.brain = std::move(*prepared);
  p.tuning = tuning;
  if (Error e = store::Projects(store_).AddProject(p); !e.ok()) {
    if (e.is(store::ErrShortIDsExhausted)) return http::clientError(409, e.message());
    return http::internalError("failed to save project", wrap(e, "add project"));
  }
  // The store drew the id; the reply carries the row as stored.
  auto stored = store::Projects(store_).Project(p.name);
  if (!stored) return http::internalError("failed to read project", wrap(stored.error(), "load project"));
  ex.writeJSON(kCreated, ipc::toJSON(*stored));
  return Error();
}

// The path names the row to change and the body gives its new content; when the two names differ,
// the request is a rename. The stored row is loaded first because it supplies the id, the creation
// time and, at times, the brain.
Error ProjectsFeature::handleProjectUpdate(http::Exchange& ex) {
  const std::string current = ex.pathValue("name");
  auto req = readProjectRequest(ex);
  if (!req) return req.error();
  const store::Project& body = req->body;
  auto stored = store::Projects(store_).Project(current);
  if (!stored) {
    if (stored.error().is(store::ErrNotFound))
      return http::clientError(kNotFound, fmt::format("project {} not found", quote(current)));
    return http::internalError("failed to read project", wrap(stored.error(), "load project"));
  }
  // A folder change alone leaves a live session running where it was; a
  // rename would strand it under a name no row carries.
  if (req->name != current) {
    if (auto sid = liveSession(current))
      return http::clientError(kConflict,
                               fmt::format("project {} has live session {} — stop it first", quote(current), *sid));
    if (store::Projects(store_).Project(req->name))
      return http::clientError(kConflict, fmt::format("project {} already exists", quote(req->name)));
  }

  store::Project p;
  // Identity comes from the stored row, not the body, so neither a rename nor a new folder changes
  // the id or creation time.
  p.id = stored->id;
  p.created_at = stored->created_at;
  p.name = req->name;
  p.path = body.path;
  p.tuning = cleanPromptTuning(body.tuning);
  // As on registration; the rules a row already holds pass unchanged.
  if (const PromptInjection rules = injectionOf(p.tuning); rules != injectionOf(stored->tuning))
    if (Error e = session::checkClaudeRulesFit(rules); !e.ok()) return e;
  // Three cases: a body without a brain and with the same folder keeps the stored brain; without a
  // brain but with a new folder, say "/a" changed to "/b", it gets the default rooted at "/b"; a
  // brain in the body is prepared and replaces the stored one.
  if (brainConfigEmpty(body.brain) && body.path == stored->path) {
    p.brain = stored->brain;
  } else {
    auto prepared = prepareNewProjectBrain(brainConfigEmpty(body.brain) ? defaultFolderBrain(body.path) : body.brain);
    if (!prepared) return http::clientError(kBadRequest, prepared.error().message());
    p.brain = std::move(*prepared);
  }
  // The row is addressed by its old name, as `p` already carries the new one. Not-found is handled
  // again because the row may have gone since it was loaded.
  if (Error e = store::Projects(store_).UpdateProject(current, p); !e.ok()) {
    if (e.is(store::ErrNotFound))
      return http::clientError(kNotFound, fmt::format("project {} not found", quote(current)));
    if (e.is(store::ErrProjectHasMemory))
      return http::clientError(kConflict,
                               fmt::format("tên dự án {} còn bộ nhớ mồ côi — chọn tên khác", quote(p.name)));
    return http::internalError("failed to save project", wrap(e, "update project"));
  }
  // Unlike registration, no second read is needed: the id was known before the save.
  ex.writeJSON(kOK, ipc::toJSON(p));
  return Error();
}

Error ProjectsFeature::handleProjectRemove(http::Exchange& ex) {
  // Not looked up first: a name never registered passes the counts (all
  // zero) and ends in the store's not-found.
  const std::string name = ex.pathValue("name");
  if (auto sid = liveSession(name))
    return http::clientError(kConflict,
                             fmt::format("project {} has live session {} — stop it first", quote(name), *sid));

  // What still names the project, in the order the refusals are checked;
  // `refusal` takes the name and the count.
  struct Guard {
    // A function rather than a number, so a count runs only when its turn comes and the guards
    // before it found nothing.
    std::function<Result<int64_t>()> count;
    const char* what;
    const char* failure;
    // fmt checks this type at compile time, so each text must be a literal whose placeholders fit
    // a string and a 64-bit integer.
    fmt::format_string<std::string, int64_t> refusal;
  };
  const Guard guards[] = {
      {[&] { return store::Projects(store_).CountSessionsInProject(name); }, "count sessions in project",
       "failed to check project sessions", "dự án {} còn {} cuộc chat — xoá chúng trước, nếu không chúng thành mồ côi"},
      {[&] { return store::Projects(store_).CountProjectMemory(name); }, "count memory in project", "failed to check project memory",
       "dự án {} còn {} bản ghi bộ nhớ hoặc đề xuất — xoá chúng trước"},
      {[&] { return store::CountProjectNotes(store_, name); }, "count quick notes in project",
       "failed to check project quick notes", "dự án {} còn {} ghi chú nhanh — xoá chúng trước"},
  };
  // The first guard that is not zero decides the answer. With 0 sessions, 3 memory records and 5
  // notes, the refusal speaks of the 3 records and the notes are not counted. A count that fails
  // stops the removal too, rather than passing for zero.
  for (const Guard& g : guards) {
    auto n = g.count();
    if (!n) return http::internalError(g.failure, Error(fmt::format("{}: {}", g.what, n.error().message())));
    if (*n > 0) return http::clientError(kConflict, fmt::format(g.refusal, quote(name), int64_t{*n}));
  }

  if (Error e = store::Projects(store_).RemoveProject(name); !e.ok()) {
    // Sessions or memory that arrived after the counts above.
    if (e.is(store::ErrProjectHasSessions) || e.is(store::ErrProjectHasMemory))
      return http::clientError(kConflict, "dự án vừa có thêm dữ liệu — tải lại rồi thử lại");
    if (e.is(store::ErrNotFound)) return http::clientError(kNotFound, fmt::format("project {} not found", quote(name)));
    return http::internalError("failed to remove project", wrap(e, "remove project"));
  }
  ex.writeEmpty(kNoContent);
  return Error();
}

std::optional<std::string> ProjectsFeature::liveSession(std::string_view project) const {
  if (!live_) return std::nullopt;  // no session registry: nothing is live
  return live_(project);
}

Error ProjectsFeature::handleProjectList(http::Exchange& ex) {
  auto all = store::Projects(store_).List();
  if (!all) return http::internalError("failed to list projects", wrap(all.error(), "list projects"));
  ex.writeJSON(kOK, ipc::toJSON(*all));
  return Error();
}

Result<store::Project> ProjectsFeature::projectByRef(std::string_view ref) {
  // Any failed lookup, not only a not-found, goes on to the scan by id. An error from `List` is
  // passed on as it is, so callers can tell it from an unknown project.
  if (auto p = store::Projects(store_).Project(ref)) return p;
  auto all = store::Projects(store_).List();
  if (!all) return fail(all.error());
  for (const store::Project& p : *all)
    if (p.id == ref) return p;
  return fail(store::ErrNotFound);
}

Result<store::Project> ProjectsFeature::selectedProject(std::string_view ref) {
  auto all = store::Projects(store_).List();
  if (!all) return fail(all.error());
  if (!ref.empty()) {
    // Two full passes, so an id match late in the list beats a name match early in it. Take a
    // project named "k7" and another whose id is "k7": this returns the second, while
    // `projectByRef` returns the first.
    for (const store::Project& p : *all)
      if (p.id == ref) return p;
    for (const store::Project& p : *all)
      if (p.name == ref) return p;
  }
  return fail(Error("Chọn dự án đã đăng ký"));
}

// ---- Brains

kb::KBVault ProjectsFeature::kbVaultForProject(const store::Project& p) {
  kb::KBVault v = resolveProjectKBVault(home_, p);
  if (p.brain.brain_mode != kBrainManaged) return v;
  // The Company Brain is seeded beside whatever its folder holds; a project
  // brain only while its folder is empty.
  auto seeded = p.id == kCompanyProjectID ? kb::seedKBVault(v) : seedManagedProjectBrain(v);
  if (!seeded)
    log_->warn("kb: không dựng được Brain của dự án",
               {kv("project", p.name), kv("root", v.root), kv("err", seeded.error())});
  // Resolved again rather than returning `v`, which was built before seeding could change the
  // folder.
  return resolveProjectKBVault(home_, p);
}

// Reads the setting afresh on each call. Blank text means nothing was chosen and gives the
// default; text that cannot be decoded or fails the checks is an error, so a damaged setting does
// not silently turn into the default.
Result<store::BrainConfig> ProjectsFeature::companyBrainConfig() {
  auto text = store::Settings(store_).Setting(kCompanyBrainKey, "");
  if (!text) return fail(text.error());
  if (trimSpace(*text).empty()) return defaultCompanyBrain(home_);
  auto decoded = ipc::decode<store::BrainConfig>(*text);
  if (!decoded) return fail(wrap(decoded.error(), "decode company brain"));
  auto cleaned = cleanBrainConfig(*decoded);
  if (!cleaned) return fail(wrap(cleaned.error(), "invalid company brain"));
  // `handleCompanyBrainPut` saves a cleared configuration as empty text, so stored text that
  // decodes to no root is treated as invalid.
  if (cleaned->brain_root.empty()) return fail(Error("invalid company brain: empty configuration"));
  return cleaned;
}

Result<kb::KBVault> ProjectsFeature::kbVaultForCompany() {
  auto cfg = companyBrainConfig();
  if (!cfg) return fail(cfg.error());
  // Wrapping the settings in a project lets the company use the same resolving and seeding path as
  // the other vaults.
  return kbVaultForProject(companyProject(*cfg));
}

Result<kb::KBVault> ProjectsFeature::kbVaultForRequest(const http::Exchange& ex) {
  // Only the exact value "1" counts, and it wins over a `project` parameter in the same request.
  if (ex.queryValue("company") == "1") {
    auto v = kbVaultForCompany();
    if (v) return *v;
    return fail(http::internalError("company brain unavailable", wrap(v.error(), "kb: đọc Company Brain")));
  }
  std::string ref(trimSpace(ex.queryValue("project")));
  // A missing or blank reference means the home vault, not an error.
  if (ref.empty()) return kb::kbVaultNow(home_, *log_);
  auto p = projectByRef(ref);
  if (p) return kbVaultForProject(*p);
  if (p.error().is(store::ErrNotFound)) return fail(http::clientError(kNotFound, "project not found"));
  return fail(http::internalError("failed to read project", wrap(p.error(), "kb: đọc project")));
}

Error ProjectsFeature::handleCompanyBrainGet(http::Exchange& ex) {
  auto cfg = companyBrainConfig();
  if (!cfg)
    return http::internalError("company brain unavailable", wrap(cfg.error(), "kb: đọc cấu hình Company Brain"));
  // This is the configuration in effect, so the client sees the default when none has been saved.
  ex.writeJSON(kOK, ipc::toJSON(*cfg));
  return Error();
}

Error ProjectsFeature::handleCompanyBrainPut(http::Exchange& ex) {
  store::BrainConfig body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(kBadRequest, e.message());
  // The mode is never decided from the folder here: an empty one is refused.
  auto cleaned = cleanBrainConfig(body);
  if (!cleaned) return http::clientError(kBadRequest, cleaned.error().message());
  // Stays empty when the body has no root. Saving the empty text clears the setting, and later
  // reads fall back to the default.
  std::string value;
  if (!cleaned->brain_root.empty()) {
    // An exception from encoding becomes an ordinary handler error here. Nothing has been saved
    // yet, so the earlier setting remains.
    try {
      value = ipc::encode(*cleaned);
    } catch (const std::exception& e) {
      return http::internalError("failed to encode company brain",
                                 Error(fmt::format("kb: mã hoá cấu hình Company Brain: {}", e.what())));
    }
  }
  if (Error e = store::Settings(store_).SetSetting(kCompanyBrainKey, value); !e.ok())
    return http::internalError("failed to save company brain", wrap(e, "kb: lưu cấu hình Company Brain"));
  store::BrainConfig effective = *cleaned;
  // After a clear, the reply shows the default now in force instead of the empty body that was
  // sent.
  if (value.empty()) {
    auto def = companyBrainConfig();
    if (!def)
      return http::internalError("company brain unavailable", wrap(def.error(), "kb: đọc cấu hình Company Brain"));
    effective = *def;
  }
  // Called only for its seeding; the vault and any error are dropped because the setting is
  // already saved. It must follow `SetSetting`, as it reads the setting back from the store.
  if (effective.brain_mode == kBrainManaged) (void)kbVaultForCompany();
  ex.writeJSON(kOK, ipc::toJSON(effective));
  return Error();
}

// ---- Prompt tuning

PromptInjection ProjectsFeature::injectionForSession(std::string_view sid, std::string_view project) {
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return projects::injectionForSession(store_, sid, project);
}

// ---- Quick notes

Result<std::string> ProjectsFeature::projectNotesProject(const http::Exchange& ex) {
  std::string name(trimSpace(ex.pathValue("name")));
  if (name.empty()) return fail(http::clientError(kBadRequest, "tên dự án không hợp lệ"));
  auto p = store::Projects(store_).Project(name);
  if (p) return name;
  if (p.error().is(store::ErrNotFound))
    return fail(http::clientError(kNotFound, fmt::format("project {} not found", quote(name))));
  return fail(http::internalError("failed to read project", wrap(p.error(), "load project notes project")));
}

Error ProjectsFeature::handleProjectNotesGet(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return project.error();
  auto notes = store::ProjectNotes(store_, *project, store::kMaxProjectNotesListed);
  if (!notes) return http::internalError("failed to list project notes", wrap(notes.error(), "list project notes"));
  ex.writeJSON(kOK, ipc::toJSON(*notes));
  return Error();
}

Error ProjectsFeature::handleProjectNotesCreate(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return project.error();
  ProjectNoteRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto note = store::CreateProjectNote(store_, *project, req.body, Time::now());
  if (!note) return http::unlessStoreRefused(note.error(), http::clientError(kBadRequest, note.error().message()));
  ex.writeJSON(kCreated, ipc::toJSON(*note));
  return Error();
}

// Checks run in the order project, id, body, so an unknown project is answered with 404 even when
// the id is malformed too.
Error ProjectsFeature::handleProjectNotesUpdate(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return project.error();
  auto id = positiveID(ex.pathValue("id"));
  if (!id) return http::clientError(kBadRequest, "id ghi chú không hợp lệ");
  ProjectNoteRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto note = store::UpdateProjectNote(store_, *project, *id, req.body, Time::now());
  if (!note) {
    if (note.error().is(store::ErrNotFound)) return http::clientError(kNotFound, "không thấy ghi chú nhanh");
    return http::unlessStoreRefused(note.error(), http::clientError(kBadRequest, note.error().message()));
  }
  ex.writeJSON(kOK, ipc::toJSON(*note));
  return Error();
}

Error ProjectsFeature::handleProjectNotesDelete(http::Exchange& ex) {
  auto project = projectNotesProject(ex);
  if (!project) return project.error();
  auto id = positiveID(ex.pathValue("id"));
  if (!id) return http::clientError(kBadRequest, "id ghi chú không hợp lệ");
  // No text from the client is involved here, so a store error other than not-found is reported as
  // a failure, not as a bad request.
  if (Error e = store::DeleteProjectNote(store_, *project, *id); !e.ok()) {
    if (e.is(store::ErrNotFound)) return http::clientError(kNotFound, "không thấy ghi chú nhanh");
    return http::internalError("failed to delete project note", wrap(e, "delete project note"));
  }
  ex.writeEmpty(kNoContent);
  return Error();
}

}  // namespace tv::projects
